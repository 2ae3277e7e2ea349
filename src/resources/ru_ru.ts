<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>EditDeviceDialog</name>
    <message>
        <source>Divice Dialog</source>
        <translation>Устройство</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Имя</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Тип</translation>
    </message>
    <message>
        <source>Serial port (COM)</source>
        <translation>Последовательный порт (COM)</translation>
    </message>
    <message>
        <source>Ethernet</source>
        <translation>Ethernet</translation>
    </message>
    <message>
        <source>Edit port settings</source>
        <translation>Настройки порта</translation>
    </message>
    <message>
        <source>Error count</source>
        <translation>Число ошибок</translation>
    </message>
    <message>
        <source>Timeout</source>
        <translation>Тайм-аут</translation>
    </message>
    <message>
        <source>Network address</source>
        <translation>Сетевой адрес</translation>
    </message>
</context>
<context>
    <name>LogSettingsWidget</name>
    <message>
        <source>Log</source>
        <translation>Журнал</translation>
    </message>
    <message>
        <source>Enable</source>
        <translation>Включить</translation>
    </message>
    <message>
        <source>Open log folder</source>
        <translation>Открыть папку журнала</translation>
    </message>
    <message>
        <source>File size, kB</source>
        <translation>Размер файла, кБ</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>Сервер</translation>
    </message>
    <message>
        <source>Device</source>
        <translation>Устройство</translation>
    </message>
    <message>
        <source>Modbus</source>
        <translation>Протокол Modbus</translation>
    </message>
    <message>
        <source>Run/Stop</source>
        <translation>Запуск/остановка</translation>
    </message>
    <message>
        <source>Subscribe tags</source>
        <translation>Подписка на теги</translation>
    </message>
    <message>
        <source>Change update rate for tags</source>
        <translation>Изменение периода обновления тегов</translation>
    </message>
    <message>
        <source>Data manipulation</source>
        <translation>Изменение данных</translation>
    </message>
    <message>
        <source>Connect/Disconnect</source>
        <translation>Подключение/отключение</translation>
    </message>
    <message>
        <source>Errors</source>
        <translation>Ошибки</translation>
    </message>
    <message>
        <source>Select dirrectory for log</source>
        <translation>Выберите папку для журнала</translation>
    </message>
</context>
<context>
    <name>MainSettingsDialog</name>
    <message>
        <source>The program could not be set to run on system startup.</source>
        <translation>Не удалось включить или выключить запуск программы при старте системы.</translation>
    </message>
    <message>
        <source>The settings could not be saved.</source>
        <translation>Не удалось сохранить настройки.</translation>
    </message>
    <message>
        <source>The serial port settings could not be saved to %1.</source>
        <translation>Не удалось сохранить настройки последовательных портов в %1.</translation>
    </message>
    <message>
        <source>The log file %1 could not be opened; logging is off.</source>
        <translation>Не удалось открыть файл журнала %1; журнал не ведётся.</translation>
    </message>
    <message>
        <source>Main Settings</source>
        <translation>Основные настройки</translation>
    </message>
</context>
<context>
    <name>MainSettingsWidget</name>
    <message>
        <source>Main</source>
        <translation>Основные</translation>
    </message>
    <message>
        <source>Run on system startup</source>
        <translation>Запускать при старте системы</translation>
    </message>
    <message>
        <source>Run as &apos;daemon&apos;</source>
        <translation>Работать как &apos;служба&apos;</translation>
    </message>
    <message>
        <source>Add tag &apos;bandwidth&apos;</source>
        <translation>Добавить тег &apos;bandwidth&apos;</translation>
    </message>
    <message>
        <source>Minimum refresh rate tags</source>
        <translation>Минимальный период обновления тегов</translation>
    </message>
    <message>
        <source>Branch step symbol</source>
        <translation>Разделитель ветвей</translation>
    </message>
    <message>
        <source>ms</source>
        <translation>мс</translation>
    </message>
</context>
<context>
    <name>PortSettinsDialog</name>
    <message>
        <source>Serial port settings</source>
        <translation>Настройки последовательного порта</translation>
    </message>
</context>
<context>
    <name>PortsSettingsWidget</name>
    <message>
        <source>Ports</source>
        <translation>Порты</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>Обновить</translation>
    </message>
    <message>
        <source>Default</source>
        <translation>По умолчанию</translation>
    </message>
</context>
<context>
    <name>NuvexOpcMainWidget</name>
    <message>
        <source>At the start the program found problems with its files:</source>
        <translation>При запуске программа обнаружила проблемы со своими файлами:</translation>
    </message>
    <message>
        <source>The device list could not be saved to %1.</source>
        <translation>Не удалось сохранить список устройств в %1.</translation>
    </message>
    <message>
        <source>Start</source>
        <translation>Пуск</translation>
    </message>
    <message>
        <source>Start OPC server</source>
        <translation>Запустить OPC-сервер</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>Стоп</translation>
    </message>
    <message>
        <source>Stop OPC server</source>
        <translation>Остановить OPC-сервер</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Настройки</translation>
    </message>
    <message>
        <source>OPC server settings</source>
        <translation>Настройки OPC-сервера</translation>
    </message>
    <message>
        <source>Add</source>
        <translation>Добавить</translation>
    </message>
    <message>
        <source>Add device</source>
        <translation>Добавить устройство</translation>
    </message>
    <message>
        <source>Edit</source>
        <translation>Изменить</translation>
    </message>
    <message>
        <source>Edit device</source>
        <translation>Изменить устройство</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>Удалить</translation>
    </message>
    <message>
        <source>Remove device</source>
        <translation>Удалить устройство</translation>
    </message>
    <message>
        <source>Test</source>
        <translation>Тест</translation>
    </message>
    <message>
        <source>Test connection</source>
        <translation>Проверить связь</translation>
    </message>
    <message>
        <source>Help</source>
        <translation>Справка</translation>
    </message>
    <message>
        <source>About</source>
        <translation>Сведения</translation>
    </message>
    <message>
        <source>The number of connected clients</source>
        <translation>Число подключённых клиентов</translation>
    </message>
    <message>
        <source>The server could not be started.</source>
        <translation>Не удалось запустить сервер.</translation>
    </message>
    <message>
        <source>The server could not be started. Run the program with administrator rights.</source>
        <translation>Не удалось запустить сервер. Запустите программу с правами администратора.</translation>
    </message>
    <message>
        <source>The server could not be stopped. Run the program with administrator rights.</source>
        <translation>Не удалось остановить сервер. Запустите программу с правами администратора.</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Связь есть</translation>
    </message>
    <message>
        <source>No connect</source>
        <translation>Нет связи</translation>
    </message>
</context>
</TS>
