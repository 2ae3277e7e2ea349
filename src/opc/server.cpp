/*
 * Runs the process as an out-of-process COM server for the OPC toolkit. Server::start builds the
 * driver's service first, then registers the class factory with COM; the returned cookie is what
 * isRunning tests, and stop revokes it before it stops the driver and destroys the service.
 * Registration writes ProgID, AppID and CLSID keys under HKEY_CLASSES_ROOT through QSettings, and
 * isRegistered reads them back to check. Factory::CreateInstance takes a server lock for each
 * toolkit client it creates; clientReleased, which the toolkit calls when that client goes, gives
 * the lock back and frees the client's name. clientCount is the factory's lock count, and
 * clientCountChanged is emitted at both ends.
 */
#include "opc/server.h"

#include "opc/driver.h"
#include "platform/registry.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <cwchar>
#include <memory>
#include <new>

namespace {

// Set by the Server constructor; the destructor clears it only if it still points at that server.
Server *serverInstance = nullptr;

// The class-object cookie while the server runs, else 0.
std::atomic<DWORD> classObjectCookie{0};

const char *const serverName = "Velmora OPC Server";
const char *const serverProgId = "OPC.Velmora";
const char *const vendorFallback = "Velmora";

const CLSID serverClsid = {0x6A3C1F52, 0x8D4E, 0x4B7A, {0x9E, 0x21, 0x3F, 0x5D, 0x0C, 0x7B, 0x9A, 0x14}};

// Each call opens its own settings object on the root, so callers do not share one object's
// pending state.
std::unique_ptr<QSettings> classesRoot()
{
    return platform::openRegistryKey(QStringLiteral("HKEY_CLASSES_ROOT"));
}

// A key's default value is stored under the name "Default" below it. A missing key reads as an
// empty string.
QString defaultOf(const QSettings &root, const QString &key)
{
    return root.value(key + QStringLiteral("/Default")).toString();
}

// The values of the keys below the given ones, to put back when a change cannot be written.
// Settings of one file share one cache in the process, so an unwritten change would otherwise
// look registered (or removed) to every later reader.
QMap<QString, QVariant> snapshot(QSettings &root, const QStringList &keys)
{
    QMap<QString, QVariant> values;
    for (const QString &key : keys) {
        root.beginGroup(key);
        // Inside the group, allKeys returns names relative to it. Adding the key back as a prefix
        // gives root-relative names, the form commit writes back.
        for (const QString &name : root.allKeys())
            values.insert(key + QLatin1Char('/') + name, root.value(name));
        root.endGroup();
    }
    return values;
}

// Writes the changes; when the store refuses them, the cached view goes back to what it was.
void commit(QSettings &root, const QStringList &keys, const QMap<QString, QVariant> &before)
{
    root.sync();
    if (root.status() == QSettings::NoError)
        return;
    // Removing the whole keys first drops any values the failed change added; writing back only
    // the old values would leave those in place.
    for (const QString &key : keys)
        root.remove(key);
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        root.setValue(it.key(), it.value());
}

// These are the three top-level keys that writeRegistry fills and removeRegistry deletes, so
// snapshot and commit restore exactly them.
QStringList registrationKeys(const ServerInfo *info)
{
    const QString clsid = guidToString(info->clsid);
    return {QString::fromLatin1(info->progId), QStringLiteral("AppID/") + clsid, QStringLiteral("CLSID/") + clsid};
}

} // namespace

NuvexOpcServer nuvexOpcServer;
Factory classFactory;
std::atomic<LONG> clientCounter{0};

// Produces the registry's braced, upper-case form with zero-padded fields. For example, Data1 =
// 0x1A becomes "0000001A", and each Data4 byte becomes two digits.
QString guidToString(const GUID &guid)
{
    return QStringLiteral("{%1-%2-%3-%4%5-%6%7%8%9%10%11}")
        .arg(guid.Data1, 8, 16, QLatin1Char('0'))
        .arg(guid.Data2, 4, 16, QLatin1Char('0'))
        .arg(guid.Data3, 4, 16, QLatin1Char('0'))
        .arg(guid.Data4[0], 2, 16, QLatin1Char('0'))
        .arg(guid.Data4[1], 2, 16, QLatin1Char('0'))
        .arg(guid.Data4[2], 2, 16, QLatin1Char('0'))
        .arg(guid.Data4[3], 2, 16, QLatin1Char('0'))
        .arg(guid.Data4[4], 2, 16, QLatin1Char('0'))
        .arg(guid.Data4[5], 2, 16, QLatin1Char('0'))
        .arg(guid.Data4[6], 2, 16, QLatin1Char('0'))
        .arg(guid.Data4[7], 2, 16, QLatin1Char('0'))
        .toUpper();
}

