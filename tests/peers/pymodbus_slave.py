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

from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

from pymodbus_common import pattern_tables, serve, tcp_port


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--size", type=int, default=10000)
    args = parser.parse_args()
    logging.basicConfig(level=logging.CRITICAL)

    store = ModbusSlaveContext(**pattern_tables(args.size))
    context = ModbusServerContext(slaves=store, single=True)
    server = ModbusTcpServer(context, address=("127.0.0.1", args.port), allow_reuse_address=True)
    await serve(server, tcp_port)


if __name__ == "__main__":
    asyncio.run(main())
