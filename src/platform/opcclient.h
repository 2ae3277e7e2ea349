#pragma once

// A small OPC DA client, used the way an OPC client program would use a server: it creates the
// server object through the class object registered for a class id, then adds groups and items,
// reads, writes, changes update rates and receives data changes. Every call is carried out on the
// client object's own toolkit thread and waited for, so the server side never runs on the caller's
// thread; data changes arrive on that toolkit thread.

#include "platform/lightopc.h"

#include <functional>
#include <string>
#include <vector>

// One item's state as a read or a data change reports it. value is owned by the record list and
// cleared when the list is cleared with OpcDaClient::clear.
struct OpcItemState
{
    DWORD item = 0;        // the item handle that addItems gave
    VARIANT value{};
    WORD quality = 0;
    FILETIME stamp{0, 0};
    HRESULT error = S_OK;
};

class OpcDaClient
{
public:
    // Data changes of a group: called on the client object's toolkit thread.
    using DataChange = std::function<void(DWORD group, const std::vector<OpcItemState> &changes)>;

    ~OpcDaClient();
    OpcDaClient(const OpcDaClient &) = delete;
    OpcDaClient &operator=(const OpcDaClient &) = delete;

    // Creates the server object as CoCreateInstance would: the registered class object's
    // CreateInstance for IID_IOPCServer, run on a toolkit thread for a caller with the given
    // identity (null: no identity). *client is null on failure; the factory's result is returned.
    static HRESULT connect(REFCLSID clsid, const wchar_t *identity, OpcDaClient **client);

    // Releases the server object; its release callback has run when this returns. Further calls
    // return E_FAIL. Also done by the destructor.
    void release();
    bool isReleased() const { return m_object == nullptr; }

    // The name the server gave the client object, and its state and shut-down reason.
    std::wstring name() const;
    int serverState() const;
    std::string stateReason() const;

    // Groups. The revised rate is the requested one, raised to the service's minimum.
    HRESULT addGroup(bool active, DWORD requestedRate, DWORD *group, DWORD *revisedRate = nullptr);
    HRESULT removeGroup(DWORD group);
    HRESULT setGroupActive(DWORD group, bool active);
    HRESULT setUpdateRate(DWORD group, DWORD requestedRate, DWORD *revisedRate = nullptr);
    void setDataCallback(DWORD group, DataChange callback);

    // Items, by item id (compared as the service's option flags say); added items are active.
    // Per-item errors: OPC_E_UNKNOWNITEMID, OPC_E_INVALIDHANDLE. The result is S_FALSE when any
    // item failed.
    HRESULT addItems(DWORD group, const std::vector<std::string> &itemIds, std::vector<DWORD> &items,
                     std::vector<HRESULT> &errors);
    HRESULT removeItems(DWORD group, const std::vector<DWORD> &items, std::vector<HRESULT> &errors);
    HRESULT setItemsActive(DWORD group, const std::vector<DWORD> &items, bool active, std::vector<HRESULT> &errors);

    // Reads from the cache, or from the device (the driver's read callback first).
    HRESULT read(DWORD group, bool fromDevice, const std::vector<DWORD> &items, std::vector<OpcItemState> &states);
    // Writes; per-item errors, S_FALSE when any item failed or the driver's master result says so.
    HRESULT write(DWORD group, const std::vector<DWORD> &items, const std::vector<VARIANT> &values,
                  std::vector<HRESULT> &errors);

    // Clears the values of a list of states.
    static void clear(std::vector<OpcItemState> &states);

private:
    OpcDaClient() = default;
    LightOPCServer *m_object = nullptr;
    IUnknown *m_unknown = nullptr;
};
