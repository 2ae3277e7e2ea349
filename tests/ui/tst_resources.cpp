// The built-in resources: every icon at its size and in its colours, and the three Russian
// catalogues with every context they are to hold, nothing unfinished.

#include "testcase.h"
#include "uitestsupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTranslator>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

// The share of the opaque pixels whose colour is near the wanted hue, saturated.
double shareOfHue(const QImage &image, int hue)
{
    // Only pixels with alpha of at least 200 count, for both totals, so the transparent background
    // and soft anti-aliased edges never dilute the share.
    int opaque = 0;
    int matching = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() < 200)
                continue;
            ++opaque;
            // hsvHue returns -1 for achromatic colours, so grey, white and black never match.
            // Saturation above 120 keeps pale tints out. The window has no wrap-around: for hue 0,
            // a red at 350 gives |350 - 0| = 350 and does not match.
            const int h = c.hsvHue();
            if (h >= 0 && c.hsvSaturation() > 120 && qAbs(h - hue) <= 20)
                ++matching;
        }
    }
    // An image with no opaque pixel yields 0.0 instead of dividing by zero, so it fails any
    // positive threshold.
    return opaque ? double(matching) / opaque : 0.0;
}

// contexts and firstTranslated grow in step, one entry each per context name read, so index i of
// one belongs to index i of the other.
struct Catalogue
{
    QStringList contexts;
    QList<QPair<QString, QString>> firstTranslated;   // per context: source and translation that differ
    // unfinished counts translations marked unfinished or left empty, while messages counts every
    // translation element.
    int unfinished = 0;
    int messages = 0;
};

// Reads from src/resources under the directory named by OSTRIVO_SOURCE_DIR. If the file cannot be
// opened, an empty Catalogue comes back, which catalogues() rejects because messages stays 0.
Catalogue readTs(const QString &name)
{
    Catalogue catalogue;
    QFile file(QDir(qEnvironmentVariable("OSTRIVO_SOURCE_DIR")).filePath(QStringLiteral("src/resources/") + name));
    if (!file.open(QIODevice::ReadOnly))
        return catalogue;
    QXmlStreamReader xml(&file);
    // Keeps the last source text seen, so each translation is paired with the source just before
    // it in its message.
    QString source;
    while (!xml.atEnd()) {
        if (!xml.readNextStartElement())
            continue;
        // A name element starts a new context and appends an empty sample pair, which the
        // following translations of that context may fill.
        if (xml.name() == QLatin1String("name")) {
            catalogue.contexts << xml.readElementText();
            catalogue.firstTranslated << QPair<QString, QString>();
        } else if (xml.name() == QLatin1String("source")) {
            source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            ++catalogue.messages;
            const bool unfinished = xml.attributes().value(QStringLiteral("type")) == QLatin1String("unfinished");
            const QString translation = xml.readElementText();
            if (unfinished || translation.isEmpty())
                ++catalogue.unfinished;
            // Only the first translation that differs from its source is kept. A context whose
            // every translation equals its source keeps an empty sample.
            auto &sample = catalogue.firstTranslated.last();
            if (sample.first.isEmpty() && translation != source)
                sample = {source, translation};
        }
    }
    return catalogue;
}

// The contexts of the window's own catalogue.
QStringList windowsContexts()
{
    // This list must equal the set of contexts in ru_ru.ts exactly, because catalogues() compares
    // the sorted lists. It also routes contexts to the window catalogue in everyTextTranslated.
    return {"EditDeviceDialog", "LogSettingsWidget", "MainSettingsDialog", "MainSettingsWidget",
            "PortSettinsDialog", "PortsSettingsWidget", "NuvexOpcMainWidget"};
}

// The contexts of the catalogue shared with the server.
QStringList sharedContexts()
{
    // Must match the contexts of server_ru.ts exactly. A context in neither list is skipped by
    // everyTextTranslated.
    return {"Abstract", "AppDevices", "AppLog", "AsduInfo", "DeviceFactory", "DeviceLogEntity",
            "DeviceTable", "DeviceTableModel", "DialogHelpers", "EthernetSettingsWidget", "FileHelpers", "HardDevice",
            "Iec60870LogEntity", "Log", "MessageHelpers", "ModbusLogEntity", "PortsSettings", "Protocol",
            "SerialPortComboBox", "SerialPortSettings", "SerialPortSettingsWidget",
            "ServerLogEntity", "Tag", "Tray"};
}

} // namespace

