/*
 * Keeps one process-wide current factory: each new factory makes itself current, and its
 * destructor clears that pointer only while it is still current. Names get ids in the order they
 * are first asked for, and asking never fails. instance() builds a static fallback only when no
 * factory is current.
 */
#include "model/devicefactory.h"

#include "model/harddevice.h"

#include <QCoreApplication>
#include <QDebug>

namespace {

DeviceFactory *currentFactory = nullptr;

} // namespace

DeviceFactory::DeviceFactory()
{
    currentFactory = this;
}

DeviceFactory::~DeviceFactory()
{
    if (currentFactory == this)
        currentFactory = nullptr;
}

QString DeviceFactory::typeName(int id) const
{
    const int index = id - firstTypeId;
    // For example, id 100002 gives index 2, which is valid once three names are registered.
    if (id < firstTypeId || index >= m_names.size()) {
        qCritical("Uncknown user type");
        return QCoreApplication::translate("DeviceFactory", "Uncknown");
    }
    return m_names.at(index);
}

int DeviceFactory::typeId(const QString &name)
{
    const auto it = m_ids.constFind(name);
    if (it != m_ids.constEnd())
        return it.value();
    // With two names registered, a new name gets id 100002.
    const int id = firstTypeId + m_names.size();
    m_names.append(name);
    m_ids.insert(name, id);
    return id;
}

UserDevice *DeviceFactory::create(int id) const
{
    return new UserDevice(id);
}

UserDevice *DeviceFactory::create(const QString &name)
{
    if (name.isEmpty())
        return nullptr;
    return create(typeId(name));
}

DeviceFactory *DeviceFactory::instance()
{
    if (currentFactory)
        return currentFactory;
    static DeviceFactory fallback;
    // The fallback registered itself while it was built.
    return currentFactory ? currentFactory : &fallback;
}
