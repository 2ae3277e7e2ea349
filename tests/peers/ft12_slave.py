#!/usr/bin/python3
"""A scripted IEC 60870-5-101 secondary station on a serial line (FT1.2, unbalanced).

Written from IEC 60870-5-1/-2/-101: fixed and variable frames with checksum, ACK/NACK, class 1
and class 2 data with ACD, FCB duplicate detection. ASDUs come from a small builder of its own
with the field sizes given on the command line. A Modbus RTU unit may share the line: frames
that do not begin with 0x10 or 0x68 and are addressed to --modbus-unit are read-holding-register
requests, answered with the register numbers as values.

Usage: ft12_slave.py --line PATH [--address N] [--addr-size N] [--cot-size N] [--ca-size N]
                     [--ioa-size N] [--ack fixed|e5] [--modbus-unit N] [--second-address N]
                     [--twice N [--twice-gap-ms MS] [--twice-e5]]

With --twice N every Nth answer goes out a second time, MS milliseconds (default 2) after the
first, as from a station (or an echo on the line) that sends an answer twice; with --twice-e5 the
second one is the single character 0xE5 instead, a stray acknowledgement.

Prints "READY" once the line is open, then one JSON object per line:
  {"ev": "rx", "fc": 3, "fcb": 1, "fcv": 1, "addr": 5, "raw": "...", "asdu": "...", "rep": false}
  {"ev": "tx", "raw": "..."}   {"ev": "cmd", "type": 45, "addr": 5}   {"ev": "modbus", "raw": "..."}
  {"ev": "twice", "raw": "..."}   the second copy of an answer (or the 0xE5) is on its way
  {"ev": "done", "op": "set", "id": 7}   a command has taken effect (id as the command gave it)
Reads one JSON command per line on stdin, each answered with "done" once it has taken effect
(it holds for the next frame read from the line):
  {"op": "set", key: n}   the next n requests: "silent" (not read), "lose" (executed, answer
        lost; "lose_command" only for user data, function 3), "nack", "checksum" (answer's
        checksum off by one), "prm" (PRM set); or {"op": "set", "ack": "e5"}; or
        {"op": "set", "delay_ms": n}: every answer from now on leaves n ms after its request was
        read, with "addr": a only the answers of station a (a station that answers late; the
        other answers meanwhile); {"op": "set", "repeat_delay_ms": n} (with "addr" as above):
        the answer to a repeated request (same FCB with FCV) leaves n ms later still, a
        station that takes longer the second time
  {"op": "points", "objects": [[ioa, 0|1], ...]}   single points answered to an interrogation,
        one ASDU each, over class 1
  {"op": "restart", "objects": [...]}   as a station that was restarted: the points become
        these, what it held is gone, its FCB memory forgotten, and end of initialization
        (M_EI_NA_1, cause 4) waits as class 1 data
  {"op": "class1" | "class2", "asdus": ["hex", ...]}   {"op": "quit"}
"""

import argparse
import json
import os
import select
import sys
import time
import termios
import tty

args = None
faults = {"silent": 0, "lose": 0, "lose_command": 0, "nack": 0, "checksum": 0, "prm": 0}
ack_mode = "fixed"
points = []


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def le(value, size):
    return bytes((value >> (8 * i)) & 0xFF for i in range(size))


def asdu(type_id, cot, ca, ioa, element, vsq=1):
    return (bytes([type_id, vsq]) + le(cot, args.cot_size) + le(ca, args.ca_size) + le(ioa, args.ioa_size)
            + element)


