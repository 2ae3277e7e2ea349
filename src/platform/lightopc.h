#pragma once

// The OPC DA toolkit stand-in: the records the program exchanges with the toolkit, then the
// service, item registration, cache and the read side that tests and the client surface use.
//
// All operations return 0 for success or a positive errno code (EINVAL bad argument, EBADF not a
// live service, EEXIST item id taken, ENOENT no such item, E2BIG too many records at once,
// ENOMEM out of memory), except where noted. Every operation may be called from any thread; the
// service keeps its items and cache under its own lock and never calls back into the program
// while it holds that lock.

#include "platform/com.h"
#include "platform/comruntime.h"

#include <cwchar>

typedef unsigned int loTagId;

// Time stamp, error and quality of one item as the cache keeps them.
struct loTagState
{
    FILETIME tsTime;
    HRESULT tsError;
    WORD tsQuality;
};

// The tag-value record: what the cache takes unchanged from a tag.
struct loTagValue
{
    VARIANT tvValue;
    loTagState tvState;
    loTagId tvTi;
};

// One element of the arrays that the toolkit hands to the driver callbacks.
struct loTagPair
{
    loTagId tpTi;   // the item's tag id; a write callback zeroes it so the toolkit stores nothing
    void *tpRt;     // the real-tag pointer given at registration (the program's Tag)
    unsigned tpAP;  // the update rate in milliseconds
};

// The server's identity as the toolkit reports it to clients.
struct loVendorInfo
{
    WORD lviMajor;
    WORD lviMinor;
    WORD lviBuild;
    WORD lviReserved;
    const char *lviInfo;
};

// The service: one per server, opaque to the program.
struct loService;

// Who a callback runs for: the service and the client object (null when not client-specific).
struct loCaller
{
    loService *caService;
    void *caClient;
};

// The driver callbacks. They run on the toolkit's threads, never with the toolkit's lock held,
// so they may call back into the toolkit (a read callback refreshes the cache).
//
// Read: refresh the cache for the given items; 1 = answer from the cache.
typedef int (*loReadTagsProc)(const loCaller *caller, unsigned count, loTagPair *pairs);
// Write: one HRESULT per item into errors and the overall result into master; the callback zeroes
// tpTi of every pair it handled so that the toolkit stores none of those values. The values belong
// to the toolkit and are freed when the callback returns: a driver that keeps one copies it.
typedef int (*loWriteTagsProc)(const loCaller *caller, unsigned count, loTagPair *pairs,
                               VARIANT *values, HRESULT *errors, HRESULT *master);
// Update rates of the given items changed (tpAP).
typedef void (*loUpdateRatesProc)(const loCaller *caller, unsigned count, loTagPair *pairs);
// Subscription: count > 0 subscribes the first count pairs, count < 0 unsubscribes -count pairs.
typedef void (*loSubscribeProc)(const loCaller *caller, int count, loTagPair *pairs);

// Option flags of the driver record.
constexpr unsigned loOPT_CASE_INSENSITIVE_IDS = 0x80; // item ids compared without regard to case

// The driver record; zero it, then fill what applies.
struct loDriver
{
    unsigned ldRefreshRate;   // minimum update rate in milliseconds
    unsigned ldFlags;         // option flags
    char ldBranchSep;         // branch separator; the toolkit widens it with the C library's
                              // multibyte rules (LC_CTYPE), 0 = flat item space
    loWriteTagsProc ldWriteTags;
    loReadTagsProc ldReadTags;
    loUpdateRatesProc ldUpdateRates;
    loSubscribeProc ldSubscribe;
};

// Access rights of an item, as OPC counts them.
constexpr unsigned OPC_READABLE = 1;
constexpr unsigned OPC_WRITEABLE = 2;

// Qualities the toolkit itself sets.
constexpr WORD OPC_QUALITY_BAD = 0x00;
constexpr WORD OPC_QUALITY_WAITING_FOR_INITIAL_DATA = 0x20;
constexpr WORD OPC_QUALITY_GOOD = 0xC0;

// Most records one cache update takes.
constexpr unsigned loCACHE_UPDATE_MAX = 64;

// Creates a service from a copy of the driver record. tagCount is the expected number of items
// (the item table grows beyond it when needed).
int loServiceCreate(loService **service, const loDriver *driver, unsigned tagCount);

// Destroys a service with its items and cache. Afterwards the pointer is no longer a service.
// Client objects still alive keep the memory until they go; they call no driver callback any
// more and their operations fail.
int loServiceDestroy(loService *service);

