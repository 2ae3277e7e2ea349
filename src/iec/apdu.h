#pragma once

// The APDU of IEC 60870-5-104: six bytes of APCI (start byte, length, four control octets) and,
// in an I-frame, the ASDU.

#include <QString>
#include <QtGlobal>

namespace iec60870_5_10x {

struct Apdu
{
    enum { HeaderSize = 6, MaxSize = 255 + 2, StartByte = 0x68 };
    enum Format { Invalid, IFrame, SFrame, UFrame };
    // U-frame function bytes (with the U marker 0x03).
    enum UFunction : quint8 {
        StartDtAct = 0x07,
        StartDtCon = 0x0B,
        StopDtAct = 0x13,
        StopDtCon = 0x23,
        TestFrAct = 0x43,
        TestFrCon = 0x83,
    };

    uchar bytes[MaxSize] = {};
    int length = 0;

    // The format of the length bytes at data, or Invalid when they are not one well-formed APDU.
    static Format check(const uchar *data, int length);
    // Copies a well-formed APDU; false (and nothing copied) otherwise.
    bool assign(const uchar *data, int length);

    Format format() const { return check(bytes, length); }
    quint8 control() const { return bytes[2]; }
    // Sequence numbers of the frame (N(S) of an I-frame, N(R) of an I- or S-frame).
    quint16 sendNumber() const { return sendNumberOf(bytes, length); }
    quint16 receiveNumber() const { return receiveNumberOf(bytes, length); }
    static quint16 sendNumberOf(const uchar *data, int length);
    static quint16 receiveNumberOf(const uchar *data, int length);

    // The name of the lowest function bit of a U-frame's control byte; empty when none is set.
    static QString uFunctionName(int control);
    QString uFunctionName() const { return uFunctionName(control()); }
};

} // namespace iec60870_5_10x
