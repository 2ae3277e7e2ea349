#include "model/cmdtag.h"

#include "core/guithread.h"
#include "model/device.h"
#include "model/harddevice.h"
#include "model/jsonvalue.h"

#include <QThread>

#include <cstring>

CmdTag::CmdTag(QObject *parent)
    : Tag(parent)
{
    resetCommandValue();
}

CmdTag::CmdTag(int command, QObject *parent)
    : Tag(parent)
    , m_command(command)
{
    resetCommandValue();
}

CmdTag::CmdTag(int command, const QString &name, Node *parent)
    : Tag(name, parent)
    , m_command(command)
{
    resetCommandValue();
}

CmdTag::~CmdTag()
{
    // Before this class's part goes: the OPC side's threads call its setActive until then.
    withdrawTags();
}

void CmdTag::resetCommandValue()
{
    setType(UInt32);
    publishZero();
}

void CmdTag::publishZero()
{
    VARIANT zero;
    std::memset(&zero, 0, sizeof zero);
    zero.vt = varType();
    setValue(zero, 192);
}

bool CmdTag::fromJson(const QJsonObject &object, Multiplicity *out)
{
    if (!Tag::fromJson(object, out))
        return false;
    m_command = jsonFields(object).wholeNumber("cmd", -1);
    // A command tag is never read from its device: it shows 0 with quality 192 from the start.
    publishZero();
    return true;
}

bool CmdTag::knowsJsonKey(const QString &key) const
{
    return key == QLatin1String("cmd") || Tag::knowsJsonKey(key);
}

void CmdTag::jsonKeys(JsonKeys &keys) const
{
    Tag::jsonKeys(keys);
    keys.addInteger(QLatin1String("cmd"), m_command);
}

Node *CmdTag::clone(Node *into) const
{
    CmdTag *copy = into ? static_cast<CmdTag *>(into) : new CmdTag(m_parent);
    Tag::clone(copy);
    copy->m_command = m_command;
    return copy;
}

void CmdTag::setActive(bool)
{
    // Whatever the client asks, a command tag is never polled; it shows 0 with quality 192.
    m_active.store(false, std::memory_order_relaxed);
    // Clients subscribe from the toolkit's threads; the tag and its device belong to the GUI thread.
    if (QThread::currentThread() != thread()) {
        GuiThread::post(this, [this] { publishActive(); });
        return;
    }
    publishActive();
}

void CmdTag::publishActive()
{
    publishZero();
    if (Device *owner = dynamic_cast<Device *>(device()))
        owner->notifyTagChanged(this);
}

void CmdTag::writeValue(const VARIANT &value)
{
    if (HardDevice *owner = qobject_cast<HardDevice *>(device()))
        owner->executeCommand(m_command, value);
}
