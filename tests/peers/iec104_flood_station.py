#!/usr/bin/python3
"""An IEC 60870-5-104 controlled station on loopback, written with plain sockets from the standard,
that can turn hostile: it floods its master with TESTFR act and stops reading.

Usage: iec104_flood_station.py [--port N] [--ca N] [--period MS]

Prints "PORT n" once listening, then one line per event: "connected", "closed", "active" (STARTDT
confirmed), "interrogated" (station interrogation confirmed), "flooding" (a flood began on the
connection). Takes one connection at a time and the next one when it ends.

Until told otherwise it behaves: it confirms STARTDT act and TESTFR act, confirms a station
interrogation (activation confirmation, then termination), acknowledges I-frames with S-frames, and
sends a spontaneous short float (type 13, cause 3, object address 1) every period.

Commands on stdin, one per line:
  flood   from now on, on every connection: once the station interrogation is confirmed (at once
          on a connection where it already was), send TESTFR act without pause and never read again
  calm    stop flooding (a connection that flooded is closed)
  quit
"""

import argparse
import select
import socket
import struct
import sys
import time

STARTDT_ACT, STARTDT_CON = 0x07, 0x0B
TESTFR_ACT, TESTFR_CON = 0x43, 0x83
STOPDT_ACT, STOPDT_CON = 0x13, 0x23
C_IC_NA_1 = 100
M_ME_NC_1 = 13


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def u_frame(function):
    return bytes([0x68, 4, function, 0, 0, 0])


class Station:
    def __init__(self, args):
        self.ca = args.ca
        self.period = args.period / 1000.0
        self.flood_mode = False
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", args.port))
        self.listener.listen(4)
        self.conn = None
        say("PORT %d" % self.listener.getsockname()[1])

    # -- one connection

    def accept(self):
        self.conn, _ = self.listener.accept()
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.vs = 0
        self.vr = 0
        self.active = False
        self.interrogated = False
        self.flooding = False
        self.next_value = time.monotonic() + self.period
        self.value = 0.0
        say("connected")

    def drop(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None
            say("closed")

    def send(self, data):
        try:
            self.conn.sendall(data)
        except OSError:
            self.drop()

    def send_i(self, asdu):
        ns, nr = self.vs << 1, self.vr << 1
        self.send(bytes([0x68, len(asdu) + 4, ns & 0xFF, ns >> 8, nr & 0xFF, nr >> 8]) + asdu)
        self.vs = (self.vs + 1) % 32768

    def send_s(self):
        nr = self.vr << 1
        self.send(bytes([0x68, 4, 1, 0, nr & 0xFF, nr >> 8]))

    def handle(self, apdu):
        control = apdu[2]
        if control & 1 == 0:  # I-frame
            self.vr = (self.vr + 1) % 32768
            asdu = apdu[6:]
            self.send_s()
            if len(asdu) >= 6 and asdu[0] == C_IC_NA_1 and asdu[2] & 0x3F == 6:
                # Activation confirmation (cause 7), then termination (cause 10).
                for cause in (7, 10):
                    if self.conn is None:
                        return
                    self.send_i(bytes([asdu[0], asdu[1], cause]) + asdu[3:])
                self.interrogated = True
                say("interrogated")
        elif control & 3 == 3:  # U-frame
            if control == STARTDT_ACT:
                self.send(u_frame(STARTDT_CON))
                self.active = True
                say("active")
            elif control == TESTFR_ACT:
                self.send(u_frame(TESTFR_CON))
            elif control == STOPDT_ACT:
                self.send(u_frame(STOPDT_CON))
                self.active = False

    def read(self):
        try:
            data = self.conn.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.drop()
            return
        self.buf += data
        while self.conn is not None and len(self.buf) >= 2:
            if self.buf[0] != 0x68:
                self.drop()
                return
            length = self.buf[1] + 2
            if len(self.buf) < length:
                break
            apdu, self.buf = self.buf[:length], self.buf[length:]
            self.handle(apdu)

    def send_value(self):
        self.value += 1.0
        asdu = bytes([M_ME_NC_1, 1, 3, 0, self.ca & 0xFF, self.ca >> 8, 1, 0, 0])
        self.send_i(asdu + struct.pack("<f", self.value) + b"\x00")

    def start_flood(self):
        self.flooding = True
        self.conn.setblocking(False)
        self.flood = u_frame(TESTFR_ACT) * 4096
        self.flood_pos = 0
        say("flooding")

    def flood_some(self):
        # As much as the connection takes now, whole frames after whole frames (a send may take
        # part of one); nothing is ever read again.
        try:
            while True:
                sent = self.conn.send(self.flood[self.flood_pos:])
                if sent <= 0:
                    break
                self.flood_pos = (self.flood_pos + sent) % len(self.flood)
        except BlockingIOError:
            pass
        except OSError:
            self.drop()

    # -- the loop

    def command(self):
        line = sys.stdin.readline()
        if not line:
            return False
        word = line.strip()
        if word == "flood":
            self.flood_mode = True
        elif word == "calm":
            self.flood_mode = False
            if self.conn is not None and self.flooding:
                self.drop()
        elif word == "quit":
            return False
        return True

    def run(self):
        while True:
            readers = [sys.stdin]
            writers = []
            if self.conn is None:
                readers.append(self.listener)
            elif self.flooding:
                writers.append(self.conn)
            else:
                readers.append(self.conn)
            timeout = 0.05
            if self.conn is not None and not self.flooding and self.active:
                timeout = max(0.0, min(timeout, self.next_value - time.monotonic()))
            r, w, _ = select.select(readers, writers, [], timeout)
            if sys.stdin in r and not self.command():
                return
            if self.listener in r:
                self.accept()
            if self.conn is not None and self.conn in r:
                self.read()
            if self.conn is not None and self.conn in w:
                self.flood_some()
            if self.conn is None or self.flooding:
                continue
            if self.flood_mode and self.interrogated:
                self.start_flood()
                continue
            if self.active and time.monotonic() >= self.next_value:
                self.next_value = time.monotonic() + self.period
                self.send_value()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ca", type=int, default=1)
    parser.add_argument("--period", type=int, default=250)
    Station(parser.parse_args()).run()


if __name__ == "__main__":
    main()
