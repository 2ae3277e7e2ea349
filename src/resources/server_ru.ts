<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>Abstract</name>
    <message>
        <source>Settings: &quot;%1&quot; holds &quot;%2&quot;, which is not a whole number; the default %3 is used</source>
        <translation>Настройки: &quot;%1&quot; содержит &quot;%2&quot;, а это не целое число; используется значение по умолчанию %3</translation>
    </message>
    <message>
        <source>Settings: &quot;%1&quot; holds &quot;%2&quot;, which is not true or false; the default %3 is used</source>
        <translation>Настройки: &quot;%1&quot; содержит &quot;%2&quot;, а это не true и не false; используется значение по умолчанию %3</translation>
    </message>
    <message>
        <source>Settings: &quot;%1&quot; holds &quot;%2&quot;, which is not a whole number from 0 to 4294967295; the default %3 is used</source>
        <translation>Настройки: &quot;%1&quot; содержит &quot;%2&quot;, а это не целое число от 0 до 4294967295; используется значение по умолчанию %3</translation>
    </message>
    <message>
        <source>Settings: &quot;%1&quot; holds &quot;%2&quot;, which is not a text; the default %3 is used</source>
        <translation>Настройки: &quot;%1&quot; содержит &quot;%2&quot;, а это не текст; используется значение по умолчанию %3</translation>
    </message>
