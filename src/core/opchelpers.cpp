/*
 * Turns OPC quality codes and VARIANT values into texts and compares VARIANTs by type and payload.
 * It also converts between QDateTime and FILETIME counts, which are 100-nanosecond intervals since
 * the FILETIME epoch, clamping values that do not fit.
 */
#include "core/opchelpers.h"

#include <limits>

namespace opc {

namespace {

const QDateTime &fileTimeEpoch()
{
    // A function-local static, built once on first use and shared by every conversion.
    static const QDateTime epoch(QDate(1601, 1, 1), QTime(0, 0), Qt::UTC);
    return epoch;
}

} // namespace

QString qualityText(quint16 quality)
{
    // Only exact values match, so any code not listed, such as 193, gets the default text.
    switch (quality) {
    case 0: return QStringLiteral("BAD");
    case 4: return QStringLiteral("CONFIG ERROR");
    case 8: return QStringLiteral("NOT CONNECTED");
    case 12: return QStringLiteral("DEVICE FAILURE");
    case 16: return QStringLiteral("SENSOR FAILURE");
    case 20: return QStringLiteral("LAST KNOWN");
    case 24: return QStringLiteral("COMM FAILURE");
    case 28: return QStringLiteral("OUT OF SERVICE");
    case 32: return QStringLiteral("WAITING FOR INITIAL DATA");
    case 64: return QStringLiteral("UNCERTAIN");
    case 68: return QStringLiteral("LAST USABLE");
    case 80: return QStringLiteral("SENSOR CAL");
    case 84: return QStringLiteral("EGU EXCEEDED ");
    case 88: return QStringLiteral("SUB NORMAL");
    case 192: return QStringLiteral("GOOD");
    case 216: return QStringLiteral("LOCAL OVERRIDE ");
    default: return QStringLiteral("UNCKNOWN");
    }
}

QString variantText(const VARIANT &value)
{
    // Types not listed, such as strings or dates, give an empty text. Reals keep six significant
    // digits: 3.14159265 becomes "3.14159".
    switch (value.vt) {
    // CHAR may be unsigned on some targets; VT_I1 is signed by definition.
    case VT_I1: return QString::number(static_cast<qint8>(value.cVal));
    case VT_I2: return QString::number(value.iVal);
    case VT_I4: return QString::number(value.lVal);
    case VT_INT: return QString::number(value.intVal);
    case VT_I8: return QString::number(qint64(value.llVal));
    case VT_UI1: return QString::number(value.bVal);
    case VT_UI2: return QString::number(value.uiVal);
    case VT_UI4: return QString::number(value.ulVal);
    case VT_UINT: return QString::number(value.uintVal);
    case VT_UI8: return QString::number(quint64(value.ullVal));
    case VT_R4: return QString::number(double(value.fltVal), 'g', 6);
    case VT_R8: return QString::number(value.dblVal, 'g', 6);
    case VT_BOOL: return value.boolVal ? QStringLiteral("true") : QStringLiteral("false");
    default: return QString();
    }
}

bool variantEquals(const VARIANT &a, const VARIANT &b)
{
    if (a.vt != b.vt)
        return false;
    // Payloads are compared bit for bit over the type's width, so unused payload bytes never count.
    switch (a.vt) {
    // The cases are grouped by payload width, 2, 4 and 1 bytes, and each group is read through one
    // unsigned member of that width. All other types compare the full 8 bytes.
    case VT_I2:
    case VT_UI2:
        return a.uiVal == b.uiVal;
    case VT_I4:
    case VT_R4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
        return a.ulVal == b.ulVal;
    case VT_BOOL:
    case VT_I1:
    case VT_UI1:
        return a.bVal == b.bVal;
    default:
        return a.ullVal == b.ullVal;
    }
}

qint64 toFileTime(const QDateTime &time)
{
    const qint64 ms = fileTimeEpoch().msecsTo(time);
    // limit is the largest millisecond count whose product with 10000 still fits in a qint64.
    // Beyond it, or below its negative, the result saturates to the qint64 bounds instead of
    // overflowing.
    constexpr qint64 limit = std::numeric_limits<qint64>::max() / 10000;
    if (ms > limit)
        return std::numeric_limits<qint64>::max();
    if (ms < -limit)
        return std::numeric_limits<qint64>::min();
    // One millisecond is 10000 intervals of 100 ns: one second after the epoch gives 10,000,000.
    return ms * 10000;
}

QDateTime fromFileTime(qint64 value)
{
    // Integer division drops anything under a millisecond: 15,000 becomes 1 ms after the epoch.
    return fileTimeEpoch().addMSecs(value / 10000);
}

qint64 fileTimeValue(const FILETIME &time)
{
    // The two 32-bit halves are joined. A count with the top bit set does not fit a qint64 and is
    // clamped to its maximum.
    const quint64 v = (quint64(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return v > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(v);
}

FILETIME makeFileTime(qint64 value)
{
    // A negative count becomes 0, the epoch itself, since FILETIME holds an unsigned count. It is
    // then split into low and high 32-bit halves.
    const quint64 v = value < 0 ? 0 : quint64(value);
    return FILETIME{DWORD(v & 0xFFFFFFFFu), DWORD(v >> 32)};
}

FILETIME currentFileTime()
{
    return makeFileTime(toFileTime(QDateTime::currentDateTimeUtc()));
}

} // namespace opc
