#!/usr/bin/python3
"""Modbus RTU slaves on one serial line for the tests, that stamp every byte they receive and send
to measure the silence between frames on the line.

    /usr/bin/python3 rtu_line_stamper.py PATH BAUD UNITS [--reply-delay SECONDS]
                                         [--twice N [--twice-gap-ms MS]]

PATH is the slave end of the line, BAUD its rate, UNITS a comma list of unit addresses. Each unit
answers function 03 (read holding registers); register i of unit u holds u * 100 + i. Frames are
taken by their length and checksum, not by the silence after them, so two frames that follow each
other without a gap still read as two.

Prints "READY", then one line per request:

    REQ <unit> <unit of the frame before it> <gap in microseconds> <start address> <received at>

With --twice N every Nth reply goes out a second time, MS milliseconds (default 2) after the
first, as from a slave behind a line that echoes; each copy prints

    TWICE <written at> <early>

when it has been written ("written at" on the same clock as "received at"; early is 1 when bytes
of the next request had arrived before the copy was written, 0 otherwise), so the REQ line after
it is the request that followed the copy, its gap counted from the copy.

The gap runs from the last byte of the frame before it on the line (a reply of these slaves, or a
request that got none) to the first byte of the request; "received at" is when that first byte
came (monotonic clock, microseconds). A reply is stamped just before it is
written: the master cannot have heard its last byte earlier. A byte that starts no request of
function 03 with a good checksum gives "BAD <hex>" and is dropped.
"""

import argparse
import os
import select
import struct
import sys
import time

import serial


def crc16(data):
    # CRC-16 of the serial line: reflected polynomial 0xA001, initial value 0xFFFF, sent low
    # byte first.
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(frame):
    return frame + struct.pack("<H", crc16(frame))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("path")
    parser.add_argument("baud", type=int)
    parser.add_argument("units")
    parser.add_argument("--reply-delay", type=float, default=0.001)
    parser.add_argument("--twice", type=int, default=0)
    parser.add_argument("--twice-gap-ms", type=float, default=2.0)
    args = parser.parse_args()
    replies = 0
    units = {int(u) for u in args.units.split(",")}

    line = serial.Serial(args.path, baudrate=args.baud, bytesize=8, parity="N", stopbits=1, timeout=0)
    fd = line.fileno()
    print("READY", flush=True)

    buf = b""
    first_at = 0  # when the first byte in buf arrived
    last_end = None  # when the last frame on the line ended
    last_unit = 0
    while True:
        select.select([fd], [], [])
        chunk = os.read(fd, 4096)
        now = time.monotonic_ns()
        if not chunk:
            return
        if not buf:
            first_at = now
        buf += chunk
        while len(buf) >= 8:
            frame = buf[:8]
            if frame[1] != 0x03 or crc16(frame) != 0:
                print("BAD", buf[:1].hex(), flush=True)
                buf = buf[1:]
                first_at = now
                continue
            buf = buf[8:]
            unit, _, start, count = struct.unpack(">BBHH", frame[:6])
            gap = (first_at - last_end) // 1000 if last_end is not None else -1
            print("REQ", unit, last_unit, gap, start, first_at // 1000, flush=True)
            last_unit = unit
            # A request glued to this one arrived with it.
            first_at = now
            if unit not in units or not 1 <= count <= 125:
                last_end = now
                continue
            time.sleep(args.reply_delay)
            values = [(unit * 100 + start + i) & 0xFFFF for i in range(count)]
            reply = with_crc(struct.pack(">BBB", unit, 0x03, 2 * count) + struct.pack(">%dH" % count, *values))
            last_end = time.monotonic_ns()
            os.write(fd, reply)
            replies += 1
            if args.twice > 0 and replies % args.twice == 0:
                time.sleep(args.twice_gap_ms / 1000.0)
                early, _, _ = select.select([fd], [], [], 0)
                last_end = time.monotonic_ns()
                os.write(fd, reply)
                print("TWICE", last_end // 1000, 1 if early else 0, flush=True)


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError, OSError):
        # The master's end of the line went away.
        sys.exit(0)
