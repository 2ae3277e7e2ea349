#!/usr/bin/python3
"""A scripted IEC 60870-5-104 controlled station on loopback, built on scapy's IEC 104 layers.

Frames are built and parsed by scapy, not by the master under test. The ASDU layout is scapy's:
2-byte cause of transmission, 2-byte common address, 3-byte object address.

Usage: iec104_slave.py [--port N] [--udp-target PORT] [--ca N]

Prints "PORT n" once listening, then one JSON object per line for every event:
  {"ev": "connected"} / {"ev": "closed"}
  {"ev": "rx", "frame": "U", "fn": "startdt_act", "hex": "..."}   (hex: the APDU as received)
  {"ev": "rx", "frame": "S", "nr": 3, "hex": "..."}
  {"ev": "rx", "frame": "I", "ns": 0, "nr": 0, "type": 100, "cot": 6, "neg": 0, "ca": 1,
   "ioa": 0, "fields": {...}, "hex": "..."}  (fields: the information element as scapy decoded it)
  {"ev": "done", "op": "set", "id": 7}   a command has taken effect (id as the command gave it)
Reads one JSON command per line on stdin, each answered with "done" once it has taken effect
(a setting holds for the next frame read, frames to send are on the socket):
  {"op": "set", key: value...}   behaviour, see MODE below
  {"op": "send", "asdus": [desc...]}   I-frames; desc: {"type": "M_ME_NC_1", "cot": 3,
        "ioa": 1001, "io": {...}} or {"type": ..., "sq": 1, "ioa": 100, "ios": [{...}, ...]}
        or {"raw": "hex of an ASDU"}; optional "neg": 1, "ns_skip": n (a wrong N(S))
  {"op": "u", "fn": "testfr_act"}   a U-frame
  {"op": "bytes", "hex": "..."}   raw bytes as they are
  {"op": "close"}   closes the connection
  {"op": "target", "port": N}   (UDP) where the station's datagrams go from now on
  {"op": "listen", "on": false}   closes the connection and the listening socket, as a station
        that is switched off; "on": true listens again on the same port, as one that restarted
  {"op": "reset"}   back to the state after start: no connection (connections the master made
        and dropped meanwhile are refused), MODE as below, listening
  {"op": "quit"}
"""

import argparse
import copy
import json
import select
import socket
import sys
import time

from scapy.contrib.scada import iec104 as m

DEFAULT_MODE = {
    "startdt": "con",    # "con" | "ignore"
    "testfr": "con",     # "con" | "ignore"
    "ack": 1,            # S-frame after this many I-frames; 0 never
    "confirm": "ontime", # "ontime" | "negative" | "test" (test bit set) | "never" | "unknown" | "late"
    "late_ms": 0,
    "term": True,        # activation termination after an interrogation
    "gi": [],            # ASDU descs sent for a station or group interrogation (cause 20 + group)
    "reads": {},         # object address -> ASDU desc answered to a read (cause 5)
    "silent": False,     # nothing is answered at all
}
MODE = copy.deepcopy(DEFAULT_MODE)

U_BITS = {
    "startdt_act": 0x07, "startdt_con": 0x0B, "stopdt_act": 0x13, "stopdt_con": 0x23,
    "testfr_act": 0x43, "testfr_con": 0x83,
}


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def jsonable(value):
    if isinstance(value, (int, float, str)) or value is None:
        return value
    if isinstance(value, bytes):
        return value.hex()
    return str(value)


