#pragma once

// The COM runtime pieces that an out-of-process server calls: the object and class-factory
// interfaces, apartment start and end, the process table of class objects, the server-process
// reference count, and the identity of the calling client. Written for this program only; the
// method order of the interfaces follows Windows so the server code reads as it would there.

#include "platform/com.h"

#include <cwchar>

// Interface identifiers of the two base interfaces and of the automation interface (only ever
// refused here).
extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_IDispatch;

class IUnknown
{
public:
    virtual HRESULT QueryInterface(REFIID riid, void **ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

class IClassFactory : public IUnknown
{
public:
    virtual HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **ppv) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

// Apartment models.
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_MULTITHREADED = 0x0;

// Class contexts and registration kinds.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;

constexpr HRESULT RPC_E_NO_CONTEXT = HRESULT(0x800101D3u);
constexpr HRESULT CO_E_OBJNOTREG = HRESULT(0x800401FBu);

typedef void *RPC_AUTHZ_HANDLE;

// Initialises COM for the calling thread. S_OK the first time, S_FALSE when the thread is already
// in that apartment model, RPC_E_CHANGED_MODE when it is in the other one.
HRESULT CoInitializeEx(void *reserved, DWORD coInit);
// Leaves COM for the calling thread (one call per successful initialisation).
void CoUninitialize();

// The process table of class objects. The table holds one reference on each registered object.
// The cookie is never 0.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown *object, DWORD clsContext, DWORD flags, DWORD *cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
// What a client's activation finds: the class object registered for clsid, queried for riid.
// REGDB_E_CLASSNOTREG when none is registered.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, void *serverInfo, REFIID riid, void **ppv);

// The server-process reference count; the release never goes below 0. Both return the new count.
ULONG CoAddRefServerProcess();
ULONG CoReleaseServerProcess();

// The security blanket of the call in progress on this thread. privs receives the calling
// client's user name as wide text (valid during the call); RPC_E_NO_CONTEXT outside a client call.
// Every pointer may be null.
HRESULT CoQueryClientBlanket(DWORD *authnSvc, DWORD *authzSvc, OLECHAR **serverPrincName, DWORD *authnLevel,
                             DWORD *impLevel, RPC_AUTHZ_HANDLE *privs, DWORD *capabilities);

namespace platform {

// Marks the calling thread as serving a call of a client with the given identity (null or empty:
// a call without identity) while the object lives. The client surface of the toolkit uses it.
class ClientCallScope
{
public:
    explicit ClientCallScope(const wchar_t *identity);
    ~ClientCallScope();
    ClientCallScope(const ClientCallScope &) = delete;
    ClientCallScope &operator=(const ClientCallScope &) = delete;

private:
    bool m_previousInCall;
    const wchar_t *m_previousIdentity;
};

// Current state, for tests and diagnostics.
ULONG serverProcessReferences();
int registeredClassObjectCount();
// Whether the calling thread is initialised for COM.
bool isComInitialized();

} // namespace platform
