/*
 * Checks how the device model is read from and written to JSON: the scalar value readers, element
 * parsing into folders, tags, command tags and devices, and the text writer. Most cases parse one
 * JSON array of elements under a fresh folder through Built. They then compare the resulting
 * children, or compare the error messages captured during the parse against strings made by
 * report. Several tests change process-wide state first: the default tag id counter, the element
 * limit, and the first-error slot. The tests that change the element limit restore it before they
 * return.
 */
#include "model/appdevices.h"
#include "model/cmdtag.h"
#include "model/harddevice.h"
#include "model/jsonvalue.h"
#include "model/protocol.h"
#include "model/tag.h"
#include "modeltestsupport.h"
#include "testcase.h"
#include "testsupport.h"

#include <QtTest>

using namespace modeltest;

namespace {

// QJsonDocument::fromJson yields an empty object when the text does not parse or is not an object,
// so a bad literal shows up as a failed assertion later rather than here.
QJsonObject parse(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// Builds the elements of one array under a fresh folder; the folder owns them.
struct Built
{
    // The folder is named "Top" before parsing because error paths are built from the parent
    // chain; refusals expect paths such as "Top/T".
    Built(const QByteArray &elements)
    {
        folder.setName(QStringLiteral("Top"));
        // ok keeps the parse result; on refusal the folder keeps whatever siblings were built
        // before the refused element.
        ok = folder.parseElements(QJsonDocument::fromJson(elements).array());
    }
    Node *at(int i) const { return folder.childAt(i); }
    // Returns null when the child is not a Tag, so callers can test the result directly, as
    // elementKinds does for a folder.
    Tag *tag(int i) const { return qobject_cast<Tag *>(folder.childAt(i)); }
    // Child names in order, which lets a test check both which siblings exist and how counted
    // copies were suffixed.
    QStringList names() const
    {
        QStringList list;
        for (Node *n : folder.children())
            list << n->name();
        return list;
    }
    Node folder;
    bool ok = false;
};

// Rebuilds the message format the parser emits. For example, report("tag", "Top/T", "Invalid
// 'address'") gives three lines: "tag error:", "name: Top/T" and "error: Invalid 'address'".
QString report(const char *kind, const QString &path, const QString &error)
{
    return QStringLiteral("%1 error:\nname: %2\nerror: %3").arg(QLatin1String(kind), path, error);
}

} // namespace

class TestJsonForm : public TestCase
{
    Q_OBJECT

private slots:
    // Each row wraps a single JSON value, runs the plain reader with default 77 (false for bool),
    // then runs the field reader of the same kind on that value. The plain reader returns ok=false
    // and leaves the default when it cannot read the value. It returns true with the default when
    // it reads the value but will not take it, as with 3.5 for an int.
    void readers_data()
    {
        QTest::addColumn<QString>("reader");
        QTest::addColumn<QByteArray>("json"); // the value, inside an array
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("result");
        // What the field reader of the same kind tells of it: nothing, "unreadable" (the default
        // stands in) or "replaced" (read, but not taken as written).
        QTest::addColumn<QString>("told");
        // readInt
        QTest::newRow("int number") << "int" << QByteArray("-5") << true << qint64(-5) << "";
        // The fraction is readable but not whole, so the reader reports success yet stores the
        // default 77, and the field reader records "replaced".
        QTest::newRow("int fraction gives the default") << "int" << QByteArray("3.5") << true << qint64(77) << "replaced";
        QTest::newRow("int decimal text") << "int" << QByteArray("\"300\"") << true << qint64(300) << "";
        // Text beyond the int range wraps instead of being refused: 4294967295 is 0xFFFFFFFF,
        // which stored in an int is -1, and the field reader records "replaced".
        QTest::newRow("int big decimal text") << "int" << QByteArray("\"4294967295\"") << true << qint64(-1) << "replaced";
        QTest::newRow("int hex text") << "int" << QByteArray("\"0x10\"") << true << qint64(16) << "";
        // Bare hex digits are accepted, "ff" gives 255, while "300" is read as decimal 300 in the
        // row above.
        QTest::newRow("int bare hex text") << "int" << QByteArray("\"ff\"") << true << qint64(255) << "";
        QTest::newRow("int negative text") << "int" << QByteArray("\"-5\"") << false << qint64(77) << "unreadable";
        // Nine hex digits exceed the eight that fit in 32 bits, so the text is unreadable and the
        // default stays.
        QTest::newRow("int nine hex digits") << "int" << QByteArray("\"0x123456789\"") << false << qint64(77) << "unreadable";
        QTest::newRow("int huge number") << "int" << QByteArray("1e300") << false << qint64(77) << "unreadable";
        QTest::newRow("int below range") << "int" << QByteArray("-2147483649") << false << qint64(77) << "unreadable";
        // Numbers, like text, wrap from the unsigned upper half: 4294967295 becomes -1 and counts
        // as replaced.
        QTest::newRow("int upper half") << "int" << QByteArray("4294967295") << true << qint64(-1) << "replaced";
        QTest::newRow("int bool") << "int" << QByteArray("true") << false << qint64(77) << "unreadable";
        // readUInt16
        QTest::newRow("u16 70000") << "u16" << QByteArray("70000") << true << qint64(4464) << "replaced";
        QTest::newRow("u16 0x1F") << "u16" << QByteArray("\"0x1F\"") << true << qint64(31) << "";
        QTest::newRow("u16 five hex digits") << "u16" << QByteArray("\"0x12345\"") << false << qint64(77) << "unreadable";
        // Only a lowercase "0x" counts as a hex prefix; "0X1f" is unreadable.
        QTest::newRow("u16 upper X is no prefix") << "u16" << QByteArray("\"0X1f\"") << false << qint64(77) << "unreadable";
        // readUInt8
        QTest::newRow("u8 0xff") << "u8" << QByteArray("\"0xff\"") << true << qint64(255) << "";
        // Three hex digits do not fit in eight bits, so the text is refused, but the number 300
        // below wraps to 300 - 256 = 44.
        QTest::newRow("u8 1ff") << "u8" << QByteArray("\"1ff\"") << false << qint64(77) << "unreadable";
        QTest::newRow("u8 300") << "u8" << QByteArray("300") << true << qint64(44) << "replaced";
        // readNumber
        QTest::newRow("number") << "number" << QByteArray("12") << true << qint64(12) << "";
        QTest::newRow("number fraction") << "number" << QByteArray("12.5") << true << qint64(77) << "replaced";
        // readNumber takes JSON numbers only, so the text "12" is unreadable even though it holds
        // digits.
        QTest::newRow("number text") << "number" << QByteArray("\"12\"") << false << qint64(77) << "unreadable";
        QTest::newRow("number huge") << "number" << QByteArray("-1e20") << false << qint64(77) << "unreadable";
        // readBool
        QTest::newRow("bool true") << "bool" << QByteArray("true") << true << qint64(1) << "";
        // Any nonzero whole number reads as true, and zero as false.
        QTest::newRow("bool number") << "bool" << QByteArray("2") << true << qint64(1) << "";
        QTest::newRow("bool zero") << "bool" << QByteArray("0") << true << qint64(0) << "";
        // A fraction is read but not taken: the bool gets the default false and the field reader
        // records "replaced".
        QTest::newRow("bool fraction gives the default") << "bool" << QByteArray("0.5") << true << qint64(0) << "replaced";
        QTest::newRow("bool text") << "bool" << QByteArray("\"true\"") << false << qint64(0) << "unreadable";
    }

