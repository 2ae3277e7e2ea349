/*
 * Checks the endpoint text helpers against fixed tables. parse splits a text into a kind number, a
 * host and a port, and says whether the text is usable. toString builds text from those three
 * parts. The round trip requires parse followed by toString to give back the same text. Each
 * *_data function fills a QtTest table, and the test function of the same name fetches its rows by
 * column name.
 */
#include "connections/endpoint.h"
#include "testcase.h"

#include <QtTest>

class TestEndpoint : public TestCase
{
    Q_OBJECT

private slots:
    void fixedTexts();
    void parse_data();
    void parse();
    void toString_data();
    void toString();
    void roundTrip_data();
    void roundTrip();
};

void TestEndpoint::fixedTexts()
{
    // The list has five entries: an empty one, then tcp and udp twice. That is the order of the
    // kind numbers 0 to 4 used in the tables below: serial, tcp, udp, tcp any, udp any.
    QCOMPARE(endpoint::schemes,
             QStringList({QString(), QStringLiteral("tcp"), QStringLiteral("udp"), QStringLiteral("tcp"),
                          QStringLiteral("udp")}));
    QCOMPARE(endpoint::anyHost(), QStringLiteral("any"));
    QCOMPARE(endpoint::tcpScheme(), QStringLiteral("tcp"));
    QCOMPARE(endpoint::udpScheme(), QStringLiteral("udp"));
}

void TestEndpoint::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    // Usable endpoints of every network kind.
    QTest::newRow("tcp") << "tcp://192.168.0.10:502" << true << 1 << "192.168.0.10" << 502;
    QTest::newRow("udp") << "udp://10.0.0.1:9" << true << 2 << "10.0.0.1" << 9;
    // The host "any" turns kind 1 or 2 into 3 or 4. This happens only in lower case, as the row
    // "any in capitals" shows.
    QTest::newRow("tcp any") << "tcp://any:502" << true << 3 << "any" << 502;
    QTest::newRow("udp any") << "udp://any:5000" << true << 4 << "any" << 5000;
    QTest::newRow("host name") << "tcp://plc-7.local:2404" << true << 1 << "plc-7.local" << 2404;
    // Text without a scheme reads as tcp, kind 1.
    QTest::newRow("no scheme") << "10.0.0.1:502" << true << 1 << "10.0.0.1" << 502;
    // Any host text the resolver may know; whether it exists is the resolver's to say.
    QTest::newRow("underscore") << "tcp://plc_1:502" << true << 1 << "plc_1" << 502;
    QTest::newRow("leading underscore") << "udp://_modbus.site:502" << true << 2 << "_modbus.site" << 502;
    QTest::newRow("international name") << "tcp://\u0161ahta.example:502" << true << 1 << "\u0161ahta.example" << 502;
    QTest::newRow("trailing dot") << "tcp://plc.example.:502" << true << 1 << "plc.example." << 502;
    QTest::newRow("no scheme underscore") << "plc_1:502" << true << 1 << "plc_1" << 502;
    QTest::newRow("lowest port") << "tcp://h:1" << true << 1 << "h" << 1;
    QTest::newRow("highest port") << "udp://h:65535" << true << 2 << "h" << 65535;
    // Without a port the protocol gives its default port later.
    QTest::newRow("tcp default port") << "tcp://10.0.0.1" << true << 1 << "10.0.0.1" << 0;
    QTest::newRow("udp default port") << "udp://10.0.0.1" << true << 2 << "10.0.0.1" << 0;
    QTest::newRow("udp any default port") << "udp://any" << true << 4 << "any" << 0;

    // Not usable: kind and host still read as far as the text goes, the port 0.
    QTest::newRow("empty") << "" << false << 1 << "" << 0;
    QTest::newRow("scheme only") << "tcp://" << false << 1 << "" << 0;
    QTest::newRow("no host") << "tcp://:502" << false << 1 << "" << 502;
    QTest::newRow("empty port") << "tcp://10.0.0.1:" << false << 1 << "10.0.0.1" << 0;
    QTest::newRow("port 0") << "tcp://10.0.0.1:0" << false << 1 << "10.0.0.1" << 0;
    QTest::newRow("port 65536") << "tcp://10.0.0.1:65536" << false << 1 << "10.0.0.1" << 0;
    // 70000 cut to 16 bits would be 4464. The row requires 0, so the range is checked before the
    // value is narrowed to quint16.
    QTest::newRow("port 70000 not cut to 16 bits") << "tcp://h:70000" << false << 1 << "h" << 0;
    QTest::newRow("port text") << "tcp://h:abc" << false << 1 << "h" << 0;
    QTest::newRow("signed port") << "tcp://h:+502" << false << 1 << "h" << 0;
    QTest::newRow("port with blank") << "tcp://h: 502" << false << 1 << "h" << 0;
    QTest::newRow("long port") << "tcp://h:000000502" << false << 1 << "h" << 0;
    // The first port piece, 502, is kept even though the extra piece makes the text unusable.
    QTest::newRow("extra port piece") << "tcp://h:502:7" << false << 1 << "h" << 502;
    QTest::newRow("unknown scheme") << "serial://x:1" << false << 1 << "x" << 1;
    // Schemes match case-sensitively. "UDP" is unknown, yet host and port are still read.
    QTest::newRow("scheme in capitals") << "UDP://10.0.0.1:9" << false << 1 << "10.0.0.1" << 9;
    QTest::newRow("any in capitals stays a client") << "udp://ANY:9" << true << 2 << "ANY" << 9;
    // The host is read up to the next colon, giving "udp"; the rest is not a valid port.
    QTest::newRow("two schemes") << "tcp://udp://h:1" << false << 1 << "udp" << 0;
    QTest::newRow("garbage") << "garbage" << false << 1 << "garbage" << 0;
    QTest::newRow("garbage with blanks") << "tcp://a b:502" << false << 1 << "a b" << 502;
    // Texts that the resolver refuses outright.
    QTest::newRow("leading dot") << "tcp://.plc:502" << false << 1 << ".plc" << 502;
    QTest::newRow("user part") << "tcp://user@plc:502" << false << 1 << "user@plc" << 502;
    QTest::newRow("tab in host") << "tcp://a\tb:502" << false << 1 << "a\tb" << 502;
    QTest::newRow("path after port") << "tcp://h:502/x" << false << 1 << "h" << 0;
    // None of these texts reads as kind 0; kind stays 1 and the text is refused.
    QTest::newRow("port 0 serial name") << "COM0" << false << 1 << "COM0" << 0;
    QTest::newRow("lower-case serial name") << "com1" << false << 1 << "com1" << 0;
    QTest::newRow("serial name alone") << "COM" << false << 1 << "COM" << 0;
}

