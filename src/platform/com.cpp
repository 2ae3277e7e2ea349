/*
 * Implements the COM basics of com.h with the C library and Qt: GUID comparison, BSTR strings as a
 * 32-bit byte count followed by the characters and a terminator, VARIANT initialisation, clearing
 * and copying, the owning OwnedVariant holder, and VariantChangeType. A conversion passes through
 * one intermediate Number (signed, unsigned or real) built by numberOf, which toSigned, toUnsigned
 * and toReal then narrow with range checks. Text is the only payload that owns memory here, so
 * clearing and copying handle VT_BSTR apart from every other type.
 */
#include "platform/com.h"

#include <QString>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

bool operator==(const GUID &a, const GUID &b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3
        && std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

bool IsEqualGUID(REFGUID a, REFGUID b)
{
    return a == b;
}

// A BSTR points just past a 32-bit byte count and is followed by a zero terminator.
BSTR SysAllocStringLen(const OLECHAR *s, UINT length)
{
    // Keeps the byte count, stored in 32 bits, from wrapping: the largest length accepted is
    // 2147483643 characters; a longer one returns null like a failed allocation.
    if (length > (std::numeric_limits<UINT>::max() - 8) / sizeof(OLECHAR))
        return nullptr;
    // For length 3: 4 bytes of count plus 4 characters (terminator included) of 2 bytes, 12 bytes
    // in all; the pointer returned is at offset 4.
    auto *block = static_cast<char *>(std::malloc(sizeof(uint32_t) + (length + 1) * sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    const uint32_t bytes = length * sizeof(OLECHAR);
    std::memcpy(block, &bytes, sizeof bytes);
    auto *text = reinterpret_cast<OLECHAR *>(block + sizeof(uint32_t));
    // A null source with a nonzero length gives a zero-filled string of that length.
    if (s)
        std::memcpy(text, s, bytes);
    else
        std::memset(text, 0, bytes);
    // The terminator is not counted in the prefix.
    text[length] = 0;
    return text;
}

BSTR SysAllocString(const OLECHAR *s)
{
    // A null source gives null, not an empty string; otherwise the length is counted up to the
    // first zero.
    if (!s)
        return nullptr;
    UINT n = 0;
    while (s[n])
        ++n;
    return SysAllocStringLen(s, n);
}

void SysFreeString(BSTR s)
{
    // Frees the whole block from its start, 4 bytes before the pointer, so only pointers returned
    // by SysAllocStringLen may be passed.
    if (s)
        std::free(reinterpret_cast<char *>(s) - sizeof(uint32_t));
}

UINT SysStringLen(BSTR s)
{
    if (!s)
        return 0;
    uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<char *>(s) - sizeof(uint32_t), sizeof bytes);
    // The prefix holds bytes: a prefix of 6 gives 3 characters.
    return bytes / sizeof(OLECHAR);
}

void VariantInit(VARIANT *v)
{
    if (!v)
        return;
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT *v)
{
    if (!v)
        return E_POINTER;
    // Only a text payload is freed; then every type is reset to VT_EMPTY with a zeroed payload.
    if (v->vt == VT_BSTR)
        SysFreeString(v->bstrVal);
    VariantInit(v);
    return S_OK;
}

HRESULT platform::variantCopyText(VARIANT *dest, const VARIANT *src)
{
    if (!dest || !src)
        return E_POINTER;
    // Without this, clearing dest would free the string that is about to be copied.
    if (dest == src)
        return S_OK;
    // The copy is built in a temporary and dest is cleared only after the duplicate exists, so on
    // E_OUTOFMEMORY dest keeps its old value; a null text is copied as null.
    VARIANT copy = *src;
    if (src->vt == VT_BSTR && src->bstrVal) {
        copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (!copy.bstrVal)
            return E_OUTOFMEMORY;
    }
    VariantClear(dest);
    *dest = copy;
    return S_OK;
}

OwnedVariant::OwnedVariant() noexcept
{
    VariantInit(&m_value);
}

OwnedVariant::OwnedVariant(const VARIANT &source)
{
    VariantInit(&m_value);
    // m_value is VT_EMPTY first, so a failed copy leaves it empty and m_result holds the reason.
    m_result = VariantCopy(&m_value, &source);
}

OwnedVariant::OwnedVariant(const OwnedVariant &other)
    : OwnedVariant(other.m_value)
{
}

OwnedVariant::OwnedVariant(OwnedVariant &&other) noexcept
    : m_value(other.m_value)
    , m_result(other.m_result)
{
    // The source is reset to VT_EMPTY so its destructor frees nothing that now belongs here.
    VariantInit(&other.m_value);
}

OwnedVariant &OwnedVariant::operator=(const OwnedVariant &other)
{
    // The new copy is made first and then moved in, so the old value is freed only once the copy
    // exists.
    if (this != &other)
        *this = OwnedVariant(other);
    return *this;
}

OwnedVariant &OwnedVariant::operator=(OwnedVariant &&other) noexcept
{
    if (this != &other) {
        VariantClear(&m_value);
        m_value = other.m_value;
        m_result = other.m_result;
        VariantInit(&other.m_value);
    }
    return *this;
}

OwnedVariant::~OwnedVariant()
{
    VariantClear(&m_value);
}

namespace {

// None marks a source that is not a number, for example text that does not parse.
enum class Num { Int, UInt, Real, None };

struct Number
{
    Num kind = Num::None;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
};

Number numberOf(const VARIANT &v)
{
    Number n;
    switch (v.vt) {
    // VT_EMPTY counts as 0 and true as -1, the value of VARIANT_TRUE; currency holds
    // ten-thousandths, so an int64 of 12345 gives 1.2345.
    case VT_EMPTY: n.kind = Num::Int; n.i = 0; break;
    case VT_I1: n.kind = Num::Int; n.i = v.cVal; break;
    case VT_I2: n.kind = Num::Int; n.i = v.iVal; break;
    case VT_I4: n.kind = Num::Int; n.i = v.lVal; break;
    case VT_INT: n.kind = Num::Int; n.i = v.intVal; break;
    case VT_I8: n.kind = Num::Int; n.i = v.llVal; break;
    case VT_ERROR: n.kind = Num::Int; n.i = v.scode; break;
    case VT_BOOL: n.kind = Num::Int; n.i = v.boolVal ? -1 : 0; break;
    case VT_UI1: n.kind = Num::UInt; n.u = v.bVal; break;
    case VT_UI2: n.kind = Num::UInt; n.u = v.uiVal; break;
    case VT_UI4: n.kind = Num::UInt; n.u = v.ulVal; break;
    case VT_UINT: n.kind = Num::UInt; n.u = v.uintVal; break;
    case VT_UI8: n.kind = Num::UInt; n.u = v.ullVal; break;
    case VT_R4: n.kind = Num::Real; n.d = v.fltVal; break;
    case VT_R8: n.kind = Num::Real; n.d = v.dblVal; break;
    case VT_DATE: n.kind = Num::Real; n.d = v.date; break;
    case VT_CY: n.kind = Num::Real; n.d = double(v.cyVal.int64) / 10000.0; break;
    case VT_BSTR: {
        // The trimmed text is tried as signed, then unsigned (which takes "18446744073709551615",
        // beyond the signed range), then real; text matching none stays None.
        const QString text = QString::fromUtf16(v.bstrVal, int(SysStringLen(v.bstrVal))).trimmed();
        bool ok = false;
        const qlonglong i = text.toLongLong(&ok);
        if (ok) { n.kind = Num::Int; n.i = i; break; }
        const qulonglong u = text.toULongLong(&ok);
        if (ok) { n.kind = Num::UInt; n.u = u; break; }
        const double d = text.toDouble(&ok);
        if (ok) { n.kind = Num::Real; n.d = d; }
        break;
    }
    default: break;
    }
    return n;
}

// Windows rounds to nearest (ties to even) when a real becomes an integer.
bool toSigned(const Number &n, int64_t lo, int64_t hi, int64_t &out)
{
    // With the default rounding mode, 2.5 gives 2 and 3.5 gives 4; -129 into the range of VT_I1
    // fails.
    switch (n.kind) {
    case Num::Int:
        if (n.i < lo || n.i > hi) return false;
        out = n.i;
        return true;
    case Num::UInt:
        // Every lo passed is negative, so an unsigned value is only checked against hi.
        if (n.u > uint64_t(hi)) return false;
        out = int64_t(n.u);
        return true;
    case Num::Real: {
        if (!std::isfinite(n.d)) return false;
        const double r = std::nearbyint(n.d);
        // double(hi) + 1 is a power of two for every width, so the bound is exact.
        if (r < double(lo) || r >= double(hi) + 1.0)
            return false;
        out = int64_t(r);
        return out >= lo && out <= hi;
    }
    default: return false;
    }
}

bool toUnsigned(const Number &n, uint64_t hi, uint64_t &out)
{
    switch (n.kind) {
    case Num::Int:
        // A negative integer never converts to an unsigned type.
        if (n.i < 0 || uint64_t(n.i) > hi) return false;
        out = uint64_t(n.i);
        return true;
    case Num::UInt:
        if (n.u > hi) return false;
        out = n.u;
        return true;
    case Num::Real: {
        if (!std::isfinite(n.d)) return false;
        const double r = std::nearbyint(n.d);
        // double(UINT64_MAX) already rounds to 2^64, so adding 1 would change nothing; the limit
        // is written out as 2^64.
        const double limit = hi == std::numeric_limits<uint64_t>::max() ? 18446744073709551616.0 : double(hi) + 1.0;
        if (r < 0 || r >= limit) return false;
        out = uint64_t(r);
        return true;
    }
    default: return false;
    }
}

double toReal(const Number &n)
{
    switch (n.kind) {
    case Num::Int: return double(n.i);
    case Num::UInt: return double(n.u);
    default: return n.d;
    }
}

} // namespace

// The flags are ignored. A source already of the target type is copied as it is; any other goes
// through numberOf.
HRESULT VariantChangeType(VARIANT *dest, const VARIANT *src, USHORT, VARTYPE vt)
{
    if (!dest || !src)
        return E_POINTER;
    if (src->vt == vt)
        return VariantCopy(dest, src);
    const Number n = numberOf(*src);
    VARIANT out;
    VariantInit(&out);
    out.vt = vt;
    if (vt == VT_BSTR) {
        QString text;
        switch (n.kind) {
        case Num::Int: text = QString::number(n.i); break;
        case Num::UInt: text = QString::number(n.u); break;
        // 17 significant digits are enough for the text to read back as the same double.
        case Num::Real: text = QString::number(n.d, 'g', 17); break;
        // Returns before dest is touched, as every failure below does.
        default: return DISP_E_TYPEMISMATCH;
        }
        out.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR *>(text.utf16()), UINT(text.size()));
        VariantClear(dest);
        *dest = out;
        return S_OK;
    }
    // A non-numeric source into a non-text type is a mismatch: "abc" into VT_I4 gives
    // DISP_E_TYPEMISMATCH.
    if (n.kind == Num::None)
        return DISP_E_TYPEMISMATCH;
    int64_t s = 0;
    uint64_t u = 0;
    bool ok = true;
    switch (vt) {
    // The payload is written even when the range check fails, but in that case dest is left
    // unchanged at the end.
    case VT_I1: ok = toSigned(n, INT8_MIN, INT8_MAX, s); out.cVal = CHAR(s); break;
    case VT_I2: ok = toSigned(n, INT16_MIN, INT16_MAX, s); out.iVal = SHORT(s); break;
    case VT_I4: ok = toSigned(n, INT32_MIN, INT32_MAX, s); out.lVal = LONG(s); break;
    case VT_INT: ok = toSigned(n, INT32_MIN, INT32_MAX, s); out.intVal = INT(s); break;
    case VT_I8: ok = toSigned(n, INT64_MIN, INT64_MAX, s); out.llVal = s; break;
    case VT_UI1: ok = toUnsigned(n, UINT8_MAX, u); out.bVal = BYTE(u); break;
    case VT_UI2: ok = toUnsigned(n, UINT16_MAX, u); out.uiVal = USHORT(u); break;
    case VT_UI4: ok = toUnsigned(n, UINT32_MAX, u); out.ulVal = ULONG(u); break;
    case VT_UINT: ok = toUnsigned(n, UINT32_MAX, u); out.uintVal = UINT(u); break;
    case VT_UI8: ok = toUnsigned(n, UINT64_MAX, u); out.ullVal = u; break;
    case VT_R4: {
        const double d = toReal(n);
        // Infinities and NaN pass; a finite value beyond the float range, such as 1e39, gives
        // DISP_E_OVERFLOW.
        ok = !std::isfinite(d) || std::fabs(d) <= double(std::numeric_limits<float>::max());
        out.fltVal = FLOAT(d);
        break;
    }
    case VT_R8: out.dblVal = toReal(n); break;
    case VT_DATE: out.date = toReal(n); break;
    // Any nonzero value, 0.5 included, becomes VARIANT_TRUE.
    case VT_BOOL: out.boolVal = toReal(n) != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    default: return DISP_E_BADVARTYPE;
    }
    if (!ok)
        return DISP_E_OVERFLOW;
    VariantClear(dest);
    *dest = out;
    return S_OK;
}

namespace platform {
int registerVariantMetaType()
{
    // Returns the type id Qt assigns.
    return qRegisterMetaType<VARIANT>("VARIANT");
}
}