</context>
<context>
    <name>AppDevices</name>
    <message>
        <source>Device list not loaded: %1 holds no device list</source>
        <translation>Список устройств не загружен: в %1 нет списка устройств</translation>
    </message>
    <message>
        <source>Device list %1 is damaged; it was moved to %2</source>
        <translation>Список устройств %1 повреждён; он перемещён в %2</translation>
    </message>
    <message>
        <source>Device list %1 is damaged and could not be moved aside</source>
        <translation>Список устройств %1 повреждён, и переместить его не удалось</translation>
    </message>
    <message>
        <source>Device list not loaded: %1 was refused (%2)</source>
        <translation>Список устройств не загружен: файл %1 отвергнут (%2)</translation>
    </message>
    <message>
        <source>Device list %1: devices from the first refused one on were not loaded (%2)</source>
        <translation>Список устройств %1: устройства, начиная с первого отвергнутого, не загружены (%2)</translation>
    </message>
    <message>
        <source>Device list %1: devices from the first refused one on were not loaded (%2); the file was kept as %3</source>
        <translation>Список устройств %1: устройства, начиная с первого отвергнутого, не загружены (%2); файл сохранён как %3</translation>
    </message>
    <message>
        <source>Device list %1: devices from the first refused one on were not loaded (%2); the file could not be kept</source>
        <translation>Список устройств %1: устройства, начиная с первого отвергнутого, не загружены (%2); сохранить файл не удалось</translation>
    </message>
    <message>
        <source>Device list %1 could not be removed</source>
        <translation>Не удалось удалить список устройств %1</translation>
    </message>
    <message>
        <source>Device list not saved to %1: %2</source>
        <translation>Список устройств не сохранён в %1: %2</translation>
    </message>
    <message>
        <source>Device list %1 holds what this program does not read: %2</source>
        <translation>Список устройств %1 содержит то, что эта программа не читает: %2</translation>
    </message>
    <message>
        <source>Device list %1 holds what this program does not read: %2; the file was kept as %3</source>
        <translation>Список устройств %1 содержит то, что эта программа не читает: %2; файл сохранён как %3</translation>
    </message>
    <message>
        <source>Device list %1 holds what this program does not read: %2; the file is kept aside, unchanged, before the list is next saved over it</source>
        <translation>Список устройств %1 содержит то, что эта программа не читает: %2; перед следующей записью списка файл будет сохранён рядом без изменений</translation>
    </message>
    <message>
        <source>top level</source>
        <translation>верхний уровень</translation>
    </message>
    <message>
        <source>%1: unknown key &quot;%2&quot; (%3)</source>
        <translation>%1: неизвестный ключ &quot;%2&quot; (%3)</translation>
    </message>
    <message>
        <source>%1: &quot;%2&quot; holds %3, which cannot be read; the default is used</source>
        <translation>%1: значение %3 ключа &quot;%2&quot; не читается; взято значение по умолчанию</translation>
    </message>
    <message>
        <source>%1: &quot;%2&quot; holds %3, which cannot be used; it is left out</source>
        <translation>%1: значение %3 ключа &quot;%2&quot; использовать нельзя; оно пропущено</translation>
    </message>
    <message>
        <source>%1: &quot;%2&quot; holds %3, which cannot be used; %4 is used</source>
        <translation>%1: значение %3 ключа &quot;%2&quot; использовать нельзя; используется %4</translation>
    </message>
    <message>
        <source>%1: &quot;%2&quot; holds %3, which cannot be used; the device runs with %4, and the list keeps %3</source>
        <translation>%1: значение %3 ключа &quot;%2&quot; использовать нельзя; устройство работает со значением %4, а в списке остаётся %3</translation>
    </message>
    <message>
        <source>%1: &quot;%2&quot; is given more than once; %3 is not used</source>
        <translation>%1: ключ &quot;%2&quot; указан более одного раза; значение %3 не используется</translation>
    </message>
    <message>
        <source>%1: &quot;%2&quot; is for another protocol and is not used (%3)</source>
        <translation>%1: &quot;%2&quot; относится к другому протоколу и не используется (%3)</translation>
    </message>
    <message>
        <source>%1: the protocol %2 is unknown; the device runs as Modbus</source>
        <translation>%1: протокол %2 неизвестен; устройство работает по протоколу Modbus</translation>
    </message>
    <message>
        <source>%1 more</source>
        <translation>и ещё %1</translation>
    </message>
    <message>
        <source>%1 holds what this program does not read and could not be kept aside (%2); it is left as it is.</source>
        <translation>%1 содержит то, что эта программа не читает, и сохранить его копию рядом не удалось (%2); файл оставлен как есть.</translation>
    </message>
    <message>
        <source>Device list %1 was kept as %2 before it is written over</source>
        <translation>Список устройств %1 сохранён как %2 перед перезаписью</translation>
    </message>
    <message>
        <source>Device list not loaded: %1 cannot be read (%2)</source>
        <translation>Список устройств не загружен: %1 не удаётся прочитать (%2)</translation>
    </message>
    <message>
        <source>Device list %1 cannot be read (%2); it is left as it is, and no change to the list is saved over it</source>
        <translation>Список устройств %1 не удаётся прочитать (%2); файл оставлен как есть, и изменения списка не сохраняются поверх него</translation>
    </message>
    <message>
        <source>Device list not saved: %1</source>
        <translation>Список устройств не сохранён: %1</translation>
    </message>
</context>
<context>
    <name>AppLog</name>
    <message>
        <source>Log file %1 cannot be opened; logging is off</source>
        <translation>Не удаётся открыть файл журнала %1; журнал не ведётся</translation>
    </message>