class TstResources : public TestCase
{
    Q_OBJECT

private slots:
    // The size column is the text after the last hyphen: "test-cancel-24" gives "24", so size 24.
    // The row name is the file's base name.
    void icons_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("size");
        for (const char *name : {"app-16", "add-24", "edit-24", "remove-24", "test-24", "test-cancel-24", "help-24",
                                 "settings-32", "about-32", "start-64", "stop-64", "update-16", "update-24",
                                 "device-ok-16", "device-bad-16", "device-warning-16", "device-none-16", "com-16",
                                 "server-16", "client-16"}) {
            const QString text = QString::fromLatin1(name);
            QTest::newRow(name) << QStringLiteral(":/png/%1.png").arg(text) << text.section(QLatin1Char('-'), -1).toInt();
        }
    }

    // Each icon is there at its size, with a transparent background around a drawn shape.
    void icons()
    {
        QFETCH(QString, file);
        QFETCH(int, size);
        // Converting to ARGB32 lets pixelColor report alpha the same way whatever the PNG's stored
        // format. A missing resource gives a null image, which the next check catches.
        const QImage image = QImage(file).convertToFormat(QImage::Format_ARGB32);
        QVERIFY2(!image.isNull(), qPrintable(file));
        QCOMPARE(image.size(), QSize(size, size));
        // The top-left corner must be fully transparent, as the background check.
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
        int drawn = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x)
                drawn += image.pixelColor(x, y).alpha() > 200 ? 1 : 0;
        }
        // More than a tenth of the pixels must be clearly opaque, using integer division. For 16
        // px this means more than 25 of 256.
        QVERIFY2(drawn > size * size / 10, qPrintable(file));
    }

    // The state icons read as their state by colour: green, amber, red; no state is grey.
    void stateColours_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("hue");
        // Hues are in degrees. More than half of the opaque pixels must be saturated and within 20
        // degrees of the given value.
        QTest::newRow("ok") << ":/png/device-ok-16.png" << 135;
        QTest::newRow("warning") << ":/png/device-warning-16.png" << 40;
        QTest::newRow("bad") << ":/png/device-bad-16.png" << 0;
    }

    void stateColours()
    {
        QFETCH(QString, file);
        QFETCH(int, hue);
        QVERIFY(shareOfHue(QImage(file).convertToFormat(QImage::Format_ARGB32), hue) > 0.5);
        const QImage none = QImage(QStringLiteral(":/png/device-none-16.png")).convertToFormat(QImage::Format_ARGB32);
        // The centre pixel of the no-state icon must have zero saturation. The same assertion runs
        // in every row.
        QCOMPARE(none.pixelColor(8, 8).hsvSaturation(), 0);
    }

    void catalogues_data()
    {
        QTest::addColumn<QString>("ts");
        QTest::addColumn<QString>("qm");
        QTest::addColumn<QStringList>("contexts");
        QTest::newRow("windows") << "ru_ru.ts" << ":/ru_ru.qm" << windowsContexts();
        QTest::newRow("shared") << "server_ru.ts" << ":/server_ru.qm" << sharedContexts();
    }

    // Every listed context is in the catalogue, finished, and the compiled one translates it.
    void catalogues()
    {
        QFETCH(QString, ts);
        QFETCH(QString, qm);
        QFETCH(QStringList, contexts);
        // The .ts is read from the source tree, but the .qm comes from the resources built into
        // the binary, so the two must agree.
        const Catalogue catalogue = readTs(ts);
        QVERIFY(catalogue.messages > 0);
        QCOMPARE(catalogue.unfinished, 0);
        QStringList sorted = catalogue.contexts;
        sorted.sort();
        contexts.sort();
        // Sorting both sides makes the comparison independent of order. A context listed twice in
        // the .ts still shows up as an extra entry and fails.
        QCOMPARE(sorted, contexts);
        QTranslator translator;
        QVERIFY(translator.load(qm));
        for (int i = 0; i < catalogue.contexts.size(); ++i) {
            const auto &sample = catalogue.firstTranslated.at(i);
            // Every context needs at least one translation that differs from its source. Otherwise
            // the check fails and names the context.
            QVERIFY2(!sample.first.isEmpty(), qPrintable(catalogue.contexts.at(i)));
            // The compiled catalogue must return exactly the translation the .ts holds for that
            // source. A .qm built from an older .ts fails here.
            QCOMPARE(translator.translate(qPrintable(catalogue.contexts.at(i)), qPrintable(sample.first)), sample.second);
        }
    }

    void windowTexts_data()
    {
        QTest::addColumn<QString>("context");
        QTest::addColumn<QString>("source");
        QTest::newRow("start") << "NuvexOpcMainWidget" << "Start OPC server";
        QTest::newRow("question") << "DeviceTable" << "Remove selected devices?";
        QTest::newRow("title kind") << "MessageHelpers" << "Message";
        QTest::newRow("header") << "DeviceTableModel" << "State";
        QTest::newRow("tray") << "Tray" << "Exit";
    }

    // Installed as the process entry installs them, the window's texts come out in Russian.
    void windowTexts()
    {
        QFETCH(QString, context);
        QFETCH(QString, source);
        QTranslator windows;
        QTranslator shared;
        // QCoreApplication searches the most recently installed translator first, so the shared
        // catalogue is consulted before the window one.
        QVERIFY(windows.load(QStringLiteral(":/ru_ru.qm")));
        QVERIFY(shared.load(QStringLiteral(":/server_ru.qm")));
        QCoreApplication::installTranslator(&windows);
        QCoreApplication::installTranslator(&shared);
        const QString text = QCoreApplication::translate(qPrintable(context), qPrintable(source));
        // Both translators are removed before any assertion, since a failing QVERIFY returns
        // early. Otherwise translators pointing to destroyed locals would stay installed.
        QCoreApplication::removeTranslator(&shared);
        QCoreApplication::removeTranslator(&windows);
        QVERIFY(!text.isEmpty());
        // QCoreApplication::translate returns the source itself when no translator knows it, hence
        // the inequality check.
        QVERIFY2(text != source, qPrintable(text));
    }

    // Every text of the catalogues' contexts that the sources hold (as lupdate finds them) comes
    // out in Russian from the compiled catalogues: finished and with Russian words, but for the
    // names of networks and protocols, which stay as they are.
    void everyTextTranslated()
    {
        // lupdate writes a fresh .ts from the current sources into a temporary directory. Texts
        // added to the code since the catalogues were last updated are therefore checked too.
        QTemporaryDir dir;
        const QString found = dir.filePath(QStringLiteral("found.ts"));
        QProcess lupdate;
        lupdate.start(QStringLiteral(LUPDATE),
                      {QStringLiteral("-silent"), QDir(qEnvironmentVariable("OSTRIVO_SOURCE_DIR")).filePath(QStringLiteral("src")),
                       QStringLiteral("-ts"), found});
        // Waits up to 60 seconds. A timeout or a non-zero exit code fails before the file is read.
        QVERIFY(lupdate.waitForFinished(60000));
        QCOMPARE(lupdate.exitCode(), 0);
        QFile file(found);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList windows = windowsContexts();
        const QStringList shared = sharedContexts();
        const QStringList names{"Ethernet", "Modbus RTU", "Modbus TCP"};
        QTranslator windowsCatalogue;
        QTranslator sharedCatalogue;
        QVERIFY(windowsCatalogue.load(QStringLiteral(":/ru_ru.qm")));
        QVERIFY(sharedCatalogue.load(QStringLiteral(":/server_ru.qm")));
        static const QRegularExpression russian(QStringLiteral("[\\x{0400}-\\x{04FF}]"));
        static const QRegularExpression letter(QStringLiteral("[A-Za-z]"));
        QXmlStreamReader xml(&file);
        QString context;
        int checked = 0;
        QStringList untranslated;
        while (!xml.atEnd()) {
            if (!xml.readNextStartElement())
                continue;
            if (xml.name() == QLatin1String("name")) {
                context = xml.readElementText();
            } else if (xml.name() == QLatin1String("source")) {
                const QString source = xml.readElementText();
                // The context decides which compiled catalogue answers. Contexts in neither list
                // are skipped and not counted.
                const QTranslator *catalogue = windows.contains(context) ? &windowsCatalogue
                    : shared.contains(context)                         ? &sharedCatalogue
                                                                       : nullptr;
                if (!catalogue)
                    continue;
                ++checked;
                const QString text = catalogue->translate(qPrintable(context), qPrintable(source));
                // An empty result means the catalogue has no entry. A text with no Cyrillic letter
                // also fails, but only when its source has a Latin letter and is not one of the
                // kept names. So "Modbus TCP" may stay as it is, and a source without Latin
                // letters passes with any non-empty translation.
                if (text.isEmpty() || (!text.contains(russian) && source.contains(letter) && !names.contains(source)))
                    untranslated << QStringLiteral("%1: %2").arg(context, source);
            }
        }
        // Guards against lupdate finding nothing, or the context lists matching nothing, either of
        // which would leave untranslated empty and the test passing.
        QVERIFY(checked > 100);
        // All failures are joined into one message, so a single run reports every missing text.
        QVERIFY2(untranslated.isEmpty(), qPrintable(untranslated.join(QStringLiteral("; "))));
    }

    void qtCatalogue()
    {
        QTranslator qt;
        // Qt's own Russian catalogue for standard texts is expected among the resources.
        QVERIFY(qt.load(QStringLiteral(":/qtbase_ru.qm")));
        // The expected text is given as explicit UTF-8 bytes, so the comparison does not depend on
        // how the source file is encoded.
        QCOMPARE(qt.translate("QPlatformTheme", "Cancel"), QString::fromUtf8("\xd0\x9e\xd1\x82\xd0\xbc\xd0\xb5\xd0\xbd\xd0\xb0"));
    }
};

int main(int argc, char *argv[])
{
    // The application object must exist before translators are installed and the test slots run.
    QApplication app(argc, argv);
    TstResources test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_resources.moc"
