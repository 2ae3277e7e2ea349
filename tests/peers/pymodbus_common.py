"""What the pymodbus test slaves share: the tables of peer_modbus_slave, and serving on a loopback
port until the test that started the slave ends.

The tables: holding register i = i, input register i = 0x8000 + i, coil i = 1 when i % 3 == 0,
discrete input i = 1 when i is odd; addresses start at 0.
"""

import asyncio
import os
import sys
import threading

from pymodbus.datastore import ModbusSequentialDataBlock


def pattern_tables(size):
    """The keyword arguments of a slave context holding the pattern tables, size entries each."""
    return dict(
        di=ModbusSequentialDataBlock(0, [i % 2 == 1 for i in range(size)]),
        co=ModbusSequentialDataBlock(0, [i % 3 == 0 for i in range(size)]),
        hr=ModbusSequentialDataBlock(0, [i & 0xFFFF for i in range(size)]),
        ir=ModbusSequentialDataBlock(0, [(0x8000 + i) & 0xFFFF for i in range(size)]),
        zero_mode=True,
    )


def tcp_port(server):
    return server.server.sockets[0].getsockname()[1]


def udp_port(server):
    return server.protocol.get_extra_info("sockname")[1]


def _exit_when_stdin_closes():
    sys.stdin.read()
    os._exit(0)


async def serve(server, port_of):
    """Prints "PORT <n>" once server serves, then serves until killed or until standard input
    closes (the test that started the slave ended)."""
    threading.Thread(target=_exit_when_stdin_closes, daemon=True).start()
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    print(f"PORT {port_of(server)}", flush=True)
    await task
