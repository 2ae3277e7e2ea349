#!/usr/bin/python3
"""The demo's IEC 60870-5-104 station: the project's scripted station (tests/peers/iec104_slave.py,
built on scapy's IEC 104 layers) on 127.0.0.1, with the objects of the example type "Demo IEC
60870-5-104 device": floats 1001 (voltage) and 1002 (current), scaled 1003 (raw), counter 2001
(energy), single points 3001 (breaker) and 3002 (alarm). It answers the station interrogation with
all of them and, once data transfer runs, sends them spontaneously every second with new values.
Prints "PORT <n>" once the station listens; runs until killed.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import threading
import time

STATION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers", "iec104_slave.py")


def objects(tick, cot):
    voltage = 230.0 + 5.0 * math.sin(tick / 3.0)
    current = 12.0 + 2.0 * math.cos(tick / 4.0)
    return [
        {"type": "M_ME_NC_1", "cot": cot, "ioa": 1001, "io": {"scaled_value": round(voltage, 2)},
         "more": [{"ioa": 1002, "io": {"scaled_value": round(current, 2)}}]},
        {"type": "M_ME_NB_1", "cot": cot, "ioa": 1003, "io": {"scaled_value": (tick * 7) % 1000}},
        {"type": "M_IT_NA_1", "cot": cot, "ioa": 2001, "io": {"counter_value": 100000 + tick * 13}},
        {"type": "M_SP_NA_1", "cot": cot, "ioa": 3001, "io": {"spi_value": tick % 2},
         "more": [{"ioa": 3002, "io": {"spi_value": 1 if tick % 10 == 0 else 0}}]},
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    station = subprocess.Popen([sys.executable, STATION, "--port", str(args.port)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    lock = threading.Lock()
    started = threading.Event()

    def send(command):
        with lock:
            station.stdin.write(json.dumps(command) + "\n")
            station.stdin.flush()

    def read_events():
        for line in station.stdout:
            if line.startswith("PORT"):
                print(line.strip(), flush=True)
                continue
            try:
                event = json.loads(line)
            except ValueError:
                continue
            # Spontaneous data only while the master has started data transfer.
            if event.get("ev") == "rx" and event.get("fn") == "startdt_act":
                started.set()
            elif event.get("ev") == "closed" or event.get("fn") == "stopdt_act":
                started.clear()

    threading.Thread(target=read_events, daemon=True).start()
    tick = 0
    try:
        while station.poll() is None:
            # Cause 20: the answer to the station interrogation (the station adds it to the
            # group of the interrogation); cause 3: spontaneous.
            send({"op": "set", "gi": objects(tick, 20)})
            if started.is_set():
                send({"op": "send", "asdus": objects(tick, 3)})
            tick += 1
            time.sleep(1.0)
    except (KeyboardInterrupt, BrokenPipeError):
        pass
    finally:
        station.kill()


if __name__ == "__main__":
    main()
