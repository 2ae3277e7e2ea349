/*
 * Tests the XOR scrambler and the CryptFile class that uses it. A key's bytes are found by
 * scrambling zeros, since XOR with zero leaves each key byte. The process key is read once from
 * the application store and falls back to the compiled key when the stored value is missing or
 * rejected. CryptFile scrambles each write from key byte 0 and descrambles reads with the same
 * key. initTestCase must run first so the process key is fixed from an empty store before any test
 * stores a key; keyOfStore removes what it stores so no key leaks into later tests.
 */
#include "core/cryptfile.h"
#include "core/settings.h"
#include "testcase.h"
#include "testsupport.h"

#include <QtTest>

#include <memory>

namespace {

using Scrambler::Key;

// Inverts every bit, so 0x0f becomes 0xf0; the tests expect a key built from a table to scramble
// with exactly this complement of the table.
QByteArray complement(const QByteArray &table)
{
    QByteArray key = table;
    for (char &c : key)
        c = char(~static_cast<unsigned char>(c));
    return key;
}

// The bytes of a key: scrambling zeros gives them.
QByteArray keyBytes(const Key &key, int length = Scrambler::keySize)
{
    // A length past the key size shows the stream wrapping, as keyRepeatsEvery48Bytes checks with
    // 100 bytes.
    return key.process(QByteArray(length, '\0'));
}

// The key the process scrambles its files with.
QByteArray currentKey(int length = Scrambler::keySize)
{
    // Goes through the static path, so it reflects whatever processKey settled on at startup, not
    // the store's current value.
    return Scrambler::process(QByteArray(length, '\0'));
}

QByteArray sample(int length)
{
    // Byte i is (37*i + 11) mod 256, e.g. 11, 48, 85 for i = 0, 1, 2; 37 is odd, so any 256
    // consecutive bytes are all different and the pattern is the same on every call.
    QByteArray bytes(length, Qt::Uninitialized);
    for (int i = 0; i < length; ++i)
        bytes[i] = char((i * 37 + 11) & 0xff);
    return bytes;
}

Key::Table tableOf(const QByteArray &bytes)
{
    // Only the first keySize bytes are copied; callers pass at least that many.
    Key::Table table{};
    for (int i = 0; i < Scrambler::keySize; ++i)
        table[i] = static_cast<unsigned char>(bytes.at(i));
    return table;
}

// The key built into the program. Files written by earlier builds are scrambled with it, so it
// must not change.
const QByteArray compiledKey = QByteArray::fromHex(
    "c53a8ef1649b2dd0a718ec53b94672df0ea1f8356dc2942bd67940bf8ae51c63b04ff29d26c975da01ae3b84e857916c");

// Reads the raw file, bypassing CryptFile; an unopenable file yields an empty array, which then
// fails the comparisons instead of aborting the test.
QByteArray storedBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

} // namespace

class TestCryptFile : public TestCase
{
    Q_OBJECT

    std::unique_ptr<TestEnvironment> env;

    // Test files live under the environment's data directory, so env must exist, created in
    // initTestCase, before this is called.
    QString file(const QString &name) const { return env->path(QStringLiteral("data/") + name); }

