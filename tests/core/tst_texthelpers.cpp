/*
 * Table-driven checks of TextHelpers' conversions between bytes and text: hex dumps, bit strings,
 * 16-bit word dumps, and parsing hex text into 8-, 16- and 32-bit unsigned values. Each _data slot
 * fills a table, and QtTest feeds its rows one at a time to the slot of the same name, which
 * fetches the columns and compares the helper's result.
 */
#include "core/texthelpers.h"
#include "testcase.h"

#include <QtTest>

class TestTextHelpers : public TestCase
{
    Q_OBJECT
private slots:
    void toHexText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        // An empty array gives an empty string; each byte becomes two lowercase digits, separated
        // by single spaces with none at the end.
        QTest::newRow("empty") << QByteArray() << QString();
        QTest::newRow("one") << QByteArray("\x00", 1) << "00";
        QTest::newRow("three") << QByteArray("\x0a\x1b\xff") << "0a 1b ff";
        QTest::newRow("high bit") << QByteArray("\x80\x7f") << "80 7f";
    }

    void toHexText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(TextHelpers::toHexText(bytes), text);
    }

    void bitsToText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        // Bits run from the least significant bit of each byte up: 0x05 gives 10100000, then 0x01
        // adds 10, making "1010000010". The count is clamped to the bits present, so two bytes
        // with 40 give 16 characters; zero or a negative count gives an empty string.
        QTest::newRow("ten bits") << QByteArray("\x05\x01") << 10 << "1010000010";
        QTest::newRow("three low bits") << QByteArray("\xfd") << 3 << "101";
        QTest::newRow("whole byte") << QByteArray("\x81") << 8 << "10000001";
        QTest::newRow("none") << QByteArray("\xff") << 0 << "";
        QTest::newRow("negative count") << QByteArray("\xff") << -3 << "";
        QTest::newRow("count past the bytes") << QByteArray("\xff\x01") << 40 << "1111111110000000";
        QTest::newRow("no bytes") << QByteArray() << 16 << "";
    }

    void bitsToText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, count);
        QFETCH(QString, text);
        QCOMPARE(TextHelpers::bitsToText(bytes, count), text);
    }

    void wordsToHexText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("lowFirst");
        QTest::addColumn<QString>("highFirst");
        // Each word takes two bytes with the first as the low byte, so ff 7f reads 7fff, and every
        // word is followed by ", ". The swapped form prints the bytes in stored order. Only whole
        // words count: three bytes with count 5 give one word, and a single byte gives none.
        QTest::newRow("one word") << QByteArray("\xff\x7f") << 1 << "7fff, " << "ff7f, ";
        QTest::newRow("unsigned bytes") << QByteArray("\x80\x01") << 1 << "0180, " << "8001, ";
        QTest::newRow("padded") << QByteArray("\x01\x00\x00\x00", 4) << 2 << "0001, 0000, " << "0100, 0000, ";
        QTest::newRow("none") << QByteArray("\x01\x02") << 0 << "" << "";
        QTest::newRow("negative count") << QByteArray("\x01\x02") << -1 << "" << "";
        QTest::newRow("count past the bytes") << QByteArray("\x01\x02\x03") << 5 << "0201, " << "0102, ";
        QTest::newRow("half a word") << QByteArray("\x01") << 1 << "" << "";
        QTest::newRow("no bytes") << QByteArray() << 3 << "" << "";
    }

    void wordsToHexText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, count);
        QFETCH(QString, lowFirst);
        QFETCH(QString, highFirst);
        QCOMPARE(TextHelpers::wordsToHexText(bytes, count), lowFirst);
        QCOMPARE(TextHelpers::wordsToHexTextSwapped(bytes, count), highFirst);
    }

    void rawDataIsBoundedByTheGivenLength()
    {
        // Callers holding a pointer wrap exactly the bytes they have.
        const char frame[] = {'\x0f', '\x00', '\x33', '\x44'};
        // fromRawData wraps just the first two bytes without copying, so the helpers must stop at
        // the array's size: 16 bits and the single word 000f, never 0x33 or 0x44.
        const QByteArray view = QByteArray::fromRawData(frame, 2);
        QCOMPARE(TextHelpers::bitsToText(view, 100).size(), 16);
        QCOMPARE(TextHelpers::wordsToHexText(view, 100), QStringLiteral("000f, "));
    }

    void hexToUInt_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("bits");
        QTest::addColumn<quint32>("value");
        QTest::addColumn<bool>("ok");
        // A lowercase "0x" prefix is optional and "0X" is refused; at most bits/4 digits are
        // accepted. With too many digits the flag is false while these rows expect the lowest
        // digits kept (12345 at 16 bits gives 0x2345), except the 17-digit row, which expects 0.
        // Blanks, signs and a bare prefix give 0.
        QTest::newRow("8: 0xff") << "0xff" << 8 << 255u << true;
        QTest::newRow("8: ff") << "ff" << 8 << 255u << true;
        QTest::newRow("8: 1ff too long") << "1ff" << 8 << 255u << false;
        QTest::newRow("8: 0X1f not a prefix") << "0X1f" << 8 << 0u << false;
        QTest::newRow("8: A upper") << "A" << 8 << 10u << true;
        QTest::newRow("8: empty") << "" << 8 << 0u << false;
        QTest::newRow("8: prefix only") << "0x" << 8 << 0u << false;
        QTest::newRow("8: not hex") << "0xg1" << 8 << 0u << false;
        QTest::newRow("8: blank") << " 1" << 8 << 0u << false;
        QTest::newRow("8: sign") << "+1" << 8 << 0u << false;
        QTest::newRow("16: 0xBEEF") << "0xBEEF" << 16 << 0xbeefu << true;
        QTest::newRow("16: 5 digits") << "12345" << 16 << 0x2345u << false;
        QTest::newRow("16: double prefix") << "0x0x1f" << 16 << 0u << false;
        QTest::newRow("32: 0x + 8 digits") << "0xdeadbeef" << 32 << 0xdeadbeefu << true;
        QTest::newRow("32: 9 digits") << "123456789" << 32 << 0x23456789u << false;
        QTest::newRow("32: 0x + 9 digits") << "0x123456789" << 32 << 0x23456789u << false;
        QTest::newRow("32: 17 digits") << "1234567890abcdef1" << 32 << 0u << false;
        QTest::newRow("32: leading zeros") << "000000001" << 32 << 1u << false;
    }

    void hexToUInt()
    {
        QFETCH(QString, text);
        QFETCH(int, bits);
        QFETCH(quint32, value);
        QFETCH(bool, ok);
        // The flag starts opposite to the expected one, so a helper that never writes it fails the
        // comparison below.
        bool read = !ok;
        // The narrower results are widened to quint32, so one column of expected values serves all
        // three widths.
        switch (bits) {
        case 8: QCOMPARE(quint32(TextHelpers::hexToUInt8(text, &read)), value); break;
        case 16: QCOMPARE(quint32(TextHelpers::hexToUInt16(text, &read)), value); break;
        default: QCOMPARE(TextHelpers::hexToUInt32(text, &read), value); break;
        }
        QCOMPARE(read, ok);
        // Without a flag the value is the same.
        if (bits == 8)
            QCOMPARE(quint32(TextHelpers::hexToUInt8(text)), value);
    }
};

// Runs the slots under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestTextHelpers)
#include "tst_texthelpers.moc"
