#pragma once

// The process's OPC server: its identity, the COM registration of its class in the classes root,
// the class object registered with COM while the server runs, the class factory that makes one
// toolkit client object per OPC client, and the number of connected clients.

#include "platform/comruntime.h"
#include "platform/lightopc.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>

// The server's identity.
struct ServerInfo
{
    CLSID clsid;          // also the AppID
    const char *name;
    const char *progId;
    loVendorInfo vendor;  // lviInfo is the organization name, filled in on the first request
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, every field zero-padded.
QString guidToString(const GUID &guid);

class Server : public QObject
{
    Q_OBJECT
public:
    Server();
    ~Server() override;

    virtual const ServerInfo *serverInfo() const = 0;

    // The process's one server object.
    static Server *instance();

    // Creates the toolkit service, registers the class object with COM and fills the cache. False
    // when the service or the registration failed: the caller must not go on as if the server ran.
    // A running server is left as it is (true), so a second start makes no second registration.
    bool start();
    // Releases the server-process reference; when running, revokes the class object, makes every
    // tag inactive and destroys the service.
    void stop();
    static bool isRunning();
    // The factory's lock count: live client objects plus outstanding locks.
    static int clientCount();

    // ---- COM registration under HKEY_CLASSES_ROOT

    // Writes the keys, then the component categories. True; missing rights show in isRegistered.
    bool writeRegistry();
    // Removes the ProgID key, the AppID key and the class key. True.
    bool removeRegistry();
    // The seven values that make the registration, compared exactly; the class must name this
    // executable.
    bool isRegistered() const;
    // Writes (removes) the keys; without the rights to do so, the elevated registration program
    // would be started and the registry polled for up to timeoutMs. For "/r" and "/u" and the main
    // window's Start and Stop actions.
    bool registerServer(int timeoutMs);
    bool unregisterServer(int timeoutMs);
    // "reg.exe" in the application's directory.
    static QString registrarPath();
    // No elevated registration program exists on this platform: always false.
    bool isRegistrarAvailable() const;
    bool launchRegistrar();
    bool launchUnregistrar();
    bool runElevated(const QStringList &args);
    // The command lines of the registration program.
    QStringList registrarArguments() const;
    QStringList unregistrarArguments() const;
    // The running executable as the registration names it (directories separated by "/").
    static QString executablePath();

signals:
    void clientCountChanged(int count);

private:
    bool waitForRegistration(bool registered, int timeoutMs) const;
};

class NuvexOpcServer : public Server
{
    Q_OBJECT
public:
    NuvexOpcServer();
    const ServerInfo *serverInfo() const override;
};

// The class factory of the server's class.
class Factory : public IClassFactory
{
public:
    HRESULT QueryInterface(REFIID riid, void **ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override;
    HRESULT LockServer(BOOL lock) override;

    // Under the factory's critical section: the server-process reference and the lock count.
    void lock();
    void unlock();
    int lockCount() const;

private:
    mutable std::mutex m_section;
    int m_lockCount = 0;
};

// The toolkit's release callback of a client object: unlocks the factory, frees the client's name
// and reports the new client count.
void clientReleased(wchar_t *name, loService *service, LightOPCServer *client);

// A client's name "#<number> <identity>" on the heap (delete[]); null when out of memory.
wchar_t *formatClientName(LONG number, const wchar_t *identity);

// The process's server object, class factory and client counter.
extern NuvexOpcServer nuvexOpcServer;
extern Factory classFactory;
extern std::atomic<LONG> clientCounter;
