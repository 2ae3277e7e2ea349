/*
 * Checks raw bytes against the APCI rules and sorts them into I-, S- and U-frames, copies only
 * well-formed frames into an Apdu, reads the 15-bit send and receive numbers from the control
 * octets, and names the function a U-frame carries.
 */
#include "iec/apdu.h"

#include <cstring>

namespace iec60870_5_10x {

Apdu::Format Apdu::check(const uchar *data, int length)
{
    if (!data || length < HeaderSize || length > 256 || data[0] != StartByte || data[1] + 2 != length)
        return Invalid;
    const quint8 c = data[2];
    if (!(c & 0x01))
        return IFrame;
    if ((c & 0x03) == 0x01)
        return length == HeaderSize ? SFrame : Invalid;
    // A U-frame has no ASDU, so its length byte must be 4.
    if (data[1] != 4)
        return Invalid;
    // One kind of function only: STARTDT, STOPDT or TESTFR bits, never mixed.
    if (c & 0x0C)
        return c < 0x10 ? UFrame : Invalid;
    if (c & 0x30)
        return (c & 0xCC) ? Invalid : UFrame;
    return c >= 0x40 ? UFrame : Invalid;
}

bool Apdu::assign(const uchar *data, int n)
{
    if (check(data, n) == Invalid)
        return false;
    std::memcpy(bytes, data, size_t(n));
    length = n;
    return true;
}

quint16 Apdu::sendNumberOf(const uchar *data, int length)
{
    // Control octets 1-2 are read low byte first, and the format bit is shifted off. For example,
    // 0x04 0x00 gives 2.
    return length >= 4 ? quint16((data[2] | (data[3] << 8)) >> 1) : 0;
}

quint16 Apdu::receiveNumberOf(const uchar *data, int length)
{
    return length >= 6 ? quint16((data[4] | (data[5] << 8)) >> 1) : 0;
}

QString Apdu::uFunctionName(int control)
{
    static const char *const names[] = {"StartAct", "StartCon", "StopAct", "StopCon", "TestAct", "TestCon"};
    for (int bit = 0; bit < 6; ++bit) {
        if (control & (0x04 << bit))
            return QString::fromLatin1(names[bit]);
    }
    return QString();
}

} // namespace iec60870_5_10x
