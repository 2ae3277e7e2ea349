#pragma once

// The COM basics that the rest of the program calls by their Windows names. Sizes follow the
// Windows ABI: LONG and DWORD are 32 bits (never `long`, which is 64 bits here).

#include <QMetaType>

#include <cstddef>
#include <cstdint>

typedef int32_t HRESULT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef float FLOAT;
typedef double DOUBLE;
typedef int32_t BOOL;
typedef int32_t SCODE;
typedef char CHAR;
typedef int8_t INT8;
typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef double DATE;
typedef char16_t OLECHAR;
typedef OLECHAR *BSTR;
typedef OLECHAR *LPOLESTR;
typedef const OLECHAR *LPCOLESTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// HRESULT values as Windows defines them.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001u);
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
constexpr HRESULT E_POINTER = HRESULT(0x80004003u);
constexpr HRESULT E_ABORT = HRESULT(0x80004004u);
constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
constexpr HRESULT E_UNEXPECTED = HRESULT(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = HRESULT(0x80070005u);
constexpr HRESULT E_HANDLE = HRESULT(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = HRESULT(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HRESULT(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = HRESULT(0x80040154u);
constexpr HRESULT RPC_E_CHANGED_MODE = HRESULT(0x80010106u);
constexpr HRESULT CO_E_NOTINITIALIZED = HRESULT(0x800401F0u);
constexpr HRESULT DISP_E_TYPEMISMATCH = HRESULT(0x80020005u);
constexpr HRESULT DISP_E_BADVARTYPE = HRESULT(0x80020008u);
constexpr HRESULT DISP_E_OVERFLOW = HRESULT(0x8002000Au);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

struct GUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID &REFGUID;
typedef const IID &REFIID;
typedef const CLSID &REFCLSID;

bool operator==(const GUID &a, const GUID &b);
inline bool operator!=(const GUID &a, const GUID &b) { return !(a == b); }
bool IsEqualGUID(REFGUID a, REFGUID b);

// 100 ns intervals since 1601-01-01 UTC, split as Windows stores it.
struct FILETIME
{
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// VARIANT type numbers as Windows defines them.
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};

union CY {
    LONGLONG int64;
};

// 16 bytes: the type, three reserved words and an 8-byte payload at offset 8.
struct VARIANT
{
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        void *byref;
    };
};
typedef VARIANT VARIANTARG;

static_assert(sizeof(VARIANT) == 16, "VARIANT keeps the Windows layout");
static_assert(offsetof(VARIANT, llVal) == 8, "VARIANT payload at offset 8");

void VariantInit(VARIANT *v);
HRESULT VariantClear(VARIANT *v);

namespace platform {
// VariantCopy with a text on either side: the source's string is duplicated, the destination's
// freed. Also answers the null pointers.
HRESULT variantCopyText(VARIANT *dest, const VARIANT *src);
} // namespace platform

// Numbers, nearly every value copied (a cache update copies one per item), are plain words on
// both sides: copied inline, without a call.
inline HRESULT VariantCopy(VARIANT *dest, const VARIANT *src)
{
    if (dest && src && src->vt != VT_BSTR && dest->vt != VT_BSTR) {
        *dest = *src;
        return S_OK;
    }
    return platform::variantCopyText(dest, src);
}
// Converts between the numeric, boolean and text types; overflow gives DISP_E_OVERFLOW.
HRESULT VariantChangeType(VARIANT *dest, const VARIANT *src, USHORT flags, VARTYPE vt);

// A VARIANT that owns its data: a copy taken with VariantCopy and cleared with VariantClear when
// the holder goes. A VARIANT handed to another thread, or kept beyond the call that received it,
// travels in one: a plain copy of a text keeps only the pointer to a string that its owner frees.
class OwnedVariant
{
public:
    OwnedVariant() noexcept;
    // When the copy cannot be made (no memory for the text) the holder stays VT_EMPTY and
    // copyResult says why.
    explicit OwnedVariant(const VARIANT &source);
    OwnedVariant(const OwnedVariant &other);
    OwnedVariant(OwnedVariant &&other) noexcept;
    OwnedVariant &operator=(const OwnedVariant &other);
    OwnedVariant &operator=(OwnedVariant &&other) noexcept;
    ~OwnedVariant();

    const VARIANT &get() const { return m_value; }
    const VARIANT *operator->() const { return &m_value; }
    HRESULT copyResult() const { return m_result; }

private:
    VARIANT m_value;
    HRESULT m_result = S_OK;
};

// Length-prefixed UTF-16 strings, freed with SysFreeString.
BSTR SysAllocString(const OLECHAR *s);
BSTR SysAllocStringLen(const OLECHAR *s, UINT length);
void SysFreeString(BSTR s);
UINT SysStringLen(BSTR s);

Q_DECLARE_METATYPE(VARIANT)

namespace platform {
// Registers VARIANT with the Qt meta-type system, so it can cross queued connections.
int registerVariantMetaType();
}
