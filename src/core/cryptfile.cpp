#include "core/cryptfile.h"

#include "core/settings.h"

#include <QCoreApplication>

#include <cstring>
#include <limits>

namespace Scrambler {

namespace {

// The table used when the store holds no key of its own. Every build that must read the same files
// uses the same table.
constexpr Key::Table kCompiledTable = {
    0x3a, 0xc5, 0x71, 0x0e, 0x9b, 0x64, 0xd2, 0x2f, 0x58, 0xe7, 0x13, 0xac, 0x46, 0xb9, 0x8d, 0x20,
    0xf1, 0x5e, 0x07, 0xca, 0x92, 0x3d, 0x6b, 0xd4, 0x29, 0x86, 0xbf, 0x40, 0x75, 0x1a, 0xe3, 0x9c,
    0x4f, 0xb0, 0x0d, 0x62, 0xd9, 0x36, 0x8a, 0x25, 0xfe, 0x51, 0xc4, 0x7b, 0x17, 0xa8, 0x6e, 0x93,
};

bool isHexText(const QString &text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

Key readProcessKey()
{
    // The scrambler may run before the application has set its names (the description conversion
    // does); the store is then the product's own, not one named after the executable.
    const bool named = !QCoreApplication::organizationName().isEmpty();
    const AppSettings store(named ? QCoreApplication::organizationName() : QString::fromLatin1(AppSettings::productOrganization),
                            named ? QCoreApplication::applicationName() : QString::fromLatin1(AppSettings::productApplication));
    return Key::fromStore(store);
}

} // namespace

QString keySettingName()
{
    return QStringLiteral("scrambler-key");
}

Key::Key(const Table &table)
{
    for (int p = 0; p < keySize; ++p)
        m_bytes[p] = static_cast<unsigned char>(~table[p]);
}

Key Key::compiled()
{
    return Key(kCompiledTable);
}

Key Key::fromStore(const QSettings &store)
{
    const QVariant stored = store.value(keySettingName());
    if (!stored.isValid())
        return compiled();
    const QString text = stored.toString().trimmed();
    if (text.size() == 2 * keySize && isHexText(text)) {
        const QByteArray bytes = QByteArray::fromHex(text.toLatin1());
        Table table;
        std::memcpy(table.data(), bytes.constData(), table.size());
        return Key(table);
    }
    qWarning("The settings value \"%s\" in %s is not %d hexadecimal bytes; the built-in key is used",
             qPrintable(keySettingName()), qPrintable(store.fileName()), keySize);
    return compiled();
}

void Key::process(const char *source, char *destination, qint64 length) const
{
    for (qint64 i = 0; i < length; ++i)
        destination[i] = char(static_cast<unsigned char>(source[i]) ^ m_bytes[i % keySize]);
}

QByteArray Key::process(const QByteArray &bytes) const
{
    QByteArray out(bytes.size(), Qt::Uninitialized);
    process(bytes.constData(), out.data(), bytes.size());
    return out;
}

const Key &processKey()
{
    // Built at the first use; a static's initialisation is safe when several threads are first.
    static const Key key = readProcessKey();
    return key;
}

void process(const char *source, char *destination, qint64 length)
{
    if (length <= 0)
        return;
    processKey().process(source, destination, length);
}

QByteArray process(const QByteArray &bytes)
{
    return processKey().process(bytes);
}

} // namespace Scrambler

CryptFile::CryptFile() = default;

CryptFile::CryptFile(QObject *parent)
    : QFile(parent)
{
}

CryptFile::CryptFile(const QString &name, QObject *parent)
    : QFile(name, parent)
{
}

qint64 CryptFile::read(char *data, qint64 maxSize)
{
    const qint64 n = QFile::read(data, maxSize);
    if (n > 0)
        Scrambler::process(data, data, n);
    return n;
}

QByteArray CryptFile::read(qint64 maxSize)
{
    return Scrambler::process(QFile::read(maxSize));
}

QByteArray CryptFile::readAll()
{
    return Scrambler::process(QFile::readAll());
}

qint64 CryptFile::readLine(char *data, qint64 maxSize)
{
    const qint64 n = QFile::readLine(data, maxSize);
    if (n > 0)
        Scrambler::process(data, data, n);
    return n;
}

QByteArray CryptFile::readLine(qint64 maxSize)
{
    return Scrambler::process(QFile::readLine(maxSize));
}

qint64 CryptFile::write(const char *data, qint64 size)
{
    // Sizes of 0 or less go to the base unchanged, which reports them as it does for any file.
    if (size <= 0)
        return QFile::write(data ? data : "", size);
    // The scrambled copy is one byte array; larger contents are not kept in these files.
    if (size > std::numeric_limits<int>::max()) {
        setErrorString(QStringLiteral("Content too large to scramble"));
        return -1;
    }
    QByteArray copy(size, Qt::Uninitialized);
    Scrambler::process(data, copy.data(), size);
    return QFile::write(copy.constData(), size);
}

qint64 CryptFile::write(const char *text)
{
    return write(text, text ? qint64(std::strlen(text)) : 0);
}

qint64 CryptFile::write(const QByteArray &data)
{
    if (data.isEmpty())
        return 0;
    return write(data.constData(), data.size());
}