class Station:
    def __init__(self, address):
        self.address = address
        self.class1 = []
        self.class2 = []
        self.last_fcb = None
        self.last_answer = None
        # How long after a request its answer leaves, and how much longer when the request is a
        # repetition.
        self.delay_ms = 0
        self.repeat_delay_ms = 0

    def fixed(self, fc):
        acd = 0x20 if self.class1 else 0
        if fc in (0, 9) and not acd and ack_mode == "e5":
            return b"\xe5"
        return self.frame(bytes([acd | fc]))

    def frame(self, control, data=b""):
        a = le(self.address, args.addr_size)
        body = control + a + data
        cs = sum(body) & 0xFF
        if data:
            return bytes([0x68, len(body), len(body), 0x68]) + body + bytes([cs, 0x16])
        return bytes([0x10]) + body + bytes([cs, 0x16])

    def restart(self):
        self.class1 = []
        self.class2 = []
        self.last_fcb = None
        self.last_answer = None
        # End of initialization: cause of initialization 0 (local power switch on).
        self.class1.append(asdu(70, 4, self.address, 0, b"\x00"))

    def user_data(self, queue):
        data = queue.pop(0)
        acd = 0x20 if self.class1 else 0
        return self.frame(bytes([acd | 8]), data)

    def command(self, data):
        type_id = data[0]
        emit({"ev": "cmd", "type": type_id, "addr": self.address})
        cot_at = 2
        ca = int.from_bytes(data[cot_at + args.cot_size:cot_at + args.cot_size + args.ca_size], "little")
        confirm = bytearray(data)
        confirm[cot_at] = 7
        self.class1.append(bytes(confirm))
        if type_id == 100:
            for ioa, value in points:
                self.class1.append(asdu(1, 20, ca, ioa, bytes([1 if value else 0])))
            term = bytearray(data)
            term[cot_at] = 10
            self.class1.append(bytes(term))

    def answer(self, fc, fcv, fcb, data):
        """The answer to a request; None for no answer."""
        if fc == 0:
            self.last_fcb = None
            return self.fixed(0)
        if fcv:
            if self.last_fcb is not None and fcb == self.last_fcb and self.last_answer is not None:
                return ("rep", self.last_answer)
            self.last_fcb = fcb
        if fc == 3:
            if data:
                self.command(data)
            out = self.fixed(0)
        elif fc == 10:
            out = self.user_data(self.class1) if self.class1 else self.fixed(9)
        elif fc == 11:
            out = self.user_data(self.class2) if self.class2 else self.fixed(9)
        elif fc == 9:
            out = self.frame(bytes([0x0B | (0x20 if self.class1 else 0)]))
        else:
            out = self.frame(bytes([15]))
        self.last_answer = out
        return out


def spoil(out, station):
    """Applies a pending fault to an answer."""
    for key in ("nack", "checksum", "prm"):
        if faults[key] > 0:
            faults[key] -= 1
            if key == "nack":
                return station.frame(bytes([1]))
            b = bytearray(out if out != b"\xe5" else station.frame(bytes([0])))
            c = 1 if b[0] == 0x10 else 4
            if key == "prm":
                b[c] |= 0x40
            b[-2] = sum(b[c:-2]) & 0xFF
            if key == "checksum":
                b[-2] = (b[-2] + 1) & 0xFF
            return bytes(b)
    return out


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return le(crc, 2)