</context>
<context>
    <name>AsduInfo</name>
    <message>
        <source>IJ single-point OK</source>
        <translation>IJ одноэлементная OK</translation>
    </message>
    <message>
        <source>I single-point OK CP24</source>
        <translation>I одноэлементная OK CP24</translation>
    </message>
    <message>
        <source>IJ double-point OK</source>
        <translation>IJ двухэлементная OK</translation>
    </message>
    <message>
        <source>I double-point OK CP24</source>
        <translation>I двухэлементная OK CP24</translation>
    </message>
    <message>
        <source>IJ normalize OK</source>
        <translation>IJ нормализованное OK</translation>
    </message>
    <message>
        <source>I normalize CP24</source>
        <translation>I нормализованное CP24</translation>
    </message>
    <message>
        <source>IJ scale OK</source>
        <translation>IJ масштабированное OK</translation>
    </message>
    <message>
        <source>I scale OK CP24</source>
        <translation>I масштабированное OK CP24</translation>
    </message>
    <message>
        <source>IJ float OK</source>
        <translation>IJ с плавающей точкой OK</translation>
    </message>
    <message>
        <source>I float OK CP24</source>
        <translation>I с плавающей точкой OK CP24</translation>
    </message>
    <message>
        <source>IJ count OK</source>
        <translation>IJ счётчик OK</translation>
    </message>
    <message>
        <source>I count OK CP24</source>
        <translation>I счётчик OK CP24</translation>
    </message>
    <message>
        <source>normalize    IJ</source>
        <translation>нормализованное    IJ</translation>
    </message>
    <message>
        <source>I single-point OK CP56</source>
        <translation>I одноэлементная OK CP56</translation>
    </message>
    <message>
        <source>I double-point OK CP56</source>
        <translation>I двухэлементная OK CP56</translation>
    </message>
    <message>
        <source>I normalize OK CP56</source>
        <translation>I нормализованное OK CP56</translation>
    </message>
    <message>
        <source>I scale OK CP56</source>
        <translation>I масштабированное OK CP56</translation>
    </message>
    <message>
        <source>I float OK CP56</source>
        <translation>I с плавающей точкой OK CP56</translation>
    </message>
    <message>
        <source>I count OK CP56</source>
        <translation>I счётчик OK CP56</translation>
    </message>
    <message>
        <source>end of initialization</source>
        <translation>конец инициализации</translation>
    </message>
    <message>
        <source>single-point</source>
        <translation>одноэлементная</translation>
    </message>
    <message>
        <source>double-point</source>
        <translation>двухэлементная</translation>
    </message>
    <message>
        <source>normalize</source>
        <translation>нормализованное</translation>
    </message>
    <message>
        <source>scale</source>
        <translation>масштабированное</translation>
    </message>
    <message>
        <source>float</source>
        <translation>с плавающей точкой</translation>
    </message>
    <message>
        <source>count</source>
        <translation>счётчик</translation>
    </message>
    <message>
        <source>interrogation</source>
        <translation>опрос</translation>
    </message>
    <message>
        <source>counters interrogation</source>
        <translation>опрос счётчиков</translation>
    </message>
    <message>
        <source>read</source>
        <translation>чтение</translation>
    </message>
    <message>
        <source>clock synchronization</source>
        <translation>синхронизация часов</translation>
    </message>
    <message>
        <source>test</source>
        <translation>тест</translation>
    </message>
    <message>
        <source>reset process</source>
        <translation>сброс процесса</translation>
    </message>
    <message>
        <source>J scale OK CP56</source>
        <translation>J масштабированное OK CP56</translation>
    </message>
    <message>
        <source>J float OK CP56</source>
        <translation>J с плавающей точкой OK CP56</translation>
    </message>
    <message>
        <source>Uncknown</source>
        <translation>Неизвестно</translation>
    </message>
</context>
<context>
    <name>DeviceFactory</name>
    <message>
        <source>Uncknown</source>
        <translation>Неизвестно</translation>
    </message>
</context>
<context>
    <name>DeviceLogEntity</name>
    <message>
        <source>Device: connect/disconnect</source>
        <translation>Устройство: подключение/отключение</translation>
    </message>
    <message>
        <source>Device: errors</source>
        <translation>Устройство: ошибки</translation>
    </message>
    <message>
        <source>Device: data change</source>
        <translation>Устройство: изменение данных</translation>
    </message>
    <message>
        <source>%1: invalid endpoint &quot;%2&quot;</source>
        <translation>%1: недопустимый адрес подключения &quot;%2&quot;</translation>
    </message>
</context>
<context>
    <name>DeviceTable</name>
    <message>
        <source>Remove selected devices?</source>
        <translation>Удалить выбранные устройства?</translation>
    </message>