    // Puts a value (or, given an invalid one, none) in the application's store as an operator
    // would, and reads the key from a fresh view of the store as the program does.
    static Key keyOfStore(const QVariant &value)
    {
        {
            // The inner scope destroys the writer before the key is read, so the read goes through
            // a separate AppSettings object.
            AppSettings s;
            if (value.isValid())
                s.setValue(Scrambler::keySettingName(), value);
            else
                s.remove(Scrambler::keySettingName());
        }
        const Key key = Key::fromStore(AppSettings());
        // Removed afterwards so the stored value cannot reach later tests or the next run.
        AppSettings().remove(Scrambler::keySettingName());
        return key;
    }

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        // Set before any AppSettings or TestEnvironment is created, so every test works with the
        // store these names select.
        QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
        QCoreApplication::setApplicationName(QStringLiteral("Ostrivo"));
        env = std::make_unique<TestEnvironment>();
        // The process's key is read here, from an empty store.
        Scrambler::processKey();
    }

    void emptyStoreUsesTheCompiledKey()
    {
        QCOMPARE(keyBytes(Key::compiled()), compiledKey);
        // An invalid QVariant makes keyOfStore remove the setting, the missing-key case.
        QCOMPARE(keyBytes(keyOfStore(QVariant())), compiledKey);
        QCOMPARE(keyBytes(Scrambler::processKey()), compiledKey);
        QCOMPARE(currentKey(), compiledKey);
    }

    void processKeyIsReadOnce()
    {
        // A key stored after the first use is taken by the next process, not by this one.
        const auto removeKey = qScopeGuard([] { AppSettings().remove(Scrambler::keySettingName()); });
        // The hex of sample(keySize) is a well-formed table, so the store yields its complement as
        // a key.
        AppSettings().setValue(Scrambler::keySettingName(), QString::fromLatin1(sample(Scrambler::keySize).toHex()));
        QCOMPARE(keyBytes(Key::fromStore(AppSettings())), complement(sample(Scrambler::keySize)));
        // processKey was fixed in initTestCase from the empty store, so the value just stored does
        // not change it.
        QCOMPARE(keyBytes(Scrambler::processKey()), compiledKey);
        QCOMPARE(currentKey(), compiledKey);
    }

    void keyIsTheComplementOfItsTable()
    {
        QCOMPARE(keyBytes(Key(tableOf(QByteArray(Scrambler::keySize, char(0x0f))))), QByteArray(Scrambler::keySize, char(0xf0)));
        const QByteArray table = sample(Scrambler::keySize);
        QCOMPARE(keyBytes(Key(tableOf(table))), complement(table));
    }

    void keyRepeatsEvery48Bytes()
    {
        // 100 bytes span two full cycles and four bytes of a third, so offsets 96 to 99 must equal
        // offsets 0 to 3.
        const QByteArray key = currentKey(100);
        QCOMPARE(key.mid(48, 48), key.left(48));
        QCOMPARE(key.at(48), key.at(0));
        QCOMPARE(key.at(49), key.at(1));
        QCOMPARE(key.mid(96), key.left(4));

        const QByteArray own = keyBytes(Key(tableOf(sample(Scrambler::keySize))), 100);
        QCOMPARE(own.mid(48, 48), own.left(48));
        QCOMPARE(own.mid(96), own.left(4));
    }

    void scramblingTwiceGivesTheBytesBack_data()
    {
        QTest::addColumn<int>("length");
        // Lengths 47, 48 and 49 straddle the key boundary where the key wraps; 0 checks the empty
        // case.
        for (int length : {0, 1, 47, 48, 49, 1000})
            QTest::addRow("%d bytes", length) << length;
    }

    void scramblingTwiceGivesTheBytesBack()
    {
        QFETCH(int, length);
        const QByteArray plain = sample(length);
        const QByteArray once = Scrambler::process(plain);
        QCOMPARE(once.size(), length);
        // Only non-empty input is required to change.
        if (length > 0)
            QVERIFY(once != plain);
        QCOMPARE(Scrambler::process(once), plain);

        // In place, through the pointer form.
        QByteArray buffer = plain;
        // Passing the same buffer as source and destination checks that in-place processing gives
        // the same bytes as the copying form.
        Scrambler::process(buffer.constData(), buffer.data(), buffer.size());
        QCOMPARE(buffer, once);

        // A key of its own, both forms.
        const Key key(tableOf(complement(sample(Scrambler::keySize))));
        const QByteArray own = key.process(plain);
        QCOMPARE(own.size(), length);
        for (int i = 0; i < length; ++i)
            QCOMPARE(quint8(own.at(i)), quint8(plain.at(i) ^ sample(Scrambler::keySize).at(i % Scrambler::keySize)));
        QCOMPARE(key.process(own), plain);
        buffer = plain;
        key.process(buffer.constData(), buffer.data(), buffer.size());
        QCOMPARE(buffer, own);
    }

    void lengthOfZeroOrLessDoesNothing()
    {
        QByteArray buffer = sample(8);
        // Zero and negative lengths must both leave the buffer untouched.
        Scrambler::process(buffer.constData(), buffer.data(), 0);
        Scrambler::process(buffer.constData(), buffer.data(), -5);
        QCOMPARE(buffer, sample(8));
        const Key key(tableOf(sample(Scrambler::keySize)));
        key.process(buffer.constData(), buffer.data(), 0);
        key.process(buffer.constData(), buffer.data(), -5);
        QCOMPARE(buffer, sample(8));
    }

    void keyFromTheStore_data()
    {
        const QByteArray table = sample(Scrambler::keySize);
        const QString good = QString::fromLatin1(table.toHex());
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QByteArray>("expectedKey");
        QTest::addColumn<bool>("warns");
        QTest::newRow("lower-case digits") << QVariant(good) << complement(table) << false;
        QTest::newRow("upper-case digits") << QVariant(good.toUpper()) << complement(table) << false;
        // Blanks at the ends are accepted, but blanks inside the value, as in the separators row,
        // are not.
        QTest::newRow("blanks around") << QVariant(QStringLiteral("  ") + good + QStringLiteral(" ")) << complement(table) << false;
        QTest::newRow("missing") << QVariant() << compiledKey << false;
        QTest::newRow("empty") << QVariant(QString()) << compiledKey << true;
        // One digit short of the full hex, and below two digits too many; either way the whole
        // value is rejected with a warning.
        QTest::newRow("95 digits") << QVariant(good.left(95)) << compiledKey << true;
        QTest::newRow("98 digits") << QVariant(good + QStringLiteral("00")) << compiledKey << true;
        QTest::newRow("not hex") << QVariant(good.left(94) + QStringLiteral("zz")) << compiledKey << true;
        QTest::newRow("separators") << QVariant(good.left(92) + QStringLiteral(" : :")) << compiledKey << true;
        // A number instead of a string is rejected with a warning, unlike a missing value, which
        // falls back silently.
        QTest::newRow("a number") << QVariant(12345) << compiledKey << true;
    }

    void keyFromTheStore()
    {
        QFETCH(QVariant, stored);
        QFETCH(QByteArray, expectedKey);
        QFETCH(bool, warns);
        // The expected warning must be registered before the call that emits it; if it never
        // comes, QTest fails the test.
        if (warns)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("scrambler-key.*built-in key is used")));
        QCOMPARE(keyBytes(keyOfStore(stored)), expectedKey);
    }

    void fileIsStoredScrambledAndReadPlain()
    {
        const QString path = file(QStringLiteral("devices.bin"));
        const QByteArray plain = sample(300);
        {
            CryptFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(f.write(plain), qint64(plain.size()));
        }
        // Same length, no header, scrambled as one piece with the process's key.
        QCOMPARE(storedBytes(path), Scrambler::process(plain));
        const QByteArray stored = storedBytes(path);
        for (int i = 0; i < stored.size(); ++i)
            QCOMPARE(quint8(stored.at(i) ^ plain.at(i)), quint8(compiledKey.at(i % Scrambler::keySize)));
        {
            CryptFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), plain);
        }
        {
            CryptFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.read(1000), plain);
        }
        {
            CryptFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            // The buffer is larger than the 300-byte file, so the read must stop at the file's end
            // and report 300.
            QByteArray buffer(400, '\x55');
            QCOMPARE(f.read(buffer.data(), buffer.size()), qint64(300));
            QCOMPARE(buffer.left(300), plain);
            // At the end a read gives 0 and leaves the buffer as it was.
            QByteArray untouched(16, '\x55');
            QCOMPARE(f.read(untouched.data(), untouched.size()), qint64(0));
            QCOMPARE(untouched, QByteArray(16, '\x55'));
        }
        {
            // The operations are not virtual: through the base class the stored bytes come back.
            CryptFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QIODevice &device = f;
            QCOMPARE(device.readAll(), Scrambler::process(plain));
        }
    }

    void writeFormsAgree()
    {
        // The same text is written in three forms, QByteArray, C string, and pointer with length,
        // and all must store identical bytes.
        const QByteArray text("{\"name\": \"COM3\"}");
        const QString a = file(QStringLiteral("a.bin"));
        const QString b = file(QStringLiteral("b.bin"));
        const QString c = file(QStringLiteral("c.bin"));
        {
            CryptFile fa(a), fb(b), fc(c);
            QVERIFY(fa.open(QIODevice::WriteOnly) && fb.open(QIODevice::WriteOnly) && fc.open(QIODevice::WriteOnly));
            QCOMPARE(fa.write(text), qint64(text.size()));
            // The C-string form finds the length at the terminating zero, so it must report
            // text.size().
            QCOMPARE(fb.write(text.constData()), qint64(text.size()));
            QCOMPARE(fc.write(text.constData(), text.size()), qint64(text.size()));
        }
        QCOMPARE(storedBytes(a), Scrambler::process(text));
        QCOMPARE(storedBytes(b), storedBytes(a));
        QCOMPARE(storedBytes(c), storedBytes(a));
    }

    void emptyWritesWriteNothing()
    {
        const QString path = file(QStringLiteral("empty.bin"));
        CryptFile f(path);
        // An empty write returns 0 even on a closed file, unlike writeToAClosedFileFails, where
        // three bytes give -1 and a warning.
        QCOMPARE(f.write(QByteArray()), qint64(0)); // even before it is open
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(QByteArray()), qint64(0));
        // A null pointer counts as empty and writes nothing.
        QCOMPARE(f.write(static_cast<const char *>(nullptr)), qint64(0));
        QCOMPARE(f.write(""), qint64(0));
        f.close();
        QCOMPARE(QFileInfo(path).size(), qint64(0));
    }

    void writeToAClosedFileFails()
    {
        CryptFile f(file(QStringLiteral("closed.bin")));
        // QIODevice warns about the closed device; the test must expect that warning or it fails.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("device not open")));
        QCOMPARE(f.write("abc", 3), qint64(-1));
    }

    void twoWritesCannotBeReadBackWithOneRead()
    {
        const QString path = file(QStringLiteral("split.bin"));
        const QByteArray plain = sample(20);
        {
            CryptFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // Each write call scrambles from key byte 0, so the second ten bytes are stored XORed
            // with key bytes 0 to 9, not 10 to 19.
            QCOMPARE(f.write(plain.left(10)), qint64(10));
            QCOMPARE(f.write(plain.mid(10)), qint64(10));
        }
        CryptFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray read = f.readAll();
        QCOMPARE(read.left(10), plain.left(10));
        QVERIFY(read.mid(10) != plain.mid(10));
        // Bytes 10-19 were scrambled with key bytes 0-9 and read with key bytes 10-19.
        const QByteArray key = currentKey();
        for (int i = 10; i < 20; ++i)
            QCOMPARE(quint8(read.at(i)), quint8(plain.at(i) ^ key.at(i - 10) ^ key.at(i)));
    }

    void readLineDescramblesWhatItRead()
    {
        // The end of line is looked for in the stored bytes; choose a content whose stored form
        // has its first newline at a known place.
        const QByteArray key = currentKey();
        QByteArray plain = sample(30);
        for (int i = 0; i < plain.size(); ++i) {
            // A byte whose stored form would be a newline has its low bit flipped, so no stored
            // newline comes before offset 12.
            if (char(plain.at(i) ^ key.at(i % 48)) == '\n')
                plain[i] = char(plain.at(i) ^ 0x01);
        }
        // Byte 12 is set so that its stored form is exactly '\n', putting the first stored line
        // end at offset 12.
        plain[12] = char('\n' ^ key.at(12));
        const QString path = file(QStringLiteral("lines.bin"));
        {
            CryptFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(f.write(plain), qint64(plain.size()));
        }
        {
            CryptFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            // The line keeps its newline, hence 13 bytes: offsets 0 to 12, descrambled.
            QCOMPARE(f.readLine(), plain.left(13));
        }
        {
            CryptFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            char buffer[8];
            // With an 8-byte buffer at most 7 bytes are read and the last slot gets a terminating
            // zero; no newline falls within those 7.
            QCOMPARE(f.readLine(buffer, sizeof buffer), qint64(7));
            QCOMPARE(QByteArray(buffer, 7), plain.left(7));
            QCOMPARE(buffer[7], '\0');
        }
    }
};

// No GUI is needed, so the test runs under a QCoreApplication.
QTEST_GUILESS_MAIN(TestCryptFile)
#include "tst_cryptfile.moc"