def main():
    global args, ack_mode
    p = argparse.ArgumentParser()
    p.add_argument("--line", required=True)
    p.add_argument("--address", type=int, default=5)
    p.add_argument("--second-address", type=int, default=-1)
    p.add_argument("--addr-size", type=int, default=1)
    p.add_argument("--cot-size", type=int, default=1)
    p.add_argument("--ca-size", type=int, default=1)
    p.add_argument("--ioa-size", type=int, default=2)
    p.add_argument("--ack", default="fixed")
    p.add_argument("--modbus-unit", type=int, default=-1)
    p.add_argument("--twice", type=int, default=0)
    p.add_argument("--twice-gap-ms", type=float, default=2.0)
    p.add_argument("--twice-e5", action="store_true")
    args = p.parse_args()
    answers = 0
    ack_mode = args.ack
    stations = {args.address: Station(args.address)}
    if args.second_address >= 0:
        stations[args.second_address] = Station(args.second_address)
    fd = os.open(args.line, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    emit({"ev": "ready"})
    delayed = []  # (due time, bytes)
    buf = b""
    stdin_buf = b""
    size = args.addr_size
    while True:
        wait = max(0.0, min(due for due, _ in delayed) - time.monotonic()) if delayed else 1.0
        ready, _, _ = select.select([fd, sys.stdin.fileno()], [], [], wait)
        now = time.monotonic()
        while delayed and delayed[0][0] <= now:
            os.write(fd, delayed.pop(0)[1])
        if sys.stdin.fileno() in ready:
            chunk = os.read(sys.stdin.fileno(), 4096)
            if not chunk:
                return
            stdin_buf += chunk
            while b"\n" in stdin_buf:
                line, stdin_buf = stdin_buf.split(b"\n", 1)
                if not line.strip():
                    continue
                cmd = json.loads(line)
                op = cmd.get("op")
                if op == "quit":
                    return
                if op == "set":
                    for key, value in cmd.items():
                        if key in faults:
                            faults[key] = int(value)
                        elif key == "ack":
                            ack_mode = value
                        elif key in ("delay_ms", "repeat_delay_ms"):
                            late = [stations[cmd["addr"]]] if "addr" in cmd else stations.values()
                            for st in late:
                                setattr(st, key, int(value))
                elif op == "points":
                    points[:] = [tuple(o) for o in cmd["objects"]]
                elif op == "restart":
                    points[:] = [tuple(o) for o in cmd.get("objects", points)]
                    stations[cmd.get("addr", args.address)].restart()
                elif op in ("class1", "class2"):
                    st = stations[cmd.get("addr", args.address)]
                    getattr(st, op).extend(bytes.fromhex(h) for h in cmd["asdus"])
                emit({"ev": "done", "op": op, "id": cmd.get("id")})
        if fd not in ready:
            continue
        try:
            buf += os.read(fd, 4096)
        except OSError:
            return
        while buf:
            if buf[0] == 0x10:
                n = size + 4
            elif buf[0] == 0x68:
                if len(buf) < 2:
                    break
                n = buf[1] + 6
            elif buf[0] == args.modbus_unit:
                n = 8
            else:
                buf = buf[1:]
                continue
            if len(buf) < n:
                break
            frame, buf = buf[:n], buf[n:]
            if frame[0] == args.modbus_unit:
                emit({"ev": "modbus", "raw": frame.hex()})
                if crc16(frame[:6]) != frame[6:8] or frame[1] != 3:
                    continue
                start = int.from_bytes(frame[2:4], "big")
                count = int.from_bytes(frame[4:6], "big")
                body = bytes([frame[0], 3, 2 * count]) + b"".join((start + i).to_bytes(2, "big") for i in range(count))
                os.write(fd, body + crc16(body))
                continue
            c = 1 if frame[0] == 0x10 else 4
            control = frame[c]
            addr = int.from_bytes(frame[c + 1:c + 1 + size], "little")
            data = frame[c + 1 + size:-2] if frame[0] == 0x68 else b""
            fc, fcv, fcb = control & 0x0F, (control >> 4) & 1, (control >> 5) & 1
            event = {"ev": "rx", "fc": fc, "fcb": fcb, "fcv": fcv, "addr": addr, "raw": frame.hex(),
                     "asdu": data.hex(), "rep": False, "t": time.monotonic()}
            if (sum(frame[c:-2]) & 0xFF) != frame[-2] or not control & 0x40 or addr not in stations:
                event["ignored"] = True
                emit(event)
                continue
            if faults["silent"] > 0:
                faults["silent"] -= 1
                event["ignored"] = True
                emit(event)
                continue
            station = stations[addr]
            out = station.answer(fc, fcv, fcb, data)
            if isinstance(out, tuple):
                event["rep"] = True
                out = out[1]
            emit(event)
            if faults["lose"] > 0:
                faults["lose"] -= 1
                continue
            if fc == 3 and faults["lose_command"] > 0:
                faults["lose_command"] -= 1
                continue
            out = spoil(out, station)
            emit({"ev": "tx", "raw": out.hex()})
            delay_ms = station.delay_ms + (station.repeat_delay_ms if event["rep"] else 0)
            due = time.monotonic() + delay_ms / 1000.0
            if delay_ms > 0:
                delayed.append((due, out))
            else:
                os.write(fd, out)
            answers += 1
            if args.twice > 0 and answers % args.twice == 0:
                second = b"\xe5" if args.twice_e5 else out
                emit({"ev": "twice", "raw": second.hex()})
                delayed.append((due + args.twice_gap_ms / 1000.0, second))
            # Kept in the order they leave: stations may answer with different delays.
            delayed.sort(key=lambda d: d[0])


if __name__ == "__main__":
    main()