</context>
<context>
    <name>DeviceTableModel</name>
    <message>
        <source>Server: %1 - %2: %3</source>
        <translation>Сервер: %1 - %2: %3</translation>
    </message>
    <message>
        <source>Client</source>
        <translation>Клиент</translation>
    </message>
    <message>
        <source>Serial port</source>
        <translation>Последовательный порт</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>Порт</translation>
    </message>
    <message>
        <source>%1 server</source>
        <translation>Сервер %1</translation>
    </message>
    <message>
        <source>&lt;tr&gt;&lt;td&gt;Remote port&lt;/td&gt;&lt;td&gt;&amp;nbsp;&lt;/td&gt;&lt;td&gt;&lt;i&gt;%1&lt;/i&gt;&lt;/td&gt;&lt;/tr&gt;</source>
        <translation>&lt;tr&gt;&lt;td&gt;Удалённый порт&lt;/td&gt;&lt;td&gt;&amp;nbsp;&lt;/td&gt;&lt;td&gt;&lt;i&gt;%1&lt;/i&gt;&lt;/td&gt;&lt;/tr&gt;</translation>
    </message>
    <message>
        <source>&lt;tr&gt;&lt;td&gt;Remote connection&lt;/td&gt;&lt;td&gt;&amp;nbsp;&lt;/td&gt;&lt;td&gt;&lt;i&gt;%1:%2&lt;/i&gt;&lt;/td&gt;&lt;/tr&gt;</source>
        <translation>&lt;tr&gt;&lt;td&gt;Удалённое подключение&lt;/td&gt;&lt;td&gt;&amp;nbsp;&lt;/td&gt;&lt;td&gt;&lt;i&gt;%1:%2&lt;/i&gt;&lt;/td&gt;&lt;/tr&gt;</translation>
    </message>
    <message>
        <source>%1 client</source>
        <translation>Клиент %1</translation>
    </message>
    <message>
        <source>Address</source>
        <translation>Адрес</translation>
    </message>
    <message>
        <source>&lt;table&gt;&lt;tr&gt;&lt;td colspan=3&gt;&lt;b&gt;Device:&lt;/b&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td&gt;Name&lt;/td&gt;&lt;td&gt;&amp;nbsp;&lt;/td&gt;&lt;td&gt;&lt;i&gt;%1&lt;/i&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td&gt;Type&lt;/td&gt;&lt;td&gt;&amp;nbsp;&lt;/td&gt;&lt;td&gt;&lt;i&gt;%2&lt;/i&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td colspan=3&gt;&lt;b&gt;Interface:&lt;/b&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td&gt;Type&lt;/td&gt;&lt;td&gt;&amp;nbsp;&lt;/td&gt;&lt;td&gt;&lt;i&gt;%3&lt;/i&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td&gt;%4&lt;/td&gt;&lt;td&gt;&amp;nbsp;&lt;/td&gt;&lt;td&gt;&lt;i&gt;%5&lt;/i&gt;&lt;/td&gt;&lt;/tr&gt;%6&lt;tr&gt;&lt;td&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td colspan=3&gt;&lt;b&gt;Protocol:&lt;/b&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td&gt;Type&lt;/td&gt;&lt;td&gt;&amp;nbsp;&lt;/td&gt;&lt;td&gt;&lt;i&gt;%7&lt;/i&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td&gt;Network address&lt;/td&gt;&lt;td&gt;&amp;nbsp;&lt;/td&gt;&lt;td&gt;&lt;i&gt;%8&lt;/i&gt;&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;</source>
        <translation>&lt;table&gt;&lt;tr&gt;&lt;td colspan=3&gt;&lt;b&gt;Устройство:&lt;/b&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td&gt;Имя&lt;/td&gt;&lt;td&gt;&amp;nbsp;&lt;/td&gt;&lt;td&gt;&lt;i&gt;%1&lt;/i&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td&gt;Тип&lt;/td&gt;&lt;td&gt;&amp;nbsp;&lt;/td&gt;&lt;td&gt;&lt;i&gt;%2&lt;/i&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td colspan=3&gt;&lt;b&gt;Интерфейс:&lt;/b&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td&gt;Тип&lt;/td&gt;&lt;td&gt;&amp;nbsp;&lt;/td&gt;&lt;td&gt;&lt;i&gt;%3&lt;/i&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td&gt;%4&lt;/td&gt;&lt;td&gt;&amp;nbsp;&lt;/td&gt;&lt;td&gt;&lt;i&gt;%5&lt;/i&gt;&lt;/td&gt;&lt;/tr&gt;%6&lt;tr&gt;&lt;td&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td colspan=3&gt;&lt;b&gt;Протокол:&lt;/b&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td&gt;Тип&lt;/td&gt;&lt;td&gt;&amp;nbsp;&lt;/td&gt;&lt;td&gt;&lt;i&gt;%7&lt;/i&gt;&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td&gt;Сетевой адрес&lt;/td&gt;&lt;td&gt;&amp;nbsp;&lt;/td&gt;&lt;td&gt;&lt;i&gt;%8&lt;/i&gt;&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;</translation>
    </message>
    <message>
        <source>Network number</source>
        <translation>Сетевой номер</translation>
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
        <source>Interface</source>
        <translation>Интерфейс</translation>
    </message>
    <message>
        <source>Protocol</source>
        <translation>Протокол</translation>
    </message>
    <message>
        <source>State</source>
        <translation>Состояние</translation>
    </message>
