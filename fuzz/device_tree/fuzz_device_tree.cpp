// Feeds arbitrary bytes through the device-tree JSON reader, walks the tree that results the way
// the poll cycle, the IEC delivery and the OPC driver do, and writes it back.

#include "core/clock.h"
#include "core/jsonhelpers.h"
#include "model/device.h"
#include "model/informationobject.h"
#include "model/node.h"
#include "model/pollranges.h"
#include "model/tag.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <sanitizer/lsan_interface.h>

#include <cstddef>
#include <cstdint>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &)
{
}

void activateAll(Node *node)
{
    for (Tag *tag : node->tags())
        tag->setActive(true);
}

// Qt 5.15's JSON parser leaks on some documents (an object or array whose key comes again in the
// same object, for one); that leak is the library's, not the reader's. So what the parser allocates
// is left out of the leak check, and nothing else. A suppression by function name would need full,
// slow stacks of every allocation, which took most of each run's time.
QJsonDocument parse(const QByteArray &bytes)
{
    __lsan_disable();
    QJsonDocument document = QJsonDocument::fromJson(bytes);
    __lsan_enable();
    return document;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler(quiet);
    // Small enough that counted copies cannot exhaust the fuzzer's memory or time.
    Node::setElementLimit(20000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QJsonDocument document = parse(bytes);
    if (!document.isObject())
        return 0;

    // Read as the device list reads it: recording what it does not take, and scanning the text for
    // keys given twice (which parses the values lost, hence under the parser's exemption).
    Node root;
    Node::recordNotTaken(true);
    root.fromJson(document.object(), nullptr);
    Node::recordNotTaken(false);
    Node::takeNotTaken();
    __lsan_disable();
    JsonHelpers::duplicateKeys(bytes);
    __lsan_enable();

    for (Node *child : root.children()) {
        if (Device *device = dynamic_cast<Device *>(child)) {
            activateAll(device);
            PollRanges ranges;
            device->fillPollRanges(ranges, Clock::steady().nowUs());
            InformationObject object;
            object.ioa = 1;
            object.kind = InformationObject::Scaled;
            device->queueValues({object, object});
            device->updateItemIds();
        }
    }
    root.find(QString::fromUtf8(bytes.left(64)));
    root.tagCount();

    // The device list's own text writer must give exactly what Qt's writer makes of the objects.
    const QByteArray written = root.toIndentedJson();
    if (written != QJsonDocument(root.toJson()).toJson(QJsonDocument::Indented))
        __builtin_trap();
    Node again;
    again.fromJson(parse(written).object(), nullptr);
    Node::takeFirstError();
    return 0;
}
