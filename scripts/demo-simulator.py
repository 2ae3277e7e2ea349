#!/usr/bin/python3
"""The demo's Modbus TCP slave (pymodbus) on 127.0.0.1, default port 1502, unit 1, laid out like the
example type "Demo Modbus device": holding and input registers 0 uint16, 1-2 int32, 3-4 float32,
5 bool16; coils and discrete inputs 0-2. Every second the values move on. Prints "PORT <n>" once
it listens; runs until killed.
"""

import argparse
import asyncio
import logging
import math
import struct

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer


def registers(tick, offset):
    counter = (tick + offset) & 0xFFFF
    total = (tick * 1000 + offset) & 0xFFFFFFFF
    level = 50.0 + 25.0 * math.sin(tick / 3.0) + offset
    hi, lo = struct.unpack(">HH", struct.pack(">f", level))
    # The example type reads 32-bit values low word first.
    return [counter, total & 0xFFFF, total >> 16, lo, hi, tick % 2]


async def tick_forever(store):
    tick = 0
    while True:
        store.setValues(3, 0, registers(tick, 0))
        store.setValues(4, 0, registers(tick, 100))
        store.setValues(1, 0, [(tick >> b) & 1 == 1 for b in range(3)])
        store.setValues(2, 0, [((tick + 1) >> b) & 1 == 1 for b in range(3)])
        tick += 1
        await asyncio.sleep(1.0)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=1502)
    args = parser.parse_args()
    logging.basicConfig(level=logging.CRITICAL)
    store = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [False] * 16),
        co=ModbusSequentialDataBlock(0, [False] * 16),
        hr=ModbusSequentialDataBlock(0, [0] * 16),
        ir=ModbusSequentialDataBlock(0, [0] * 16),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves=store, single=True)
    server = ModbusTcpServer(context, address=("127.0.0.1", args.port), allow_reuse_address=True)
    ticker = asyncio.ensure_future(tick_forever(store))
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    print(f"PORT {server.server.sockets[0].getsockname()[1]}", flush=True)
    await asyncio.gather(task, ticker)


if __name__ == "__main__":
    asyncio.run(main())