</context>
<context>
    <name>DialogHelpers</name>
    <message>
        <source>All files (*.*)</source>
        <translation>Все файлы (*.*)</translation>
    </message>
    <message>
        <source>Open File</source>
        <translation>Открыть файл</translation>
    </message>
    <message>
        <source>Save File</source>
        <translation>Сохранить файл</translation>
    </message>
</context>
<context>
    <name>EthernetSettingsWidget</name>
    <message>
        <source>Client</source>
        <translation>Клиент</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>Сервер</translation>
    </message>
    <message>
        <source>Port auto</source>
        <translation>Порт по умолчанию</translation>
    </message>
    <message>
        <source>Client port</source>
        <translation>Порт клиента</translation>
    </message>
    <message>
        <source>Detecting client connection using port</source>
        <translation>Распознавать подключение клиента по порту</translation>
    </message>
</context>
<context>
    <name>FileHelpers</name>
    <message>
        <source>%1 could not be read (%2); it is left as it is.</source>
        <translation>%1 не удалось прочитать (%2); файл оставлен как есть.</translation>
    </message>
</context>
<context>
    <name>HardDevice</name>
    <message>
        <source>Don&apos;t remove: %1</source>
        <translation>Не удалять: %1</translation>
    </message>
    <message>
        <source>Connecting</source>
        <translation>Подключение</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Подключено</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Ошибка</translation>
    </message>
    <message>
        <source>Disconnecting</source>
        <translation>Отключение</translation>
    </message>
    <message>
        <source>Connecteing</source>
        <translation>Подключение</translation>
    </message>
    <message>
        <source>Waiting remote connection</source>
        <translation>Ожидание удалённого подключения</translation>
    </message>
    <message>
        <source>Transaction</source>
        <translation>Обмен</translation>
    </message>
    <message>
        <source>Uncknown</source>
        <translation>Неизвестно</translation>
    </message>
</context>
<context>
    <name>Iec60870LogEntity</name>
    <message>
        <source>IEC 60870-5-10x: application layer</source>
        <translation>МЭК 60870-5-10x: прикладной уровень</translation>
    </message>
    <message>
        <source>IEC 60870-5-10x: link or transport layer</source>
        <translation>МЭК 60870-5-10x: канальный или транспортный уровень</translation>
    </message>