    void readers()
    {
        QFETCH(QString, reader);
        QFETCH(QByteArray, json);
        QFETCH(bool, ok);
        QFETCH(qint64, result);
        QFETCH(QString, told);
        // The value sits inside an array because a QJsonDocument holds only an array or an object
        // at its top.
        const QJsonValue value = QJsonDocument::fromJson("[" + json + "]").array().at(0);
        qint64 got = 0;
        bool read = false;
        if (reader == QLatin1String("int")) {
            int v = 0;
            read = jsonvalue::readInt(value, v, 77);
            got = v;
        } else if (reader == QLatin1String("u16")) {
            quint16 v = 0;
            read = jsonvalue::readUInt16(value, v, 77);
            got = v;
        } else if (reader == QLatin1String("u8")) {
            quint8 v = 0;
            read = jsonvalue::readUInt8(value, v, 77);
            got = v;
        } else if (reader == QLatin1String("number")) {
            int v = 0;
            read = jsonvalue::readNumber(value, v, 77);
            got = v;
        } else {
            // v starts true so that a reader which stores nothing would be caught; rows expect
            // either the read value or the default false.
            bool v = true;
            read = jsonvalue::readBool(value, v, false);
            got = v;
        }
        QCOMPARE(read, ok);
        QCOMPARE(got, result);

        // The field reader takes the same value and tells what it does not take as written.
        QStringList recorded;
        // The callback collects one word per value the field reader does not take as written. A
        // row expects either no entry or exactly one.
        jsonvalue::Fields fields(QJsonObject{{"key", value}}, [&recorded](jsonvalue::NotTaken &&entry) {
            recorded << (entry.what == jsonvalue::NotTaken::Unreadable ? "unreadable" : "replaced");
        });
        if (reader == QLatin1String("int"))
            got = fields.integer("key", 77);
        else if (reader == QLatin1String("u16"))
            got = fields.uint16("key", 77);
        else if (reader == QLatin1String("u8"))
            got = fields.uint8("key", 77);
        else if (reader == QLatin1String("number"))
            got = fields.wholeNumber("key", 77);
        else
            got = fields.boolean("key", false);
        QCOMPARE(got, result);
        // An empty "told" column means the field reader must record nothing.
        QCOMPARE(recorded, told.isEmpty() ? QStringList() : QStringList{told});
    }

