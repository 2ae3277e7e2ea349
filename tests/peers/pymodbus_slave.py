#!/usr/bin/python3
"""A Modbus TCP slave for the tests, built on pymodbus, on a loopback port.

    /usr/bin/python3 pymodbus_slave.py [--port N] [--size N]

The tables hold the same pattern as peer_modbus_slave: holding register i = i, input register
i = 0x8000 + i, coil i = 1 when i % 3 == 0, discrete input i = 1 when i is odd; addresses start at
0. Every unit id is answered. Once it listens it prints "PORT <n>" and flushes; it runs until killed
or until its standard input closes (the test that started it ended).
"""

import argparse
import asyncio
import logging
import os
import sys
import threading

from pymodbus.datastore import (
    ModbusSequentialDataBlock,
    ModbusServerContext,
    ModbusSlaveContext,
)
from pymodbus.server.async_io import ModbusTcpServer


def exit_when_stdin_closes():
    sys.stdin.read()
    os._exit(0)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--size", type=int, default=10000)
    args = parser.parse_args()
    logging.basicConfig(level=logging.CRITICAL)

    n = args.size
    store = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [i % 2 == 1 for i in range(n)]),
        co=ModbusSequentialDataBlock(0, [i % 3 == 0 for i in range(n)]),
        hr=ModbusSequentialDataBlock(0, [i & 0xFFFF for i in range(n)]),
        ir=ModbusSequentialDataBlock(0, [(0x8000 + i) & 0xFFFF for i in range(n)]),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves=store, single=True)
    server = ModbusTcpServer(context, address=("127.0.0.1", args.port), allow_reuse_address=True)
    threading.Thread(target=exit_when_stdin_closes, daemon=True).start()
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    await task


if __name__ == "__main__":
    asyncio.run(main())