// ---- Server

Server::Server()
    : QObject(nullptr)
{
    serverInstance = this;
}

Server::~Server()
{
    if (serverInstance == this)
        serverInstance = nullptr;
}

Server *Server::instance()
{
    return serverInstance;
}

bool Server::start()
{
    // The cookie is nonzero only while the class object is registered, so a second start returns
    // at once.
    if (isRunning())
        return true;
    if (!driver.createService(0))
        return false;
    DWORD cookie = 0;
    const HRESULT hr = CoRegisterClassObject(serverInfo()->clsid, &classFactory, CLSCTX_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    // The service stays: a later start reuses it.
    if (FAILED(hr) || cookie == 0)
        return false;
    // The cookie is stored only after registration succeeded. The process reference added next is
    // released again in stop.
    classObjectCookie.store(cookie, std::memory_order_release);
    CoAddRefServerProcess();
    // Runs after the service exists, because updateCache does nothing without one.
    driver.start();
    return true;
}

void Server::stop()
{
    // Releases the process reference that start added. The rest of stop runs only while a class
    // object is registered.
    CoReleaseServerProcess();
    const DWORD cookie = classObjectCookie.load(std::memory_order_acquire);
    if (cookie == 0)
        return;
    if (FAILED(CoRevokeClassObject(cookie)))
        qDebug() << "Don't revoke class object" << cookie;
    // The cookie is cleared first, so isRunning already reads false. Tags are made inactive before
    // destroyService withdraws every published tag.
    classObjectCookie.store(0, std::memory_order_release);
    driver.stop();
    driver.destroyService();
}

bool Server::isRunning()
{
    return classObjectCookie.load(std::memory_order_acquire) != 0;
}

// Counts LockServer locks together with the live clients that CreateInstance made.
int Server::clientCount()
{
    return classFactory.lockCount();
}

// ---- Registration

QString Server::executablePath()
{
    return QCoreApplication::applicationFilePath();
}

// The result does not depend on whether the store took the values; registerServer checks
// isRegistered afterwards.
bool Server::writeRegistry()
{
    const ServerInfo *info = serverInfo();
    const QString clsid = guidToString(info->clsid);
    const QString name = QString::fromLatin1(info->name);
    const QString progId = QString::fromLatin1(info->progId);
    const QString classKey = QStringLiteral("CLSID/") + clsid;
    auto root = classesRoot();
    const QStringList keys = registrationKeys(info);
    const QMap<QString, QVariant> before = snapshot(*root, keys);
    root->setValue(progId + QStringLiteral("/Default"), name);
    root->setValue(progId + QStringLiteral("/Vendor"), QString::fromLatin1(info->vendor.lviInfo));
    root->setValue(progId + QStringLiteral("/CLSID/Default"), clsid);
    root->setValue(QStringLiteral("AppID/") + clsid + QStringLiteral("/Default"), name);
    root->setValue(classKey + QStringLiteral("/Default"), name);
    root->setValue(classKey + QStringLiteral("/AppID"), clsid);
    root->setValue(classKey + QStringLiteral("/LocalServer32/Default"), executablePath());
    root->setValue(classKey + QStringLiteral("/ProgID/Default"), progId);
    commit(*root, keys, before);
    root.reset();
    // When the toolkit cannot register the OPC DA categories, both category keys are written
    // directly. Because commit gets no keys and no snapshot, it only syncs and restores nothing on
    // failure.
    if (FAILED(loRegisterCategories(info->clsid, 0))) {
        auto again = classesRoot();
        const QString categories = classKey + QStringLiteral("/Implemented Categories/");
        // A key without values cannot stand in the store; an empty default value keeps it.
        again->setValue(categories + guidToString(CATID_OPCDAServer10) + QStringLiteral("/Default"), QString());
        again->setValue(categories + guidToString(CATID_OPCDAServer20) + QStringLiteral("/Default"), QString());
        commit(*again, {}, {});
    }
    return true;
}

bool Server::removeRegistry()
{
    const ServerInfo *info = serverInfo();
    const QString clsid = guidToString(info->clsid);
    auto root = classesRoot();
    const QStringList keys = registrationKeys(info);
    const QMap<QString, QVariant> before = snapshot(*root, keys);
    for (const QString &key : keys)
        root->remove(key);
    commit(*root, keys, before);
    return true;
}

bool Server::isRegistered() const
{
    const ServerInfo *info = serverInfo();
    const QString clsid = guidToString(info->clsid);
    const QString name = QString::fromLatin1(info->name);
    const QString progId = QString::fromLatin1(info->progId);
    const QString classKey = QStringLiteral("CLSID/") + clsid;
    auto root = classesRoot();
    // Every value that writeRegistry writes is checked except Vendor and the categories.
    // LocalServer32 must match the running executable's path, so a copy in another directory reads
    // as unregistered.
    return defaultOf(*root, progId) == name
        && defaultOf(*root, progId + QStringLiteral("/CLSID")) == clsid
        && defaultOf(*root, QStringLiteral("AppID/") + clsid) == name
        && defaultOf(*root, classKey) == name
        && root->value(classKey + QStringLiteral("/AppID")).toString() == clsid
        && defaultOf(*root, classKey + QStringLiteral("/LocalServer32")) == executablePath()
        && defaultOf(*root, classKey + QStringLiteral("/ProgID")) == progId;
}

// Sleeps 100 ms first when the timeout allows it, then polls every 250 ms and finishes with one
// shorter sleep. For example, with 500 ms: sleep 100 and check; about 400 ms are left, so sleep
// 250 and check; about 150 ms are left, which is under 250, so sleep 150 and return the last
// check.
bool Server::waitForRegistration(bool registered, int timeoutMs) const
{
    QElapsedTimer clock;
    clock.start();
    if (timeoutMs >= 100)
        QThread::msleep(100);
    for (;;) {
        if (isRegistered() == registered)
            return true;
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return false;
        if (left < 250) {
            QThread::msleep(unsigned(left));
            return isRegistered() == registered;
        }
        QThread::msleep(250);
    }
}

// The direct write is tried first. Because isRegistrarAvailable returns false, a write that did
// not take ends here with false. With timeoutMs <= 0, the launch result is returned without
// waiting.
bool Server::registerServer(int timeoutMs)
{
    writeRegistry();
    if (isRegistered())
        return true;
    if (!isRegistrarAvailable())
        return false;
    const bool launched = launchRegistrar();
    if (timeoutMs <= 0)
        return launched;
    return waitForRegistration(true, timeoutMs);
}

bool Server::unregisterServer(int timeoutMs)
{
    removeRegistry();
    if (!isRegistered())
        return true;
    if (!isRegistrarAvailable())
        return false;
    const bool launched = launchUnregistrar();
    if (timeoutMs <= 0)
        return launched;
    return waitForRegistration(false, timeoutMs);
}

QString Server::registrarPath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("reg.exe"));
}

