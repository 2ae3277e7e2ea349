/*
 * Qt Test cases for the model's Node tree. Each case builds devices, folders and tags through the
 * modeltest helpers, then checks paths, lookups, tag listing and counting, index suffixes,
 * cloning, IEC pruning, deletion and enable propagation. initTestCase links the layers once before
 * any case runs, so the item-id case can publish tags to the OPC driver's service. Several cases
 * heap-allocate a device and delete it at the end, while others build under stack Nodes. The
 * item-id case changes a global setting and restores it before it returns.
 */
#include "app/wiring.h"
#include "core/settings.h"
#include "model/cmdtag.h"
#include "model/harddevice.h"
#include "model/tag.h"
#include "modeltestsupport.h"
#include "opc/driver.h"
#include "testcase.h"
#include "testsupport.h"

#include <QtTest>

using namespace modeltest;

class TestNode : public TestCase
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The base class setup runs before the layers are linked.
        TestCase::initTestCase();
        // The layers linked as the program links them: the OPC driver publishes the tags.
        connectLayers();
    }

    void emptyRootAnswersNothing()
    {
        // A default Node with no children answers every query with empty, zero or false, including
        // isReadDue at time 0 and resetRequests.
        Node root;
        QVERIFY(root.tags().isEmpty());
        QCOMPARE(root.tagCount(), 0);
        QVERIFY(!root.isActive());
        QVERIFY(!root.isReadDue(0));
        QVERIFY(!root.resetRequests());
    }

    void paths()
    {
        Node root;
        // Appending the device to a root gives it a parent, so its path and every path under it
        // start with a slash.
        UserDevice *device = makeDevice(QStringLiteral("Dev"));
        root.appendChild(device);
        Node *folder = addFolder(device, QStringLiteral("F"));
        Tag *tag = addTag(folder, QStringLiteral("T"), QStringLiteral("uint16"));
        QCOMPARE(device->path(), QStringLiteral("/Dev"));
        QCOMPARE(tag->path(), QStringLiteral("/Dev/F/T"));
        // A node with no parent yields only its name, with no leading slash.
        Node loose;
        loose.setName(QStringLiteral("Alone"));
        QCOMPARE(loose.path(), QStringLiteral("Alone"));
        // device() resolves to the device two levels above the tag, and firstTag reaches the tag
        // through the folder.
        QCOMPARE(tag->device(), device);
        QCOMPARE(device->firstTag(), tag);
    }

    void find_data()
    {
        // Each row looks up a path from a device that holds folders A/B and names the node
        // expected, or empty when find returns null. A leading slash or a run of slashes is
        // skipped and a trailing slash is ignored.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("relative") << "A/B" << "B";
        QTest::newRow("leading slash") << "/A/B" << "B";
        QTest::newRow("trailing slash") << "A/" << "A";
        QTest::newRow("missing child") << "A/X" << "";
        QTest::newRow("plain child") << "A" << "A";
        // A run of 100000 separators before "A/B" still resolves to B.
        QTest::newRow("run of slashes") << QString(100000, QLatin1Char('/')) + "A/B" << "B";
        // An empty path finds nothing rather than the device itself.
        QTest::newRow("empty") << "" << "";
    }

    void find()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        UserDevice *device = makeDevice(QStringLiteral("Dev"));
        Node *a = addFolder(device, QStringLiteral("A"));
        addFolder(a, QStringLiteral("B"));
        Node *found = device->find(path);
        // A null result maps to an empty QString, so a missing node compares equal to the "" rows.
        QCOMPARE(found ? found->name() : QString(), expected);
        delete device;
    }

    void disabledAndHiddenTagsAreCountedButNotListed()
    {
        UserDevice *device = makeDevice(QStringLiteral("Dev"));
        Tag *shown = addTag(device, QStringLiteral("Shown"), QStringLiteral("uint16"));
        Tag *disabled = addTag(device, QStringLiteral("Disabled"), QStringLiteral("uint16"));
        disabled->setEnabled(false);
        Tag *hidden = addTag(device, QStringLiteral("Hidden"), QStringLiteral("uint16"));
        hidden->setHidden(true);
        // tags() lists only the tag that is both enabled and not hidden, while tagCount counts all
        // three.
        QCOMPARE(device->tags(), QList<Tag *>{shown});
        QCOMPARE(device->tagCount(), 3);
        delete device;
    }

    void setIndexAppendsToNameOnly()
    {
        Node pump;
        pump.setName(QStringLiteral("Pump"));
        Node *child = addFolder(&pump, QStringLiteral("Inner"));
        // The suffix is the sum of the two arguments, 2 + 1 = 3, appended to this node's name
        // only; the child keeps its own name.
        pump.setIndex(2, 1);
        QCOMPARE(pump.name(), QStringLiteral("Pump3"));
        QCOMPARE(pump.displayName(), QStringLiteral("Pump3"));
        QCOMPARE(child->name(), QStringLiteral("Inner"));
        // Numbers from the file may sit at the int limits; the suffix is computed without overflow.
        Node edge;
        edge.setName(QStringLiteral("E"));
        // 2 + 2147483647 = 2147483649 is larger than any int, so the expected name holds only if
        // the sum is taken in a wider type.
        edge.setIndex(2, std::numeric_limits<int>::max());
        QCOMPARE(edge.name(), QStringLiteral("E2147483649"));
    }

    void cloneDropsGroupIndex()
    {
        Node root;
        Node *folder = addFolder(&root, QStringLiteral("F"));
        folder->setGroup(2);
        folder->setDescription(QStringLiteral("d"));
        folder->setHidden(true);
        addTag(folder, QStringLiteral("T"), QStringLiteral("int32"), 7);
        // Even with a null argument, the copy reports the original's parent; the group is reset to
        // -1 while name, description, hidden flag and child tags are copied.
        Node *copy = folder->clone(nullptr);
        QCOMPARE(copy->group(), -1);
        QCOMPARE(copy->name(), QStringLiteral("F"));
        QCOMPARE(copy->description(), QStringLiteral("d"));
        QVERIFY(copy->isHidden());
        QCOMPARE(copy->parentNode(), &root);
        QCOMPARE(copy->childCount(), 1);
        // The cast holds because the only child was created by addTag.
        Tag *tagCopy = static_cast<Tag *>(copy->childAt(0));
        QCOMPARE(tagCopy->parentNode(), copy);
        // Both the node parent and the QObject parent of the copied tag point at the copy.
        QCOMPARE(tagCopy->parent(), copy);
        QCOMPARE(tagCopy->address(), quint16(7));
        QCOMPARE(tagCopy->typeName(tagCopy->type()), QStringLiteral("int32"));
        delete copy;
    }

    // Children with no IEC address are removed: the folder whose tags all lack one goes entirely,
    // the mixed folder keeps only the addressed tag, the command tag stays, and the survivors keep
    // their order.
    void pruneForIec()
    {
        UserDevice *device = makeDevice(QStringLiteral("Dev"));
        Node *modbusOnly = addFolder(device, QStringLiteral("ModbusOnly"));
        addTag(modbusOnly, QStringLiteral("A"), QStringLiteral("uint16"));
        addTag(modbusOnly, QStringLiteral("B"), QStringLiteral("uint16"));
        Node *mixed = addFolder(device, QStringLiteral("Mixed"));
        addTag(mixed, QStringLiteral("NoIoa"), QStringLiteral("uint16"));
        Tag *withIoa = addTag(mixed, QStringLiteral("Ioa"), QStringLiteral("float32"));
        withIoa->setIecAddresses({100});
        CmdTag *command = new CmdTag(0, QStringLiteral("update-all-groups"), device);
        device->appendChild(command);
        device->pruneForIec();
        QCOMPARE(device->childCount(), 2);
        QCOMPARE(device->childAt(0), mixed);
        QCOMPARE(device->childAt(1), command);
        QCOMPARE(mixed->childCount(), 1);
        QCOMPARE(mixed->childAt(0), withIoa);
        delete device;
    }

    void groupIndexOutsideDevice()
    {
        Node folder;
        // Outside a device there is no group table: groupIndex gives -1 and groupName gives an
        // empty string.
        QCOMPARE(folder.groupIndex(QStringLiteral("G")), -1);
        QCOMPARE(folder.groupName(0), QString());
    }

    void removeAndDelete()
    {
        Node root;
        Node *a = addFolder(&root, QStringLiteral("A"));
        // QPointer lets the test see that B was destroyed along with A.
        QPointer<Node> b = addFolder(a, QStringLiteral("B"));
        // removeAndDelete detaches A from root and deletes it, and B goes with it.
        a->removeAndDelete();
        QCOMPARE(root.childCount(), 0);
        QVERIFY(b.isNull());
        Node orphan;
        orphan.removeAndDelete(); // no parent: left alone (and not deleted from the stack)
    }

    void setEnabledReachesSubtree()
    {
        UserDevice *device = makeDevice(QStringLiteral("Dev"));
        Node *folder = addFolder(device, QStringLiteral("F"));
        Tag *tag = addTag(folder, QStringLiteral("T"), QStringLiteral("uint16"));
        // Disabling the device reaches every level below it: the folder and the tag inside it.
        device->setEnabled(false);
        QVERIFY(!folder->isEnabled());
        QVERIFY(!tag->isEnabled());
        delete device;
    }

    void itemIdsUseBranchStepSymbol()
    {
        TestEnvironment env;
        // The global separator is saved here and restored at the end so that other cases see the
        // value they started with.
        const char old = sets::mainSettings.branchStepSymbol;
        sets::mainSettings.branchStepSymbol = '.';
        // A service must exist before updateItemIds can register items in driver.service.
        QVERIFY(driver.createService(0));
        UserDevice *device = makeDevice(QStringLiteral("Dev"));
        Node *folder = addFolder(device, QStringLiteral("F"));
        Tag *tag = addTag(folder, QStringLiteral("T"), QStringLiteral("uint16"));
        Tag *hidden = addTag(folder, QStringLiteral("H"), QStringLiteral("uint16"));
        hidden->setHidden(true);
        Tag *disabled = addTag(folder, QStringLiteral("D"), QStringLiteral("uint16"));
        disabled->setEnabled(false);
        // With this flag set, the device also owns a not-connect tag, published as
        // "Dev.not-connect".
        device->setUseNotConnectTag(true);
        // Ids join the names from the device down with the branch step symbol '.', giving
        // "Dev.F.T".
        device->updateItemIds();
        QCOMPARE(tag->itemId(), QStringLiteral("Dev.F.T"));
        QVERIFY(tag->tagId() != 0);
        QCOMPARE(loFindItem(driver.service, "Dev.F.T"), tag->tagId());
        QCOMPARE(device->notConnectTag()->itemId(), QStringLiteral("Dev.not-connect"));
        QVERIFY(loFindItem(driver.service, "Dev.not-connect") != 0);
        // Hidden and disabled tags are not published.
        QCOMPARE(loFindItem(driver.service, "Dev.F.H"), loTagId(0));
        QCOMPARE(loFindItem(driver.service, "Dev.F.D"), loTagId(0));
        QCOMPARE(hidden->tagId(), loTagId(0));
        // Exactly two items are published: T and the not-connect tag.
        QCOMPARE(loItemCount(driver.service), 2u);
        driver.destroyService();
        sets::mainSettings.branchStepSymbol = old;
        delete device;
    }

    void deletingAChildUpdatesTheList()
    {
        Node root;
        Node *a = addFolder(&root, QStringLiteral("A"));
        addFolder(&root, QStringLiteral("B"));
        // Deleting a child directly also removes it from its parent's list, leaving only B.
        delete a;
        QCOMPARE(root.childCount(), 1);
        QCOMPARE(root.childAt(0)->name(), QStringLiteral("B"));
    }
};

// The slots run without a GUI application; the moc include supplies the Q_OBJECT code for a class
// defined in this .cpp.
QTEST_GUILESS_MAIN(TestNode)
#include "tst_node.moc"