void TestEndpoint::parse()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(int, kind);
    QFETCH(QString, host);
    QFETCH(int, port);

    // The outputs are seeded with values no row expects, so every row proves that parse writes all
    // three, even on failure.
    int gotKind = -1;
    QString gotHost = QStringLiteral("stale");
    quint16 gotPort = 12345;
    QCOMPARE(endpoint::parse(text, gotKind, gotHost, gotPort), ok);
    QCOMPARE(gotKind, kind);
    QCOMPARE(gotHost, host);
    QCOMPARE(int(gotPort), port);
}

void TestEndpoint::toString_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("text");

    QTest::newRow("tcp") << 1 << "192.168.0.10" << 502 << "tcp://192.168.0.10:502";
    QTest::newRow("udp") << 2 << "10.0.0.1" << 9 << "udp://10.0.0.1:9";
    QTest::newRow("udp without port") << 2 << "10.0.0.1" << 0 << "udp://10.0.0.1";
    // Kind 3 writes "any" and ignores the host that was passed in.
    QTest::newRow("tcp any") << 3 << "10.0.0.1" << 502 << "tcp://any:502";
    QTest::newRow("udp any ignores host") << 4 << "10.0.0.1" << 700 << "udp://any:700";
    QTest::newRow("udp any without port") << 4 << "" << 0 << "udp://any";
    // An empty host is still written. parse refuses the result, as the "no host" row shows, so
    // this text does not round-trip.
    QTest::newRow("empty host") << 2 << "" << 1001 << "udp://:1001";
    QTest::newRow("serial") << 0 << "COM3" << 0 << "COM3";
    // Kinds outside 0 to 4, including the lowest int, give empty text.
    QTest::newRow("kind -1") << -1 << "h" << 1 << "";
    QTest::newRow("kind 5") << 5 << "h" << 1 << "";
    QTest::newRow("kind min int") << int(0x80000000) << "h" << 1 << "";
}

void TestEndpoint::toString()
{
    QFETCH(int, kind);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, text);
    // The table's ports all fit in 16 bits, so this cast keeps their values.
    QCOMPARE(endpoint::toString(kind, host, quint16(port)), text);
}

void TestEndpoint::roundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("tcp") << "tcp://192.168.0.10:502";
    QTest::newRow("udp") << "udp://10.0.0.1:9";
    QTest::newRow("udp without port") << "udp://10.0.0.1";
    QTest::newRow("tcp any") << "tcp://any:502";
    QTest::newRow("udp any") << "udp://any:5000";
    QTest::newRow("underscore") << "tcp://plc_1:502";
}

void TestEndpoint::roundTrip()
{
    QFETCH(QString, text);
    int kind = 0;
    QString host;
    quint16 port = 0;
    QVERIFY(endpoint::parse(text, kind, host, port));
    QCOMPARE(endpoint::toString(kind, host, port), text);
}

// No QCoreApplication is built, so these tests run without an event loop.
QTEST_APPLESS_MAIN(TestEndpoint)
#include "tst_endpoint.moc"
