#pragma once

// Small builders and a diagnostic-message capture shared by the device-model tests.

#include "model/devicefactory.h"
#include "model/harddevice.h"
#include "model/tag.h"

#include <QMutex>
#include <QStringList>

#include <cstring>

namespace modeltest {

inline UserDevice *makeDevice(const QString &name, const QString &type = QStringLiteral("TestType"))
{
    UserDevice *device = DeviceFactory::instance()->create(type);
    device->setName(name);
    device->setEnabled(true);
    return device;
}

inline Node *addFolder(Node *parent, const QString &name)
{
    Node *folder = new Node(parent);
    folder->setName(name);
    folder->setEnabled(true);
    parent->appendChild(folder);
    return folder;
}

inline Tag *addTag(Node *parent, const QString &name, const QString &type, quint16 address = 0, bool readonly = false)
{
    Tag *tag = new Tag(name, parent);
    tag->setTypeName(type);
    tag->setAddress(address);
    tag->setReadonly(readonly);
    parent->appendChild(tag);
    return tag;
}

inline VARIANT variant(VARTYPE vt)
{
    VARIANT v;
    std::memset(&v, 0, sizeof v);
    v.vt = vt;
    return v;
}

inline VARIANT r8(double d) { VARIANT v = variant(VT_R8); v.dblVal = d; return v; }
inline VARIANT r4(float f) { VARIANT v = variant(VT_R4); v.fltVal = f; return v; }
inline VARIANT i4(qint32 i) { VARIANT v = variant(VT_I4); v.lVal = i; return v; }
inline VARIANT i2(qint16 i) { VARIANT v = variant(VT_I2); v.iVal = i; return v; }
inline VARIANT ui2(quint16 i) { VARIANT v = variant(VT_UI2); v.uiVal = i; return v; }
inline VARIANT ui8(quint64 i) { VARIANT v = variant(VT_UI8); v.ullVal = i; return v; }
inline VARIANT i8(qint64 i) { VARIANT v = variant(VT_I8); v.llVal = i; return v; }
inline VARIANT boolean(VARIANT_BOOL b) { VARIANT v = variant(VT_BOOL); v.boolVal = b; return v; }

// Collects the diagnostic messages of the process while it lives.
class MessageCapture
{
public:
    MessageCapture()
    {
        current() = this;
        previous = qInstallMessageHandler(&MessageCapture::handler);
    }
    ~MessageCapture()
    {
        qInstallMessageHandler(previous);
        current() = nullptr;
    }
    QStringList messages() const
    {
        QMutexLocker lock(&mutex);
        return list;
    }
    void clear()
    {
        QMutexLocker lock(&mutex);
        list.clear();
    }

private:
    static MessageCapture *&current()
    {
        static MessageCapture *capture = nullptr;
        return capture;
    }
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        if (MessageCapture *c = current()) {
            QMutexLocker lock(&c->mutex);
            c->list.append(message);
        }
    }

    QtMessageHandler previous = nullptr;
    mutable QMutex mutex;
    QStringList list;
};

} // namespace modeltest
