#pragma once

// The program's own data files ("sps.bin", "devices.bin", scrambled device descriptions) are kept
// scrambled on disk with a repeating 48-byte XOR key. The same routine scrambles and descrambles.
// The key position restarts at every call, so a file is written with one write call and read with
// one read call.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace Scrambler {

// Length of the key and of its table.
constexpr int keySize = 48;

// The settings value (at the root of the application's key) that holds the key table as 96
// hexadecimal digits. When it is missing or malformed the table built into the program is used.
QString keySettingName();

// The key table built into the program.
QByteArray compiledKeyTable();

// destination[i] = source[i] XOR key[i mod 48]. Source and destination may be the same buffer.
// A length of 0 or less does nothing. The key is built at the first call, once per process.
void process(const char *source, char *destination, qint64 length);

// A scrambled copy of the bytes.
QByteArray process(const QByteArray &bytes);

// For tests and tools: replaces the key table (48 bytes; the key is its bitwise complement), or,
// given an empty array, builds the key again from the settings value. Returns false, changing
// nothing, for any other size. Not to be called while another thread scrambles.
bool setKeyTable(const QByteArray &table);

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
