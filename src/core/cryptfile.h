#pragma once

// The program's own data files ("sps.bin", "devices.bin", scrambled device descriptions) are kept
// scrambled on disk with a repeating 48-byte XOR key. The same routine scrambles and descrambles.
// The key position restarts at every call, so a file is written with one write call and read with
// one read call.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <array>

class QSettings;

namespace Scrambler {

// Length of the key and of its table.
constexpr int keySize = 48;

// The settings value (at the root of the application's key) that holds the key table as 96
// hexadecimal digits. When it is missing or malformed the table built into the program is used.
QString keySettingName();

// A 48-byte repeating XOR key. Each key byte is the bitwise complement of the table byte at the
// same position.
class Key
{
public:
    using Table = std::array<unsigned char, keySize>;

    explicit Key(const Table &table);

    // The key of the table built into the program.
    static Key compiled();
    // The key of the table in the store's value keySettingName(); when the value is missing, or is
    // not 96 hexadecimal digits, the compiled key (a malformed value is reported as a warning).
    static Key fromStore(const QSettings &store);

    // destination[i] = source[i] XOR key[i mod 48]. Source and destination may be the same buffer.
    // The key position starts at key byte 0 on every call. A length of 0 or less does nothing.
    void process(const char *source, char *destination, qint64 length) const;
    // A scrambled copy of the bytes.
    QByteArray process(const QByteArray &bytes) const;

private:
    Table m_bytes;
};

// The process's key: read from the application's store at the first use, once per process, and
// never changed afterwards. Safe to call from several threads.
const Key &processKey();

// Scrambling with the process's key.
void process(const char *source, char *destination, qint64 length);
QByteArray process(const QByteArray &bytes);

} // namespace Scrambler

// A file whose read and write operations descramble and scramble every buffer. The operations hide
// QFile's ones of the same names and are not virtual: through a QIODevice or QFile reference the
// stored bytes are read and written unchanged.
class CryptFile : public QFile
{
public:
    CryptFile();
    explicit CryptFile(QObject *parent);
    explicit CryptFile(const QString &name, QObject *parent = nullptr);

    qint64 read(char *data, qint64 maxSize);
    QByteArray read(qint64 maxSize);
    QByteArray readAll();
    qint64 readLine(char *data, qint64 maxSize);
    QByteArray readLine(qint64 maxSize = 0);

    qint64 write(const char *data, qint64 size);
    qint64 write(const char *text);
    qint64 write(const QByteArray &data);
};