    // The keys an element carries decide its class: "cmd" makes a command tag, "device" a hard
    // device, neither "type" nor "device" a plain folder, and "type" without "cmd" an ordinary
    // tag.
    void elementKinds()
    {
        Built b(R"([
            {"name": "C", "type": "uint32", "cmd": 18, "address": 0},
            {"name": "D", "device": "KindType", "type": "uint16"},
            {"name": "F"},
            {"name": "T", "type": "bit", "address": 1}
        ])");
        QVERIFY(b.ok);
        QVERIFY(qobject_cast<CmdTag *>(b.at(0)));
        QCOMPARE(static_cast<CmdTag *>(b.at(0))->command(), 18);
        HardDevice *device = qobject_cast<HardDevice *>(b.at(1));
        QVERIFY(device);
        QCOMPARE(device->typeName(), QStringLiteral("KindType"));
        QVERIFY(!b.at(2)->isTag() && !b.at(2)->isDevice());
        QVERIFY(b.tag(3) && !b.tag(3)->isCommand());
    }

    // Resetting the counter makes default ids start at 65536 for this test, whatever ran before.
    void tagKeys()
    {
        Tag::resetDefaultIdCounter();
        Built b(R"([
            {"name": "A", "type": "uint16", "address": "0x1F"},
            {"name": "B", "type": "uint16", "address": "ff", "id": "0x10"},
            {"name": "C", "type": "uint16", "address": "300", "id": -5},
            {"name": "D", "type": "uint16", "address": 70000, "id": "-5", "readonly": 1,
             "min": 1.5, "max": "9", "history": 1, "iec-address": [5, "0x10", "xyz", 0]}
        ])");
        QVERIFY(b.ok);
        QCOMPARE(b.tag(0)->address(), quint16(31));
        // A has no "id", so it takes the first default, 65536.
        QCOMPARE(b.tag(0)->id(), 65536);
        QCOMPARE(b.tag(1)->address(), quint16(255));
        QCOMPARE(b.tag(1)->id(), 16);
        // The text "300" is decimal, giving address 300; the number -5 is a valid int id and is
        // kept.
        QCOMPARE(b.tag(2)->address(), quint16(300));
        QCOMPARE(b.tag(2)->id(), -5);
        // The address 70000 wraps to 4464 as in the u16 reader row, and the text "-5" is
        // unreadable, so D falls back to a default id.
        QCOMPARE(b.tag(3)->address(), quint16(4464));
        QCOMPARE(b.tag(3)->id(), 65539); // the counter advanced for every tag
        QVERIFY(b.tag(3)->isReadonly());
        // min 1.5 is a whole-number-free float and is kept; max "9" is text, which the number
        // field refuses, leaving 0.0.
        QCOMPARE(b.tag(3)->minimum(), 1.5);
        QCOMPARE(b.tag(3)->maximum(), 0.0);
        QVERIFY(!b.tag(3)->hasHistory()); // only a JSON boolean counts
        // Each iec-address entry is read as an int: "0x10" becomes 16 and the unreadable "xyz" is
        // dropped, so four entries give three addresses.
        QCOMPARE(b.tag(3)->iecAddresses(), (QList<int>{5, 16, 0}));
        // The test expects the tag whose values were replaced or unreadable to end disabled with
        // quality 32.
        QVERIFY(!b.tag(3)->isEnabled());
        QCOMPARE(b.tag(3)->quality(), quint16(32));
    }

    // Default ids come from a counter that advances once per tag, so three tags read 65536, 65537
    // and 65538.
    void defaultIdsAndTheirWriting()
    {
        Tag::resetDefaultIdCounter();
        Built b(R"([{"name": "A", "type": "uint16", "address": 1},
                    {"name": "B", "type": "uint16", "address": 2},
                    {"name": "C", "type": "uint16", "address": 3}])");
        QCOMPARE(b.tag(0)->id(), 65536);
        QCOMPARE(b.tag(1)->id(), 65537);
        QCOMPARE(b.tag(2)->id(), 65538);
        // The test expects the first default id to be left out of the written form, while the
        // second one is written out as a number.
        QVERIFY(!b.tag(0)->toJson().contains(QLatin1String("id")));
        QCOMPARE(b.tag(1)->toJson().value(QLatin1String("id")).toInt(), 65537);
    }

    // Each row lists the reports emitted before the final one for Top, which refusals appends
    // itself. Reports run from the innermost failing element outward, one "parse elements" line
    // per enclosing level.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("elements");
        QTest::addColumn<QStringList>("reports");
        QTest::newRow("name not text") << QByteArray(R"([{"name": 5}])")
                                       << QStringList{report("node", "Top/", "Invalid 'name'")};
        // An entry that is not an object has no readable name, so it is reported like a name that
        // is not text.
        QTest::newRow("entry not an object") << QByteArray(R"([7])") << QStringList{report("node", "Top/", "Invalid 'name'")};
        QTest::newRow("no address") << QByteArray(R"([{"name": "T", "type": "uint16"}])")
                                    << QStringList{report("tag", "Top/T", "Invalid 'address'")};
        // Five hex digits do not fit in sixteen bits, so the address is refused rather than
        // wrapped.
        QTest::newRow("address too long") << QByteArray(R"([{"name": "T", "type": "uint16", "address": "0x12345"}])")
                                          << QStringList{report("tag", "Top/T", "Invalid 'address'")};
        // Type names are matched exactly; "Uint16" differs in case from "uint16" and is refused.
        QTest::newRow("type unknown") << QByteArray(R"([{"name": "T", "type": "Uint16", "address": 1}])")
                                      << QStringList{report("tag", "Top/T", "Invalid 'type'")};
        QTest::newRow("negative count") << QByteArray(R"([{"name": "F", "count": -1}])")
                                        << QStringList{report("node", "Top/F", "Invalid 'count'")};
        // A count that does not fit, or is negative, refuses the whole folder instead of falling
        // back as an unreadable count does in countedCopies.
        QTest::newRow("huge count") << QByteArray(R"([{"name": "F", "count": "0xFFFFFFF"}])")
                                    << QStringList{report("node", "Top/F", "Invalid 'count'")};
        QTest::newRow("cascade") << QByteArray(R"([{"name": "F", "elements": [{"name": "G", "elements": [
                                        {"name": "T", "type": "x", "address": 1}]}]}])")
                                 << QStringList{report("tag", "Top/F/G/T", "Invalid 'type'"),
                                                report("node", "Top/F/G", "parse elements"),
                                                report("node", "Top/F", "parse elements")};
        // A device's elements are parsed before the device is attached to Top, so its paths start
        // at "D", not "Top/D".
        QTest::newRow("device has no parent yet")
            << QByteArray(R"([{"name": "D", "device": "X", "elements": [{"name": "T", "type": "uint16"}]}])")
            << QStringList{report("tag", "D/T", "Invalid 'address'"), report("device", "D", "parse elements")};
    }

    void refusals()
    {
        QFETCH(QByteArray, elements);
        QFETCH(QStringList, reports);
        MessageCapture capture;
        Built b(elements);
        QVERIFY(!b.ok);
        // Every refusal ends with the report from Top itself, since Built parses into that folder.
        reports.append(report("node", "Top", "parse elements"));
        QCOMPARE(capture.messages(), reports);
        // When the only element is refused, the folder is left with no children.
        QCOMPARE(b.folder.childCount(), 0);
    }

    void refusalKeepsEarlierSiblings()
    {
        MessageCapture capture;
        // C's type is a number, not text, so C is refused: A and B stay, and D after it is never
        // built.
        Built b(R"([{"name": "A"}, {"name": "B"}, {"name": "C", "type": 1, "address": 1}, {"name": "D"}])");
        QVERIFY(!b.ok);
        QCOMPARE(b.names(), (QStringList{"A", "B"}));
    }

    void devicesBeforeTheRefusedOneStay()
    {
        TestEnvironment env;
        MessageCapture capture;
        // Clears any first error left by earlier tests so the two reads at the end see only this
        // parse.
        Node::takeFirstError();
        Node root;
        const QJsonObject object = parse(R"({"name": "", "elements": [
            {"name": "D1", "device": "T"}, {"name": "D2", "device": "T"},
            {"name": "D3", "device": "T", "elements": [{"name": "F", "elements": [
                {"name": "Bad", "type": "float", "address": 1}]}]},
            {"name": "D4", "device": "T"}]})");
        QVERIFY(!root.fromJson(object, nullptr));
        // D1 and D2 are kept; D3 fails and D4 after it is not added.
        QCOMPARE(root.childCount(), 2);
        QCOMPARE(capture.messages(), (QStringList{report("tag", "D3/F/Bad", "Invalid 'type'"),
                                                  report("node", "D3/F", "parse elements"),
                                                  report("device", "D3", "parse elements"),
                                                  report("node", "", "parse elements")}));
        // The first error keeps only the innermost message as "kind path: error", and taking it
        // empties the slot, so a second take gives an empty string.
        QCOMPARE(Node::takeFirstError(), QStringLiteral("tag D3/F/Bad: Invalid 'type'"));
        QCOMPARE(Node::takeFirstError(), QString());
    }

    // A count makes that many copies named with an index suffix. The index starts at
    // "first-index", which defaults to 1. A count of zero, or a count that is fractional or
    // unreadable, leaves one element with its plain name.
    void countedCopies_data()
    {
        QTest::addColumn<QByteArray>("elements");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("count 3 from 0") << QByteArray(R"([{"name": "Slot", "count": 3, "first-index": 0}])")
                                        << QStringList{"Slot0", "Slot1", "Slot2"};
        QTest::newRow("count 1") << QByteArray(R"([{"name": "Slot", "count": 1}])") << QStringList{"Slot1"};
        QTest::newRow("count 0") << QByteArray(R"([{"name": "Slot", "count": 0}])") << QStringList{"Slot"};
        QTest::newRow("fractional count") << QByteArray(R"([{"name": "Slot", "count": 2.5}])") << QStringList{"Slot"};
        QTest::newRow("unreadable count") << QByteArray(R"([{"name": "Slot", "count": 1e300}])") << QStringList{"Slot"};
        // Both keys accept text: count "2" gives two copies and first-index "0x10" starts them at
        // 16.
        QTest::newRow("text count") << QByteArray(R"([{"name": "Slot", "count": "2", "first-index": "0x10"}])")
                                    << QStringList{"Slot16", "Slot17"};
    }

    void countedCopies()
    {
        QFETCH(QByteArray, elements);
        QFETCH(QStringList, names);
        Built b(elements);
        QVERIFY(b.ok);
        QCOMPARE(b.names(), names);
    }

    // Counted tags step their numbers per copy. R's addresses run 10, 12, 14, its ids 100, 101,
    // 102 and its iec addresses 50, 51, 52. Only the first copy keeps the group.
    void countedTagsAndFolders()
    {
        UserDevice *device = makeDevice(QStringLiteral("Dev"));
        QVERIFY(device->parseElements(QJsonDocument::fromJson(R"([
            {"name": "R", "type": "uint32", "address": 10, "id": 100, "group": "g", "count": 3, "iec-address": [50]},
            {"name": "Box", "count": 2, "elements": [{"name": "T", "type": "bit", "address": 7, "id": 9}]}
        ])").array()));
        // Three copies of R followed by Box1 and Box2 make five children.
        QCOMPARE(device->childCount(), 5);
        const Tag *r1 = static_cast<Tag *>(device->childAt(0));
        const Tag *r3 = static_cast<Tag *>(device->childAt(2));
        QCOMPARE(r1->name(), QStringLiteral("R1"));
        QCOMPARE(r1->group(), 0);
        QCOMPARE(r3->name(), QStringLiteral("R3"));
        QCOMPARE(r3->group(), -1);
        QCOMPARE(r3->address(), quint16(14));
        QCOMPARE(r3->id(), 102);
        QCOMPARE(r3->iecAddresses(), QList<int>{52});
        const Node *box2 = device->childAt(4);
        QCOMPARE(box2->name(), QStringLiteral("Box2"));
        const Tag *inner = static_cast<Tag *>(box2->childAt(0));
        QCOMPARE(inner->name(), QStringLiteral("T"));
        // Tags inside a counted folder are not shifted: Box2's T keeps address 7 and id 9 and
        // belongs to Box2.
        QCOMPARE(inner->address(), quint16(7));
        QCOMPARE(inner->id(), 9);
        QCOMPARE(inner->parentNode(), box2);
        delete device;
    }

    // The limit bounds the total number of elements one parse may create, nested copies multiplied
    // out.
    void multiplicationIsBounded()
    {
        const qint64 oldLimit = Node::elementLimit();
        Node::setElementLimit(10000);
        MessageCapture capture;
        // 200 folders of 200 tags: 40,200 elements, beyond the limit.
        Built big(R"([{"name": "F", "count": 200, "elements": [{"name": "T", "type": "bit", "address": 0, "count": 200}]}])");
        QVERIFY(!big.ok);
        QCOMPARE(capture.messages().first(), report("node", "Top/F", "Invalid 'count'"));
        // Many siblings each within the limit still add up.
        QByteArray many = "[";
        // Thirty sibling folders of 500 copies each would make 15,000 elements; the first twenty
        // reach 10,000 and the next one is refused.
        for (int i = 0; i < 30; ++i)
            many += QByteArray(i ? "," : "") + R"({"name": "S", "count": 500})";
        many += "]";
        Built siblings(many);
        QVERIFY(!siblings.ok);
        QCOMPARE(siblings.folder.childCount(), 20 * 500);
        // Within the limit: built.
        Built fine(R"([{"name": "F", "count": 50, "elements": [{"name": "T", "type": "bit", "address": 0, "count": 50}]}])");
        QVERIFY(fine.ok);
        QCOMPARE(fine.folder.childCount(), 50);
        QCOMPARE(fine.folder.tagCount(), 2500);
        // Restores the limit saved at the start so later tests see the original value.
        Node::setElementLimit(oldLimit);
    }

    void nestingIsBounded()
    {
        MessageCapture capture;
        // Builds depth levels of one folder each, the innermost with an empty elements array.
        auto nested = [](int depth) {
            QByteArray json;
            for (int i = 0; i < depth; ++i)
                json += R"([{"name": "N", "elements": )";
            json += "[]";
            for (int i = 0; i < depth; ++i)
                json += "}]";
            return json;
        };
        // Exactly maxDepth levels parse; one more level is refused with the nesting message.
        Built ok(nested(Node::maxDepth));
        QVERIFY(ok.ok);
        Built deep(nested(Node::maxDepth + 1));
        QVERIFY(!deep.ok);
        QVERIFY(capture.messages().join('\n').contains(QStringLiteral("Too deep nesting of 'elements'")));
    }

    void hiddenIsInherited()
    {
        // The parent's hidden true wins over the child's own hidden false.
        Built b(R"([{"name": "F", "hidden": true, "elements": [{"name": "T", "type": "bit", "address": 0, "hidden": false}]}])");
        QVERIFY(b.ok);
        QVERIFY(b.at(0)->childAt(0)->isHidden());
    }

    // A tag without "group" takes its parent folder's group. Group names are indexed in order of
    // first appearance, so "a" is 0 and "b" is 1.
    void groupIsInheritedFromTheParent()
    {
        UserDevice *device = makeDevice(QStringLiteral("Dev"));
        QVERIFY(device->parseElements(QJsonDocument::fromJson(R"([
            {"name": "F", "group": "a", "elements": [{"name": "T", "type": "bit", "address": 0},
                                                    {"name": "U", "type": "bit", "address": 1, "group": "b"}]}])").array()));
        QCOMPARE(device->groupNames(), (QStringList{"a", "b"}));
        QCOMPARE(device->childAt(0)->childAt(0)->group(), 0);
        QCOMPARE(device->childAt(0)->childAt(1)->group(), 1);
        delete device;
    }

    void deviceKeysAndDefaults()
    {
        // A device given only a name and a type keeps its defaults, and the written form shows
        // them.
        Built b(R"([{"name": "D", "device": "DefType"}])");
        QVERIFY(b.ok);
        HardDevice *device = qobject_cast<HardDevice *>(b.at(0));
        QCOMPARE(device->timeout(), 1000);
        QCOMPARE(device->errorCount(), 1);
        QCOMPARE(device->networkAddress(), 1);
        QCOMPARE(device->protocol(), 0);
        QVERIFY(device->testById());
        QVERIFY(device->modbusTcpAddressEnable());
        QVERIFY(!device->notConnectTag());
        QVERIFY(!device->hasIecSettings());
        const QJsonObject written = device->toJson();
        QCOMPARE(written.value(QLatin1String("device")).toString(), QStringLiteral("DefType"));
        QCOMPARE(written.value(QLatin1String("protocol")).toString(), QStringLiteral("Modbus RTU"));
        QCOMPARE(written.value(QLatin1String("version")).toString(), QString());
        QVERIFY(!written.contains(QLatin1String("client-port")));
        QVERIFY(!written.contains(QLatin1String("iec-60870-5-101_4")));
        // The default synchronisation point is written as local midnight of 1970-01-01, so the
        // expected value depends on the test machine's time zone.
        const qint64 epochLocal = QDateTime(QDate(1970, 1, 1), QTime(0, 0)).toMSecsSinceEpoch();
        QCOMPARE(written.value(QLatin1String("clock-synch-point")).toVariant().toLongLong(), epochLocal);
    }

    void unreadableDeviceNumbersGiveDefaults()
    {
        // Each number here is unreadable, fractional, text or out of range, and the device keeps
        // its default for each. The protocol text is matched case-sensitively, so "modbus rtu"
        // names no protocol.
        Built b(R"([{"name": "D", "device": "T", "timeout": 1e300, "error-count": 2.5, "network-address": "7",
                     "not-connect-delay-tag": 1e300, "clock-synch-point": -1e300, "client-port": 70000,
                     "protocol": "modbus rtu"}])");
        QVERIFY(b.ok);
        HardDevice *device = qobject_cast<HardDevice *>(b.at(0));
        QCOMPARE(device->timeout(), 1000);
        QCOMPARE(device->errorCount(), 1);
        QCOMPARE(device->networkAddress(), 1);
        QCOMPARE(device->notConnectDelay(), 0);
        QCOMPARE(device->lastClockSynchronisation().toMSecsSinceEpoch(), qint64(0));
        // The client port 70000 ends as 0 on the device, not wrapped as readUInt16 would wrap it.
        QCOMPARE(device->clientPort(), quint16(0));
        QCOMPARE(device->protocol(), -1);
        // The text that names no protocol is written back as it was read.
        QCOMPARE(device->toJson().value(QLatin1String("protocol")).toString(), QStringLiteral("modbus rtu"));
    }

    // An unknown protocol text is the operator's setting: copies keep it, the JSON form writes it
    // back; only a text there is to keep replaces "Uncknown", and a protocol set later replaces it.
    void unknownProtocolTextIsKept_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("written");
        // Texts that name no protocol give kind -1 and are written back unchanged, while a known
        // text maps to its kind.
        QTest::newRow("flipped byte") << "\"IDC 60870-5-104\"" << -1 << "IDC 60870-5-104";
        QTest::newRow("known") << "\"IEC 60870-5-104\"" << 3 << "IEC 60870-5-104";
        // An empty text or a number has nothing to keep, so the placeholder name is written
        // instead.
        QTest::newRow("empty text") << "\"\"" << -1 << "Uncknown";
        QTest::newRow("a number") << "3" << -1 << "Uncknown";
    }

    void unknownProtocolTextIsKept()
    {
        QFETCH(QString, protocol);
        QFETCH(int, kind);
        QFETCH(QString, written);
        Built b(R"([{"name": "D", "device": "T", "connection": "tcp://127.0.0.1:2404", "count": 2, "protocol": )"
                + protocol.toUtf8() + "}]");
        QVERIFY(b.ok);
        // Both counted copies carry the protocol kind and the kept text.
        for (int i = 0; i < 2; ++i) {
            HardDevice *device = qobject_cast<HardDevice *>(b.at(i));
            QCOMPARE(device->protocol(), kind);
            QCOMPARE(device->toJson().value(QLatin1String("protocol")).toString(), written);
        }
        HardDevice *device = qobject_cast<HardDevice *>(b.at(0));
        device->setProtocol(KindModbusTcp);
        QCOMPARE(device->toJson().value(QLatin1String("protocol")).toString(), QStringLiteral("Modbus TCP"));
        // After setProtocol has replaced the kept text, setting -1 writes the placeholder, not the
        // earlier text.
        device->setProtocol(-1);
        QCOMPARE(device->toJson().value(QLatin1String("protocol")).toString(), QStringLiteral("Uncknown"));
    }

    // fromJson resets the not-connect tag from the object, so a missing key turns it off even
    // after setUseNotConnectTag(true).
    void missingNotConnectKeyDropsTheTag()
    {
        UserDevice *device = makeDevice(QStringLiteral("Dev"));
        device->setUseNotConnectTag(true);
        QVERIFY(device->fromJson(parse(R"({"name": "Dev"})"), nullptr));
        QVERIFY(!device->notConnectTag());
        QVERIFY(device->fromJson(parse(R"({"name": "Dev", "use-not-connect-tag": true})"), nullptr));
        QVERIFY(device->notConnectTag());
        // Turning the key on adds the not-connect tag as the device's one tag.
        QCOMPARE(device->tagCount(), 1);
        delete device;
    }

    void countedDevices()
    {
        // The counted device carries the full set of settings, so each one can be checked on the
        // copy.
        Built b(R"([{"name": "Dev", "device": "CopyType", "count": 2, "use-not-connect-tag": true,
                     "connection": "COM3", "timeout": 250, "protocol": "IEC 60870-5-101",
                     "iec-60870-5-101_4": {"group": 4},
                     "elements": [{"name": "T", "type": "bit", "address": 0, "group": "g"}]}])");
        QVERIFY(b.ok);
        QCOMPARE(b.names(), (QStringList{"Dev1", "Dev2"}));
        UserDevice *first = qobject_cast<UserDevice *>(b.at(0));
        UserDevice *copy = qobject_cast<UserDevice *>(b.at(1));
        QVERIFY(first && copy);
        QCOMPARE(copy->userType(), first->userType());
        QVERIFY(copy->notConnectTag());
        QCOMPARE(copy->connectionText(), QStringLiteral("COM3"));
        QCOMPARE(copy->timeout(), 250);
        // The text "IEC 60870-5-101" maps to protocol kind 2.
        QCOMPARE(copy->protocol(), 2);
        QCOMPARE(copy->iecSettingsObject(), first->iecSettingsObject());
        // The copy shares the first device's settings, but the test expects it to have no group
        // names, so its tag's group is -1.
        QVERIFY(copy->groupNames().isEmpty());
        QCOMPARE(copy->childAt(0)->group(), -1);
        // Copies are added to the folder that holds the original.
        QCOMPARE(copy->parentNode(), &b.folder);
    }

    void commandKey()
    {
        // A fractional cmd is refused as a command number, leaving -1, which is also what gets
        // written back.
        Built b(R"([{"name": "C", "type": "uint32", "address": 0, "cmd": 2.5}])");
        QVERIFY(b.ok);
        QCOMPARE(static_cast<CmdTag *>(b.at(0))->command(), -1);
        QCOMPARE(b.tag(0)->quality(), quint16(192));
        QCOMPARE(b.tag(0)->toJson().value(QLatin1String("cmd")).toInt(), -1);
    }

    // Each row is parsed, then written both by Node's own indented writer and by Qt's writer from
    // the same object tree, and the two outputs must be identical.
    void textWriterMatchesQtsWriter_data()
    {
        QTest::addColumn<QByteArray>("elements");
        // Built in code: texts with every kind of character the writer must escape.
        QJsonObject first{{"name", QStringLiteral("Quote \" back \\ slash")},
                          {"description", QString::fromUtf8("tab\t nl\n \x01 \x7f \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80")}};
        QJsonObject second{{"name", "</script>"}, {"group", "g/h"}};
        // A lone high surrogate is not valid UTF-16 on its own, and both writers must treat it the
        // same way.
        QJsonObject third{{"name", QString(QChar(0xD800))}}; // a lone surrogate
        QTest::newRow("texts") << QJsonDocument(QJsonArray{first, second, third}).toJson();
        QTest::newRow("numbers") << QByteArray(R"([{"name": "T", "type": "float64", "address": 1, "min": 0.1, "max": 1e21},
                                                    {"name": "U", "type": "float64", "address": 2, "min": -1e-7, "max": 123456789.125},
                                                    {"name": "V", "type": "float64", "address": 3, "min": 9007199254740993, "max": -5},
                                                    {"name": "W", "type": "uint16", "address": 4, "id": -2147483648, "iec-address": [1, 2, 3]}])");
        // Integers beyond 2^53, which Qt's writer passes through a double.
        QTest::newRow("large integers") << QByteArray(R"([{"name": "D", "device": "T", "clock-synch-point": 170000000000000123},
            {"name": "E", "device": "T", "clock-synch-point": -9007199254740993},
            {"name": "F", "device": "T", "clock-synch-point": 9007199254740992}])");
        QTest::newRow("device objects") << QByteArray(R"([{"name": "D", "device": "Ü-type", "iec-60870-5-101_4": {}},
            {"name": "E", "device": "T", "client-port": 5, "iec-60870-5-101_4": {"a": [], "b": [1, {"c": [true, null, "x"]}], "d": {}}}])");
    }

    void textWriterMatchesQtsWriter()
    {
        QFETCH(QByteArray, elements);
        Node root;
        QVERIFY(root.parseElements(QJsonDocument::fromJson(elements).array()));
        QVERIFY(root.childCount() > 0);
        // Compared as strings so a failure prints readable text in the test log.
        QCOMPARE(QString::fromUtf8(root.toIndentedJson()),
                 QString::fromUtf8(QJsonDocument(root.toJson()).toJson(QJsonDocument::Indented)));
    }

    // Reads the data file, rebuilds the tree, and expects the writer to reproduce the file byte
    // for byte.
    void fixtureRoundTripIsExact()
    {
        TestEnvironment env;
        const QString path = QFINDTESTDATA("data/devices.json");
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray original = file.readAll();
        Node root;
        QVERIFY(root.fromJson(QJsonDocument::fromJson(original).object(), nullptr));
        QCOMPARE(root.childCount(), 2);
        HardDevice *pumps = qobject_cast<HardDevice *>(root.childAt(0));
        QVERIFY(pumps->notConnectTag());
        QCOMPARE(pumps->groupNames(), (QStringList{"fast", "slow"}));
        QVERIFY(root.find(QStringLiteral("Pump station/Service/Secret"))->isHidden());
        const QByteArray written = root.toIndentedJson();
        // The own writer must first agree with Qt's writer; only then is the output compared with
        // the file.
        QCOMPARE(QJsonDocument(root.toJson()).toJson(QJsonDocument::Indented), written);
        // On a mismatch, reports the first line that differs, numbered from 1. When every shared
        // line matches, the two texts differ only in length.
        if (written != original) {
            const QList<QByteArray> a = written.split('\n'), b = original.split('\n');
            for (int i = 0; i < qMin(a.size(), b.size()); ++i) {
                if (a[i] != b[i])
                    QFAIL(qPrintable(QStringLiteral("line %1: written <%2> expected <%3>").arg(i + 1).arg(QString::fromUtf8(a[i]), QString::fromUtf8(b[i]))));
            }
            QFAIL("lengths differ");
        }
    }
};

// Runs the test class without a GUI application object.
QTEST_GUILESS_MAIN(TestJsonForm)
#include "tst_jsonform.moc"
