#!/usr/bin/python3
"""A third party on a serial line for the tests: it writes bytes onto the line without ever
leaving it silent for long (a babbling device, a second master, noise), and reads nothing.

    /usr/bin/python3 line_babbler.py PATH [--every-ms MS] [--for-s S] [--byte HEX]

PATH is the slave end of the line (the same one a slave script serves: both write towards the
master). One byte (default ff) goes every MS milliseconds (default 0.5) for S seconds (default 2),
paced by the monotonic clock, so a late wake-up is not followed by a burst. Prints "READY" once
the line is open, "START <monotonic us>" with the first byte and "DONE <bytes> <longest gap us>"
when it stops; it then exits.
"""

import argparse
import os
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("path")
    parser.add_argument("--every-ms", type=float, default=0.5)
    parser.add_argument("--for-s", type=float, default=2.0)
    parser.add_argument("--byte", default="ff")
    args = parser.parse_args()
    byte = bytes.fromhex(args.byte)
    # Write only, and no terminal settings of its own: the slave on the same end set them.
    fd = os.open(args.path, os.O_WRONLY | os.O_NOCTTY)
    print("READY", flush=True)
    step = args.every_ms / 1000.0
    start = time.monotonic()
    print("START", int(start * 1e6), flush=True)
    sent = 0
    longest = 0.0
    last = None
    due = start
    while True:
        now = time.monotonic()
        if now - start >= args.for_s:
            break
        if now < due:
            time.sleep(due - now)
            continue
        os.write(fd, byte)
        written = time.monotonic()
        if last is not None:
            longest = max(longest, written - last)
        last = written
        sent += 1
        due = max(due, written) + step
    os.close(fd)
    print("DONE", sent, int(longest * 1e6), flush=True)


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError, OSError):
        sys.exit(0)