</context>
<context>
    <name>Log</name>
    <message>
        <source>Log file %1 cannot be opened (%2); log lines are lost until it can be opened again</source>
        <translation>Не удаётся открыть файл журнала %1 (%2); строки журнала теряются, пока его не удастся открыть снова</translation>
    </message>
    <message>
        <source>Log lines lost between %1 and %2: %3; the log file %4 could not be opened (%5)</source>
        <translation>Строк журнала потеряно с %1 по %2: %3; не удавалось открыть файл журнала %4 (%5)</translation>
    </message>
</context>
<context>
    <name>MessageHelpers</name>
    <message>
        <source>Message</source>
        <translation>Сообщение</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>Предупреждение</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Ошибка</translation>
    </message>
</context>
<context>
    <name>ModbusLogEntity</name>
    <message>
        <source>Modbus: enable</source>
        <translation>Modbus: включено</translation>
    </message>
</context>
<context>
    <name>PortsSettings</name>
    <message>
        <source>%1: not a serial-port table; it was moved to %2</source>
        <translation>%1: это не таблица последовательных портов; файл перемещён в %2</translation>
    </message>
    <message>
        <source>%1: not a serial-port table, and it could not be moved aside</source>
        <translation>%1: это не таблица последовательных портов, и переместить файл не удалось</translation>
    </message>
    <message>
        <source>%1: invalid %2</source>
        <translation>%1: недопустимые параметры: %2</translation>
    </message>
    <message>
        <source>%1 cannot be read (%2); it is left as it is, and the serial port settings are not saved over it</source>
        <translation>%1 не удаётся прочитать (%2); файл оставлен как есть, и настройки последовательных портов не сохраняются поверх него</translation>
    </message>
    <message>
        <source>%1: %2; the file is copied aside, unchanged, before the serial port settings are next saved</source>
        <translation>%1: %2; перед следующим сохранением настроек последовательных портов файл будет без изменений скопирован рядом</translation>
    </message>
    <message>
        <source>%1 holds more than the table and could not be kept aside (%2); it is left as it is.</source>
        <translation>%1 содержит больше, чем таблица, и сохранить его копию не удалось (%2); файл оставлен как есть.</translation>
    </message>
    <message>
        <source>element %1 is not an object; it was not read</source>
        <translation>элемент %1 не является объектом; он не прочитан</translation>
    </message>
    <message>
        <source>element %1 names no port; it was not read</source>
        <translation>в элементе %1 не указан порт; он не прочитан</translation>
    </message>
    <message>
        <source>element %1 (%2) was replaced by element %3 of the same name</source>
        <translation>элемент %1 (%2) заменён элементом %3 с тем же именем</translation>
    </message>
    <message>
        <source>%1: unknown key &quot;%2&quot; (%3)</source>
        <translation>%1: неизвестный ключ &quot;%2&quot; (%3)</translation>
    </message>
    <message>
        <source>%1: &quot;%2&quot; holds %3, which cannot be read; the default %4 is used</source>
        <translation>%1: значение %3 ключа &quot;%2&quot; не читается; используется значение по умолчанию %4</translation>
    </message>
    <message>
        <source>%1: &quot;%2&quot; is given more than once; %3 is not used</source>
        <translation>%1: ключ &quot;%2&quot; указан более одного раза; значение %3 не используется</translation>
    </message>
</context>
<context>
    <name>Protocol</name>
    <message>
        <source>Modbus RTU</source>
        <translation>Modbus RTU</translation>
    </message>
    <message>
        <source>Modbus TCP</source>
        <translation>Modbus TCP</translation>
    </message>
    <message>
        <source>IEC 60870-5-101</source>
        <translation>МЭК 60870-5-101</translation>
    </message>
    <message>
        <source>IEC 60870-5-104</source>
        <translation>МЭК 60870-5-104</translation>
    </message>
    <message>
        <source>Uncknown</source>
        <translation>Неизвестно</translation>
    </message>