bool Server::isRegistrarAvailable() const
{
    // There is no elevation to start it with here.
    return false;
}

QStringList Server::registrarArguments() const
{
    const ServerInfo *info = serverInfo();
    // Each flag is followed by its value. -filename passes only the executable's file name,
    // without its directory.
    return {QStringLiteral("-reg"), QStringLiteral("-clsid"), guidToString(info->clsid), QStringLiteral("-name"),
            QString::fromLatin1(info->name), QStringLiteral("-progid"), QString::fromLatin1(info->progId),
            QStringLiteral("-vendor"), QString::fromLatin1(info->vendor.lviInfo), QStringLiteral("-filename"),
            QFileInfo(executablePath()).fileName()};
}

QStringList Server::unregistrarArguments() const
{
    const ServerInfo *info = serverInfo();
    return {QStringLiteral("-unreg"), QStringLiteral("-clsid"), guidToString(info->clsid), QStringLiteral("-progid"),
            QString::fromLatin1(info->progId)};
}

bool Server::launchRegistrar()
{
    return runElevated(registrarArguments());
}

bool Server::launchUnregistrar()
{
    return runElevated(unregistrarArguments());
}

bool Server::runElevated(const QStringList &args)
{
    Q_UNUSED(args)
    // No elevated start exists on this platform; the registration program counts as missing.
    return false;
}

// ---- NuvexOpcServer

NuvexOpcServer::NuvexOpcServer() = default;

const ServerInfo *NuvexOpcServer::serverInfo() const
{
    // The vendor text starts as null and is filled once, on the first call.
    static ServerInfo info = {serverClsid, serverName, serverProgId, {1, 5, 90, 4, nullptr}};
    static std::once_flag filled;
    // Static, so the pointer stored in info stays valid for as long as the process runs.
    static QByteArray vendor;
    // The organization name is known only once the application has set it; clients may ask on
    // several threads at once.
    std::call_once(filled, [] {
        vendor = QCoreApplication::organizationName().toLocal8Bit();
        if (vendor.isEmpty())
            vendor = vendorFallback;
        info.vendor.lviInfo = vendor.constData();
    });
    return &info;
}

