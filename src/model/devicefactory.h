#pragma once

// The registry of device type names and the factory of devices. A type name gets the id 100000
// plus its position; names are only ever added, so an id stays valid for the life of the process.

#include <QHash>
#include <QString>
#include <QStringList>

class UserDevice;

class DeviceFactory
{
public:
    static constexpr int firstTypeId = 100000;

    DeviceFactory();
    virtual ~DeviceFactory();

    // The name of an id; "Uncknown" (and a critical diagnostic) for an id not registered.
    virtual QString typeName(int id) const;
    // The id of a name; a name not yet known is registered.
    virtual int typeId(const QString &name);
    // A new device of the type, without parent and without tags.
    virtual UserDevice *create(int id) const;
    // Null for an empty name.
    UserDevice *create(const QString &name);

    int typeCount() const { return m_names.size(); }

    // The factory of the process: the one the application made, or, where no application object
    // exists (tools, tests), one made on first use.
    static DeviceFactory *instance();

private:
    QStringList m_names;
    QHash<QString, int> m_ids;
};
