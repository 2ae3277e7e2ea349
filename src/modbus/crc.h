#pragma once

// Checksum routines. Each takes the data, its length and the initial value; the tables follow
// from the polynomials.

#include <QtGlobal>

// CRC-16 with the reflected polynomial 0xA001; with initial value 0xFFFF it is CRC-16/MODBUS.
quint16 crc16(const void *data, unsigned length, quint16 initial);
// CRC-8 with polynomial 0x31, most significant bit first, table-driven and bit by bit.
quint8 crc8(const void *data, unsigned length, quint8 initial);
quint8 crc8Bitwise(const void *data, unsigned length, quint8 initial);
// CRC-32 with polynomial 0x04C11DB7, most significant bit first, no reflection, no final XOR.
quint32 crc32(const void *data, unsigned length, quint32 initial);
// One table step of each: T8[(crc XOR byte) & 0xFF], and ((a & 0xFF) << 8) XOR T32[index & 0xFF].
quint8 crc8Step(quint8 crc, quint8 byte);
quint32 crc32Step(quint32 a, unsigned index);
