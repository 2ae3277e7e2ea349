/*
 * Computes CRC-16, CRC-8 and CRC-32 over a byte buffer from a start value the caller gives, with
 * no final XOR. Each width's 256-entry table is built once, on first use, by passing every byte
 * value through eight polynomial steps. crc8 works through crc8Step, and crc8Bitwise reaches the
 * same value without a table.
 */
#include "modbus/crc.h"

#include <array>

namespace {

using Table16 = std::array<quint16, 256>;
using Table8 = std::array<quint8, 256>;
using Table32 = std::array<quint32, 256>;

Table16 makeTable16()
{
    Table16 t{};
    for (unsigned i = 0; i < 256; ++i) {
        // Reflected: bits leave at the low end, so each step tests bit 0 and shifts right.
        quint16 c = quint16(i);
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? quint16((c >> 1) ^ 0xA001) : quint16(c >> 1);
        t[i] = c;
    }
    return t;
}

Table8 makeTable8()
{
    Table8 t{};
    for (unsigned i = 0; i < 256; ++i) {
        quint8 c = quint8(i);
        // Most significant bit first: for i = 1 the bit reaches 0x80 after seven shifts, and the
        // eighth shift gives 0x31, so t[1] is 0x31.
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80) ? quint8((c << 1) ^ 0x31) : quint8(c << 1);
        t[i] = c;
    }
    return t;
}

Table32 makeTable32()
{
    Table32 t{};
    for (unsigned i = 0; i < 256; ++i) {
        // The byte goes into the top eight bits, where each step tests bit 31.
        quint32 c = quint32(i) << 24;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}

const Table16 &table16()
{
    static const Table16 t = makeTable16();
    return t;
}

const Table8 &table8()
{
    static const Table8 t = makeTable8();
    return t;
}

const Table32 &table32()
{
    static const Table32 t = makeTable32();
    return t;
}

} // namespace

quint16 crc16(const void *data, unsigned length, quint16 initial)
{
    const Table16 &t = table16();
    const auto *p = static_cast<const quint8 *>(data);
    quint16 crc = initial;
    for (unsigned i = 0; i < length; ++i)
        crc = quint16((crc >> 8) ^ t[(crc ^ p[i]) & 0xFF]);
    return crc;
}

quint8 crc8(const void *data, unsigned length, quint8 initial)
{
    const auto *p = static_cast<const quint8 *>(data);
    quint8 crc = initial;
    for (unsigned i = 0; i < length; ++i)
        crc = crc8Step(crc, p[i]);
    return crc;
}

quint8 crc8Bitwise(const void *data, unsigned length, quint8 initial)
{
    const auto *p = static_cast<const quint8 *>(data);
    // An unsigned accumulator lets the shift carry past bit 7, and the mask after each byte drops
    // those bits, so the result equals crc8's.
    unsigned crc = initial;
    for (unsigned i = 0; i < length; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x80) ? (crc << 1) ^ 0x31 : crc << 1;
        crc &= 0xFF;
    }
    return quint8(crc);
}

quint32 crc32(const void *data, unsigned length, quint32 initial)
{
    const Table32 &t = table32();
    const auto *p = static_cast<const quint8 *>(data);
    quint32 crc = initial;
    for (unsigned i = 0; i < length; ++i)
        crc = (crc << 8) ^ t[((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}

quint8 crc8Step(quint8 crc, quint8 byte)
{
    return table8()[(crc ^ byte) & 0xFF];
}

quint32 crc32Step(quint32 a, unsigned index)
{
    return ((a & 0xFF) << 8) ^ table32()[index & 0xFF];
}
