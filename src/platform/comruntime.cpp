/*
 * Implements the COM runtime calls of comruntime.h inside this process. Apartment initialisation
 * and the client call in progress are per-thread state and need no lock; the table of class
 * objects, its cookie counter and the server-process reference count share one mutex. A
 * registration takes a reference that CoRevokeClassObject releases; a lookup takes a temporary
 * reference under the lock and queries the object after the lock is dropped. ClientCallScope sets
 * the per-thread call state that CoQueryClientBlanket reports.
 */
#include "platform/comruntime.h"

#include <map>
#include <mutex>

// The standard identifiers of IUnknown, IClassFactory and IDispatch as Windows defines them.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// Per thread: how often COM was initialised and in which model.
thread_local int initCount = 0;
// Only meaningful while initCount is above 0.
thread_local DWORD initModel = 0;

// Per thread: the client call in progress.
thread_local bool inClientCall = false;
// Set only by ClientCallScope; the text is not owned and stays valid only for the scope's life.
thread_local const wchar_t *clientIdentity = nullptr;

// One registration; object holds the reference taken by CoRegisterClassObject.
struct ClassEntry
{
    CLSID clsid;
    IUnknown *object;
    DWORD context;
    DWORD flags;
};

// Never destroyed: class objects may be revoked by global destructors at exit.
std::mutex &tableLock()
{
    static auto *m = new std::mutex;
    return *m;
}

std::map<DWORD, ClassEntry> &table()
{
    static auto *t = new std::map<DWORD, ClassEntry>;
    return *t;
}

// Both are read and changed only under tableLock.
DWORD nextCookie = 0;
ULONG serverRefs = 0;

} // namespace

HRESULT CoInitializeEx(void *, DWORD coInit)
{
    // Only the apartment bit is kept, so extra flags do not count as a different model.
    const DWORD model = coInit & COINIT_APARTMENTTHREADED;
    if (initCount > 0) {
        if (model != initModel)
            return RPC_E_CHANGED_MODE;
        ++initCount;
        return S_FALSE;
    }
    initModel = model;
    initCount = 1;
    return S_OK;
}

void CoUninitialize()
{
    // A call on a thread that is not initialised is ignored.
    if (initCount > 0)
        --initCount;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown *object, DWORD clsContext, DWORD flags, DWORD *cookie)
{
    if (!cookie)
        return E_POINTER;
    *cookie = 0;
    if (!object)
        return E_INVALIDARG;
    // This reference is the table's own, released by CoRevokeClassObject.
    object->AddRef();
    std::lock_guard<std::mutex> guard(tableLock());
    // Skip 0 on wrap: a cookie of 0 means "not registered" to callers.
    do
        ++nextCookie;
    while (nextCookie == 0 || table().count(nextCookie));
    // The first registration of the process gets cookie 1.
    table()[nextCookie] = ClassEntry{clsid, object, clsContext, flags};
    *cookie = nextCookie;
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie)
{
    IUnknown *object = nullptr;
    {
        std::lock_guard<std::mutex> guard(tableLock());
        auto it = table().find(cookie);
        if (it == table().end())
            return CO_E_OBJNOTREG;
        object = it->second.object;
        table().erase(it);
    }
    // Released after the lock is dropped, so the object's Release may call back into the table
    // without blocking on the non-recursive mutex.
    object->Release();
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, void *, REFIID riid, void **ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    IUnknown *object = nullptr;
    {
        std::lock_guard<std::mutex> guard(tableLock());
        for (const auto &entry : table()) {
            // The first matching entry in cookie order whose context shares a bit with the
            // requested one wins.
            if (entry.second.clsid == clsid && (entry.second.context & clsContext)) {
                object = entry.second.object;
                // Referenced under the lock so a concurrent revoke cannot free the object before
                // QueryInterface runs.
                object->AddRef();
                break;
            }
        }
    }
    if (!object)
        return REGDB_E_CLASSNOTREG;
    const HRESULT hr = object->QueryInterface(riid, ppv);
    // Drops the lookup's own reference.
    object->Release();
    return hr;
}

ULONG CoAddRefServerProcess()
{
    std::lock_guard<std::mutex> guard(tableLock());
    return ++serverRefs;
}

ULONG CoReleaseServerProcess()
{
    std::lock_guard<std::mutex> guard(tableLock());
    // Never goes below 0: an extra release leaves 0.
    if (serverRefs > 0)
        --serverRefs;
    return serverRefs;
}

HRESULT CoQueryClientBlanket(DWORD *authnSvc, DWORD *authzSvc, OLECHAR **serverPrincName, DWORD *authnLevel,
                             DWORD *impLevel, RPC_AUTHZ_HANDLE *privs, DWORD *capabilities)
{
    // Every output is cleared first, so callers see defined values even when RPC_E_NO_CONTEXT is
    // returned.
    if (authnSvc)
        *authnSvc = 0;
    if (authzSvc)
        *authzSvc = 0;
    if (serverPrincName)
        *serverPrincName = nullptr;
    if (authnLevel)
        *authnLevel = 0;
    if (impLevel)
        *impLevel = 0;
    if (capabilities)
        *capabilities = 0;
    if (privs)
        *privs = nullptr;
    if (!inClientCall)
        return RPC_E_NO_CONTEXT;
    if (privs)
        *privs = const_cast<wchar_t *>(clientIdentity && *clientIdentity ? clientIdentity : nullptr);
    return S_OK;
}

namespace platform {

// The previous state is saved so scopes nest; the destructor restores it.
ClientCallScope::ClientCallScope(const wchar_t *identity)
    : m_previousInCall(inClientCall)
    , m_previousIdentity(clientIdentity)
{
    inClientCall = true;
    clientIdentity = identity;
}

ClientCallScope::~ClientCallScope()
{
    inClientCall = m_previousInCall;
    clientIdentity = m_previousIdentity;
}

ULONG serverProcessReferences()
{
    std::lock_guard<std::mutex> guard(tableLock());
    return serverRefs;
}

int registeredClassObjectCount()
{
    std::lock_guard<std::mutex> guard(tableLock());
    return int(table().size());
}

bool isComInitialized()
{
    // Tells about the calling thread only.
    return initCount > 0;
}

} // namespace platform