class Station:
    def __init__(self, args):
        self.args = args
        self.ca = args.ca
        self.udp = args.udp_target is not None
        self.conn = None
        self.buf = b""
        self.vs = 0
        self.vr = 0
        self.unacked = 0
        self.pending = []  # (due time, list of APDU bytes)
        self.sock = None
        self.port = args.port
        self.listen()
        print("PORT %d" % self.port, flush=True)

    def listen(self):
        if self.sock is not None:
            return
        if self.udp:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind(("127.0.0.1", self.port))
            self.target = ("127.0.0.1", self.args.udp_target)
            self.conn = self.sock
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind(("127.0.0.1", self.port))
            self.sock.listen(4)
        self.port = self.sock.getsockname()[1]

    def unlisten(self):
        self.drop()
        if self.sock is not None:
            self.sock.close()
            self.sock = None
            if self.udp:
                self.conn = None

    def refuse_waiting(self):
        """Closes the connections waiting in the listen queue: made by a master that is gone."""
        if self.sock is None or self.udp:
            return
        self.sock.setblocking(False)
        try:
            while True:
                self.sock.accept()[0].close()
        except OSError:
            pass
        self.sock.setblocking(True)

    # -- output

    def write(self, data):
        if self.conn is None:
            return
        try:
            if self.udp:
                self.sock.sendto(data, self.target)
            else:
                self.conn.sendall(data)
        except OSError:
            self.drop()

    def send_u(self, fn):
        self.write(bytes(m.IEC104_U_Message(**{fn: 1})))

    def send_s(self):
        self.unacked = 0
        self.write(bytes(m.IEC104_S_Message(rx_seq_num=self.vr)))

    def build(self, desc, ns_skip=0):
        ns = (self.vs + ns_skip) % 32768
        if "raw" in desc:
            asdu = bytes.fromhex(desc["raw"])
            apci = bytes([0x68, len(asdu) + 4, (ns << 1) & 0xFF, (ns >> 7) & 0xFF,
                          (self.vr << 1) & 0xFF, (self.vr >> 7) & 0xFF])
            frame = apci + asdu
        else:
            type_name = desc["type"]
            type_id = getattr(m, "IEC104_IO_ID_" + type_name)
            common = dict(tx_seq_num=ns, rx_seq_num=self.vr, type_id=type_id, cot=desc.get("cot", 3),
                          common_asdu_address=desc.get("ca", self.ca), ack=desc.get("neg", 0),
                          test=desc.get("test", 0))
            if desc.get("sq"):
                cls = getattr(m, "IEC104_IO_" + type_name)
                ios = [cls(**io) for io in desc["ios"]]
                frame = bytes(m.IEC104_I_Message_SeqIOA(information_object_address=desc["ioa"], io=ios, **common))
            else:
                cls = getattr(m, "IEC104_IO_" + type_name + "_IOA")
                ios = [cls(information_object_address=desc["ioa"], **desc.get("io", {}))]
                for extra in desc.get("more", []):
                    ios.append(cls(information_object_address=extra["ioa"], **extra.get("io", {})))
                frame = bytes(m.IEC104_I_Message_SingleIOA(io=ios, **common))
        self.vs = (self.vs + 1) % 32768
        self.unacked = 0
        return frame

    def send_asdus(self, descs, ns_skip=0, delay_ms=0):
        frames = [self.build(desc, ns_skip if i == 0 else 0) for i, desc in enumerate(descs)]
        if delay_ms > 0:
            self.pending.append((time.monotonic() + delay_ms / 1000.0, frames))
        else:
            for f in frames:
                self.write(f)

    # -- input

    def drop(self):
        if self.conn is not None and not self.udp:
            try:
                self.conn.close()
            except OSError:
                pass
            self.conn = None
            emit({"ev": "closed"})
        self.buf = b""
        self.vs = self.vr = self.unacked = 0
        self.pending = []

    def on_bytes(self, data):
        self.buf += data
        while len(self.buf) >= 2:
            if self.buf[0] != 0x68:
                emit({"ev": "garbage", "hex": self.buf.hex()})
                self.buf = b""
                return
            n = self.buf[1] + 2
            if len(self.buf) < n:
                return
            frame, self.buf = self.buf[:n], self.buf[n:]
            self.on_frame(frame)

    def on_frame(self, frame):
        try:
            p = m.IEC104_APDU(frame)
        except Exception as e:  # noqa: BLE001 - a frame scapy cannot take apart is reported as such
            emit({"ev": "malformed", "hex": frame.hex(), "error": str(e)})
            return
        name = type(p).__name__
        if name == "IEC104_U_Message":
            fn = [k for k in U_BITS if p.fields.get(k)]
            emit({"ev": "rx", "frame": "U", "fn": fn[0] if fn else "", "hex": frame.hex()})
            if MODE["silent"]:
                return
            if "startdt_act" in fn:
                self.vs = self.vr = self.unacked = 0
                if MODE["startdt"] == "con":
                    self.send_u("startdt_con")
            elif "testfr_act" in fn and MODE["testfr"] == "con":
                self.send_u("testfr_con")
            elif "stopdt_act" in fn:
                self.send_u("stopdt_con")
            return
        if name == "IEC104_S_Message":
            emit({"ev": "rx", "frame": "S", "nr": p.rx_seq_num, "hex": frame.hex()})
            return
        if not name.startswith("IEC104_I_Message"):
            emit({"ev": "malformed", "hex": frame.hex(), "error": name})
            return
        self.vr = (self.vr + 1) % 32768
        self.unacked += 1
        asdu = frame[6:]
        io = p.io[0] if getattr(p, "io", None) else None
        fields = {}
        ioa = None
        if io is not None and type(io).__name__ != "Raw":
            fields = {k: jsonable(v) for k, v in io.fields.items() if k != "information_object_address"}
            ioa = io.fields.get("information_object_address")
        elif len(asdu) >= 9:
            # A private type scapy does not know: the object address, then the element bytes.
            ioa = asdu[6] | (asdu[7] << 8) | (asdu[8] << 16)
            fields = {"raw": asdu[9:].hex()}
        emit({"ev": "rx", "frame": "I", "ns": p.tx_seq_num, "nr": p.rx_seq_num, "type": p.type_id,
              "cot": p.cot, "neg": p.ack, "ca": p.common_asdu_address, "ioa": ioa, "fields": fields,
              "hex": frame.hex()})
        if MODE["silent"]:
            return
        if MODE["ack"] and self.unacked >= MODE["ack"]:
            self.send_s()
        self.answer(p.type_id, asdu, ioa, fields)

    def mirror(self, asdu, cause, neg=0, test=0):
        b = bytearray(asdu)
        b[2] = (cause & 0x3F) | (0x40 if neg else 0) | (0x80 if test else 0)
        return {"raw": bytes(b).hex()}

    def answer(self, type_id, asdu, ioa, fields):
        confirm = MODE["confirm"]
        if confirm == "never":
            return
        delay = MODE["late_ms"] if confirm == "late" else 0
        if confirm == "unknown":
            self.send_asdus([self.mirror(asdu, 47)], delay_ms=delay)
            return
        neg = 1 if confirm == "negative" else 0
        test = 1 if confirm == "test" else 0
        if type_id == 102:  # read
            desc = MODE["reads"].get(str(ioa))
            if desc is None or neg:
                self.send_asdus([self.mirror(asdu, 47 if desc is None else 5, 1)], delay_ms=delay)
            else:
                self.send_asdus([dict(desc, cot=5)], delay_ms=delay)
            return
        out = [self.mirror(asdu, 7, neg, test)]
        if type_id == 100 and not neg and not test:
            qoi = fields.get("qoi", 20)
            out += [dict(desc, cot=qoi) for desc in MODE["gi"]]
            if MODE["term"]:
                out.append(self.mirror(asdu, 10))
        self.send_asdus(out, delay_ms=delay)

    # -- loop

    def command(self, line):
        cmd = json.loads(line)
        op = cmd.get("op")
        if op == "set":
            for k, v in cmd.items():
                if k != "op":
                    MODE[k] = v
        elif op == "send":
            self.send_asdus(cmd["asdus"], cmd.get("ns_skip", 0))
        elif op == "u":
            self.send_u(cmd["fn"])
        elif op == "s":
            self.send_s()
        elif op == "bytes":
            self.write(bytes.fromhex(cmd["hex"]))
        elif op == "close":
            self.drop()
        elif op == "target":
            self.target = ("127.0.0.1", cmd["port"])
        elif op == "listen":
            if cmd.get("on", True):
                self.listen()
            else:
                self.unlisten()
        elif op == "reset":
            self.drop()
            self.listen()
            self.refuse_waiting()
            MODE.clear()
            MODE.update(copy.deepcopy(DEFAULT_MODE))
        elif op == "quit":
            sys.exit(0)
        emit({"ev": "done", "op": op, "id": cmd.get("id")})

    def run(self):
        stdin_buf = b""
        while True:
            rlist = [sys.stdin.buffer] + ([self.sock] if self.sock is not None else [])
            if self.conn is not None and not self.udp:
                rlist.append(self.conn)
            timeout = 0.05 if self.pending else 0.5
            ready, _, _ = select.select(rlist, [], [], timeout)
            now = time.monotonic()
            due = [p for p in self.pending if p[0] <= now]
            self.pending = [p for p in self.pending if p[0] > now]
            for _, frames in due:
                for f in frames:
                    self.write(f)
            for r in ready:
                if r is sys.stdin.buffer:
                    chunk = sys.stdin.buffer.raw.read(65536)
                    if not chunk:
                        return
                    stdin_buf += chunk
                    while b"\n" in stdin_buf:
                        line, stdin_buf = stdin_buf.split(b"\n", 1)
                        if line.strip():
                            self.command(line.decode())
                    # The commands may have closed or opened sockets: ask select again.
                    break
                elif r is self.sock and not self.udp:
                    conn, _ = self.sock.accept()
                    if self.conn is not None:
                        self.drop()
                    self.conn = conn
                    self.buf = b""
                    self.vs = self.vr = self.unacked = 0
                    emit({"ev": "connected"})
                elif r is self.sock:
                    data = self.sock.recv(65536)
                    self.on_bytes(data)
                else:
                    try:
                        data = r.recv(65536)
                    except OSError:
                        data = b""
                    if not data:
                        self.drop()
                    else:
                        self.on_bytes(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--udp-target", type=int, default=None)
    ap.add_argument("--ca", type=int, default=1)
    Station(ap.parse_args()).run()


if __name__ == "__main__":
    main()