// ---- Factory

HRESULT Factory::QueryInterface(REFIID riid, void **ppv)
{
    if (!ppv)
        return E_INVALIDARG;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        AddRef();
        *ppv = static_cast<IClassFactory *>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// The factory is a global object that is never deleted through its count. Process lifetime follows
// lock and unlock instead.
ULONG Factory::AddRef()
{
    return 1;
}

ULONG Factory::Release()
{
    return 1;
}

void Factory::lock()
{
    // The mutex keeps the process reference and the count changing together. The count never goes
    // below zero.
    std::lock_guard<std::mutex> guard(m_section);
    CoAddRefServerProcess();
    ++m_lockCount;
}

void Factory::unlock()
{
    std::lock_guard<std::mutex> guard(m_section);
    CoReleaseServerProcess();
    if (m_lockCount > 0)
        --m_lockCount;
}

int Factory::lockCount() const
{
    std::lock_guard<std::mutex> guard(m_section);
    return m_lockCount;
}

HRESULT Factory::LockServer(BOOL lock)
{
    if (lock)
        this->lock();
    else
        unlock();
    return S_OK;
}

wchar_t *formatClientName(LONG number, const wchar_t *identity)
{
    if (!identity)
        identity = L"{unknown}";
    // Room for "#", the number, a blank and the identity with its terminator.
    const size_t size = std::wcslen(identity) + 32;
    auto *name = new (std::nothrow) wchar_t[size];
    if (!name)
        return nullptr;
    std::swprintf(name, size, L"#%ld %ls", long(number), identity);
    return name;
}

HRESULT Factory::CreateInstance(IUnknown *outer, REFIID riid, void **ppv)
{
    // The number is taken before any check, so failed creations also use up a number.
    const LONG number = ++clientCounter;
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;

    RPC_AUTHZ_HANDLE privs = nullptr;
    const wchar_t *identity = nullptr;
    // Only the privileges out-parameter is requested and read here, as a wide string naming the
    // client. An empty or absent one falls back to "{unknown}".
    if (SUCCEEDED(CoQueryClientBlanket(nullptr, nullptr, nullptr, nullptr, nullptr, &privs, nullptr)) && privs)
        identity = static_cast<const wchar_t *>(privs);
    if (!identity || !*identity)
        identity = L"{unknown}";
    wchar_t *name = formatClientName(number, identity);
    if (!name)
        return E_OUTOFMEMORY;

    // The name already exists at this point, so every return after this must free it.
    if (outer && riid != IID_IUnknown) {
        delete[] name;
        return CLASS_E_NOAGGREGATION;
    }

    // The lock is taken before the client is created, so the client counts in clientCount. The
    // failure path undoes it. On success, the name belongs to the toolkit until clientReleased
    // frees it.
    lock();
    Server *server = Server::instance();
    loService *service = driver.service.load();
    LightOPCServer *client = nullptr;
    IUnknown *inner = nullptr;
    if (!server
        || loClientCreate_agg(service, &client, outer, &inner, 0, &server->serverInfo()->vendor,
                              clientReleased, name)
            != 0) {
        unlock();
        delete[] name;
        return E_OUTOFMEMORY;
    }

    HRESULT result = S_OK;
    // When aggregated, the outer object receives the inner unknown directly, carrying the creation
    // reference.
    if (outer) {
        *ppv = inner;
    } else {
        result = inner->QueryInterface(riid, ppv);
        // The creation reference; a failed query takes the client object with it.
        inner->Release();
        if (FAILED(result))
            return result;
    }
    // Puts the new client into the operating state with the running status.
    loSetState(service, client, loOP_OPERATE, OPC_STATUS_RUNNING, "Finished by client");
    emit server->clientCountChanged(Server::clientCount());
    return result;
}

// The toolkit calls this when a client made by CreateInstance goes. It gives back that client's
// lock and frees the name that was handed to loClientCreate_agg.
void clientReleased(wchar_t *name, loService *service, LightOPCServer *client)
{
    Q_UNUSED(service)
    Q_UNUSED(client)
    classFactory.unlock();
    delete[] name;
    if (Server *server = Server::instance())
        emit server->clientCountChanged(Server::clientCount());
}