</context>
<context>
    <name>SerialPortComboBox</name>
    <message>
        <source>Update port list</source>
        <translation>Обновить список портов</translation>
    </message>
    <message>
        <source>Serial ports are the COMn device files in %1</source>
        <translation>Последовательные порты — это файлы устройств COMn в папке %1</translation>
    </message>
</context>
<context>
    <name>SerialPortSettings</name>
    <message>
        <source>Port</source>
        <translation>Порт</translation>
    </message>
    <message>
        <source>Baudrate</source>
        <translation>Скорость</translation>
    </message>
    <message>
        <source>Parity</source>
        <translation>Чётность</translation>
    </message>
    <message>
        <source>Data Bits</source>
        <translation>Биты данных</translation>
    </message>
    <message>
        <source>Stop Bits</source>
        <translation>Стоповые биты</translation>
    </message>
    <message>
        <source>None</source>
        <translation>Нет</translation>
    </message>
    <message>
        <source>Even</source>
        <translation>Чётность</translation>
    </message>
    <message>
        <source>Odd</source>
        <translation>Нечётность</translation>
    </message>
    <message>
        <source>Space</source>
        <translation>Пробел</translation>
    </message>
    <message>
        <source>Mark</source>
        <translation>Маркер</translation>
    </message>
    <message>
        <source>baud rate %1 (default %2 used)</source>
        <translation>скорость %1 (используется значение по умолчанию %2)</translation>
    </message>
    <message>
        <source>parity %1 (default %2 used)</source>
        <translation>чётность %1 (используется значение по умолчанию %2)</translation>
    </message>
    <message>
        <source>stop bits %1 (default %2 used)</source>
        <translation>стоповые биты %1 (используется значение по умолчанию %2)</translation>
    </message>
</context>
<context>
    <name>SerialPortSettingsWidget</name>
    <message>
        <source>Timeout</source>
        <translation>Тайм-аут</translation>
    </message>
    <message>
        <source>Errors</source>
        <translation>Ошибки</translation>
    </message>
    <message>
        <source>No</source>
        <translation>Нет</translation>
    </message>
    <message>
        <source>Even</source>
        <translation>Чётность</translation>
    </message>
    <message>
        <source>Odd</source>
        <translation>Нечётность</translation>
    </message>
    <message>
        <source>Mark</source>
        <translation>Маркер</translation>
    </message>
    <message>
        <source>Space</source>
        <translation>Пробел</translation>
    </message>
</context>
<context>
    <name>ServerLogEntity</name>
    <message>
        <source>Server: start/stop</source>
        <translation>Сервер: запуск/остановка</translation>
    </message>
    <message>
        <source>Server: subscribe to tags</source>
        <translation>Сервер: подписка на теги</translation>
    </message>
    <message>
        <source>Server: update rate</source>
        <translation>Сервер: период обновления</translation>
    </message>
    <message>
        <source>Server: data change</source>
        <translation>Сервер: изменение данных</translation>
    </message>
</context>
<context>
    <name>Tag</name>
    <message>
        <source>Command</source>
        <translation>Команда</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Тип</translation>
    </message>
    <message>
        <source>Modbus address</source>
        <translation>Адрес Modbus</translation>
    </message>
    <message>
        <source>IEC 60870-5-10x address</source>
        <translation>Адрес МЭК 60870-5-10x</translation>
    </message>
    <message>
        <source>Readonly</source>
        <translation>Только чтение</translation>
    </message>
    <message>
        <source>true</source>
        <translation>да</translation>
    </message>
    <message>
        <source>false</source>
        <translation>нет</translation>
    </message>
    <message>
        <source>Minimun</source>
        <translation>Минимум</translation>
    </message>
    <message>
        <source>Maximum</source>
        <translation>Максимум</translation>
    </message>
</context>
<context>
    <name>Tray</name>
    <message>
        <source>Open</source>
        <translation>Открыть</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Выход</translation>
    </message>
</context>
</TS>
