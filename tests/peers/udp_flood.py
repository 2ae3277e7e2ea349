#!/usr/bin/python3
"""Floods a loopback UDP port with datagrams, unpaced, from a port of its own.

Usage: udp_flood.py --to PORT [--seconds S] [--size N]

Binds a loopback port and prints "PORT n" (so that a listening device can be told to expect it),
waits for the line "go" on stdin, then sends datagrams of N bytes (default 15, no Modbus or IEC
frame) to 127.0.0.1:PORT as fast as it can for S seconds (default 10), prints "SENT n" with the
number sent, and ends. "stop" on stdin ends the flood early.
"""

import argparse
import select
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--to", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--size", type=int, default=15)
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print("PORT %d" % sock.getsockname()[1], flush=True)
    if sys.stdin.readline().strip() != "go":
        return
    payload = bytes((0x66 + i) & 0xFF for i in range(args.size))
    target = ("127.0.0.1", args.to)
    sent = 0
    end = time.monotonic() + args.seconds
    while True:
        for _ in range(1024):
            try:
                sock.sendto(payload, target)
                sent += 1
            except OSError:
                # A refusal reported for an earlier datagram (nobody bound yet): go on.
                pass
        if time.monotonic() >= end or select.select([sys.stdin], [], [], 0)[0]:
            break
    print("SENT %d" % sent, flush=True)


if __name__ == "__main__":
    main()
