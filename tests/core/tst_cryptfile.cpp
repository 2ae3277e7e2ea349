#include "core/cryptfile.h"
#include "core/settings.h"
#include "testcase.h"
#include "testsupport.h"

#include <QtTest>

#include <memory>

namespace {

QByteArray complement(const QByteArray &table)
{
    QByteArray key = table;
    for (char &c : key)
        c = char(~static_cast<unsigned char>(c));
    return key;
}

// The key as the scrambler uses it: scrambling zeros gives the key bytes.
QByteArray currentKey(int length = Scrambler::keySize)
{
    return Scrambler::process(QByteArray(length, '\0'));
}

QByteArray sample(int length)
{
    QByteArray bytes(length, Qt::Uninitialized);
    for (int i = 0; i < length; ++i)
        bytes[i] = char((i * 37 + 11) & 0xff);
    return bytes;
}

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

    QString file(const QString &name) const { return env->path(QStringLiteral("data/") + name); }

    void storeKeySetting(const QVariant &value)
    {
        AppSettings s;
        if (value.isValid())
            s.setValue(Scrambler::keySettingName(), value);
        else
            s.remove(Scrambler::keySettingName());
    }

private slots:
    void initTestCase()
    {
        TestCase::initTestCase();
        QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
        QCoreApplication::setApplicationName(QStringLiteral("Ostrivo"));
        env = std::make_unique<TestEnvironment>();
    }

    void cleanup()
    {
        // Back to the key of an empty store for the next case.
        storeKeySetting(QVariant());
        QVERIFY(Scrambler::setKeyTable(QByteArray()));
        TestCase::cleanup();
    }

    void emptyStoreUsesTheCompiledTable()
    {
        QCOMPARE(Scrambler::compiledKeyTable().size(), Scrambler::keySize);
        QCOMPARE(currentKey(), complement(Scrambler::compiledKeyTable()));
    }

    void keyRepeatsEvery48Bytes()
    {
        const QByteArray key = currentKey(100);
        QCOMPARE(key.mid(48, 48), key.left(48));
        QCOMPARE(key.at(48), key.at(0));
        QCOMPARE(key.at(49), key.at(1));
        QCOMPARE(key.mid(96), key.left(4));
    }

    void scramblingTwiceGivesTheBytesBack_data()
    {
        QTest::addColumn<int>("length");
        for (int length : {0, 1, 47, 48, 49, 1000})
            QTest::addRow("%d bytes", length) << length;
    }

    void scramblingTwiceGivesTheBytesBack()
    {
        QFETCH(int, length);
        const QByteArray plain = sample(length);
        const QByteArray once = Scrambler::process(plain);
        QCOMPARE(once.size(), length);
        if (length > 0)
            QVERIFY(once != plain);
        QCOMPARE(Scrambler::process(once), plain);

        // In place, through the pointer form.
        QByteArray buffer = plain;
        Scrambler::process(buffer.constData(), buffer.data(), buffer.size());
        QCOMPARE(buffer, once);
    }

    void lengthOfZeroOrLessDoesNothing()
    {
        QByteArray buffer = sample(8);
        Scrambler::process(buffer.constData(), buffer.data(), 0);
        Scrambler::process(buffer.constData(), buffer.data(), -5);
        QCOMPARE(buffer, sample(8));
    }

    void keyComesFromTheSetting()
    {
        QByteArray table = sample(Scrambler::keySize);
        storeKeySetting(QString::fromLatin1(table.toHex()));
        QVERIFY(Scrambler::setKeyTable(QByteArray())); // rebuild from the store
        QCOMPARE(currentKey(), complement(table));

        // Upper-case digits are as good.
        storeKeySetting(QString::fromLatin1(table.toHex().toUpper()));
        QVERIFY(Scrambler::setKeyTable(QByteArray()));
        QCOMPARE(currentKey(), complement(table));

        // Files follow the key in use.
        CryptFile f(file(QStringLiteral("custom.bin")));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(QByteArray("[\"COM1\"]")), qint64(8));
        f.close();
        QByteArray expected("[\"COM1\"]");
        for (int i = 0; i < expected.size(); ++i)
            expected[i] = char(expected.at(i) ^ ~table.at(i));
        QCOMPARE(storedBytes(file(QStringLiteral("custom.bin"))), expected);
    }

    void malformedSettingFallsBackToTheCompiledTable_data()
    {
        const QString good = QString::fromLatin1(sample(Scrambler::keySize).toHex());
        QTest::addColumn<QVariant>("stored");
        QTest::newRow("empty") << QVariant(QString());
        QTest::newRow("95 digits") << QVariant(good.left(95));
        QTest::newRow("98 digits") << QVariant(good + QStringLiteral("00"));
        QTest::newRow("not hex") << QVariant(good.left(94) + QStringLiteral("zz"));
        QTest::newRow("separators") << QVariant(good.left(92) + QStringLiteral(" : :"));
        QTest::newRow("a number") << QVariant(12345);
    }

    void malformedSettingFallsBackToTheCompiledTable()
    {
        QFETCH(QVariant, stored);
        storeKeySetting(stored);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("scrambler-key.*built-in key is used")));
        QVERIFY(Scrambler::setKeyTable(QByteArray()));
        QCOMPARE(currentKey(), complement(Scrambler::compiledKeyTable()));
    }

    void keyTableOverride()
    {
        const QByteArray before = currentKey();
        QVERIFY(!Scrambler::setKeyTable(QByteArray(47, 'x')));
        QVERIFY(!Scrambler::setKeyTable(QByteArray(49, 'x')));
        QCOMPARE(currentKey(), before);
        const QByteArray table(Scrambler::keySize, char(0x0f));
        QVERIFY(Scrambler::setKeyTable(table));
        QCOMPARE(currentKey(), QByteArray(Scrambler::keySize, char(0xf0)));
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
        // Same length, no header, scrambled as one piece.
        QCOMPARE(storedBytes(path), Scrambler::process(plain));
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
        const QByteArray text("{\"name\": \"COM3\"}");
        const QString a = file(QStringLiteral("a.bin"));
        const QString b = file(QStringLiteral("b.bin"));
        const QString c = file(QStringLiteral("c.bin"));
        {
            CryptFile fa(a), fb(b), fc(c);
            QVERIFY(fa.open(QIODevice::WriteOnly) && fb.open(QIODevice::WriteOnly) && fc.open(QIODevice::WriteOnly));
            QCOMPARE(fa.write(text), qint64(text.size()));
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
        QCOMPARE(f.write(QByteArray()), qint64(0)); // even before it is open
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(QByteArray()), qint64(0));
        QCOMPARE(f.write(static_cast<const char *>(nullptr)), qint64(0));
        QCOMPARE(f.write(""), qint64(0));
        f.close();
        QCOMPARE(QFileInfo(path).size(), qint64(0));
    }

    void writeToAClosedFileFails()
    {
        CryptFile f(file(QStringLiteral("closed.bin")));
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
            if (char(plain.at(i) ^ key.at(i % 48)) == '\n')
                plain[i] = char(plain.at(i) ^ 0x01);
        }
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
            QCOMPARE(f.readLine(), plain.left(13));
        }
        {
            CryptFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            char buffer[8];
            QCOMPARE(f.readLine(buffer, sizeof buffer), qint64(7));
            QCOMPARE(QByteArray(buffer, 7), plain.left(7));
            QCOMPARE(buffer[7], '\0');
        }
    }
};

QTEST_GUILESS_MAIN(TestCryptFile)
#include "tst_cryptfile.moc"