// Registers an item. *ti receives its tag id (never 0), or 0 when the item was refused (an item
// id already taken, compared as the option flags say, or an empty one). realTag is handed back
// in the callbacks' tag pairs; rights is OPC_READABLE / OPC_WRITEABLE; value gives the item's
// type and first cached value (quality "waiting for initial data"). flags, euType and euInfo are
// reserved (0, 0, null).
int loAddRealTag(loService *service, loTagId *ti, void *realTag, const char *itemId, int flags,
                 unsigned rights, const VARIANT *value, int euType, const VARIANT *euInfo);

// Copies count (at most loCACHE_UPDATE_MAX) tag-value records into the cache. Records with tag id
// 0 are skipped; records of unknown tag ids are skipped and reported as ENOENT after the others
// were stored. timestamp, when not null, replaces the time stamp of every record.
int loCacheUpdate(loService *service, unsigned count, const loTagValue *values, const FILETIME *timestamp);

// The bandwidth figure of all clients (client is reserved and may be null): the share of the time
// since the previous question that went into delivering data changes, in percent. -1 for a bad
// service.
int loGetBandwidth(loService *service, void *client);

// ---- Read side: tests and the client surface look into the service through these.

struct loItemInfo
{
    loTagId ti;
    void *realTag;
    unsigned rights;
    VARTYPE type; // the item's type, from its registration
};

// The tag id of an item id (as the option flags compare), 0 when there is none.
loTagId loFindItem(loService *service, const char *itemId);

// Registration data of an item.
int loGetItemInfo(loService *service, loTagId ti, loItemInfo *info);

// A copy of an item's cached record. out->tvValue is overwritten, not cleared first; the caller
// clears it with VariantClear.
int loReadCache(loService *service, loTagId ti, loTagValue *out);

// Number of items registered; 0 for a bad service.
unsigned loItemCount(loService *service);

// The branch separator as the service widened it; 0 for a bad service or a flat item space.
wchar_t loBranchSeparator(loService *service);

// The driver record the service was created with.
int loGetDriver(loService *service, loDriver *driver);

// Counters of cache updates since creation or the last reset.
constexpr unsigned loCACHE_STATS_RECENT = 32;
struct loCacheStats
{
    unsigned long long updates;  // accepted cache-update calls
    unsigned long long records;  // records passed in them
    unsigned recentCount;        // entries in recent
    unsigned recent[loCACHE_STATS_RECENT]; // counts passed in the latest calls, oldest first
};
int loGetCacheStats(loService *service, loCacheStats *stats);
int loResetCacheStats(loService *service);

// ---- Client objects: one per OPC client, made by the program's class factory.

// The client object; it answers IUnknown (and, without an outer object, the OPC server interface).
struct LightOPCServer;

// The OPC server interface that a client asks the class factory for.
extern const IID IID_IOPCServer;

// OPC result codes used by the toolkit and its drivers.
constexpr HRESULT OPC_E_INVALIDHANDLE = HRESULT(0xC0040001u);
constexpr HRESULT OPC_E_BADTYPE = HRESULT(0xC0040004u);
constexpr HRESULT OPC_E_BADRIGHTS = HRESULT(0xC0040006u);
constexpr HRESULT OPC_E_UNKNOWNITEMID = HRESULT(0xC0040007u);
constexpr HRESULT OPC_E_RANGE = HRESULT(0xC004000Bu);

// Called once a client object has gone (its last reference released), on a toolkit thread. name is
// the name given at creation, handed back so the program can free it.
typedef void (*loClientReleaseProc)(wchar_t *name, loService *service, LightOPCServer *client);

// Creates a client object of the service. Without outer, *inner is the object's IUnknown holding
// the creation reference. With outer, the object is aggregated: *inner is its own (non-delegating)
// IUnknown and every other interface delegates to outer. The client runs on its own thread. flags
// is reserved (0). 0 on success; EBADF for a service that is not live.
int loClientCreate_agg(loService *service, LightOPCServer **client, IUnknown *outer, IUnknown **inner, int flags,
                       const loVendorInfo *vendor, loClientReleaseProc release, wchar_t *name);

// Client states.
constexpr int loOP_OPERATE = 1;
constexpr int OPC_STATUS_RUNNING = 1;
constexpr int OPC_STATUS_FAILED = 2;
constexpr int OPC_STATUS_NOCONFIG = 3;
constexpr int OPC_STATUS_SUSPENDED = 4;
constexpr int OPC_STATUS_TEST = 5;

// Sets the state that the client object reports (operation loOP_OPERATE), with the reason given
// when the client is shut down. 0 on success.
int loSetState(loService *service, LightOPCServer *client, int operation, int state, const char *reason);

// Registers the OPC DA 1.0 and 2.0 component categories as implemented by the class (in the
// classes root of the registry). S_OK, or E_ACCESSDENIED when the store cannot be written.
HRESULT loRegisterCategories(REFCLSID clsid, int flags);

// The two component categories.
extern const GUID CATID_OPCDAServer10;
extern const GUID CATID_OPCDAServer20;
