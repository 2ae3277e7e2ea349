#!/usr/bin/python3
"""A Modbus slave for the tests, built on pymodbus, over TCP or UDP on a loopback port, that prints
every request it answers.

    /usr/bin/python3 pymodbus_logging_slave.py [--udp [--call N]] [--port N] [--size N]

The tables hold the pattern of peer_modbus_slave: holding register i = i, input register
i = 0x8000 + i, coil i = 1 when i % 3 == 0, discrete input i = 1 when i is odd; addresses start at
0. Every unit id is answered. Once it serves it prints "PORT <n>"; then one line per answered
request, "REQ <unit> <function> <address> <count>" (address and count 0 for function 17), and after
every write the written part of the table as the slave now holds it, "MEM <function> <address>
<values>" (registers in decimal separated by commas, coils as 0/1 digits). It runs until killed or
until its standard input closes (the test that started it ended).

With --call N it plays a field device that calls in over UDP: once it serves, it sends one datagram
"hello" from its own socket to 127.0.0.1:N, so that a master listening there learns where it is,
and then answers the master's requests as before.
"""

import argparse
import asyncio
import logging

from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer, ModbusUdpServer

from pymodbus_common import pattern_tables, serve, tcp_port, udp_port


class LoggingSlaveContext(ModbusSlaveContext):
    """Remembers the table access of the request being served and prints writes."""

    last = None

    def validate(self, fc_as_hex, address, count=1):
        self.last = (fc_as_hex, address, count)
        return super().validate(fc_as_hex, address, count)

    def setValues(self, fc_as_hex, address, values):
        super().setValues(fc_as_hex, address, values)
        if fc_as_hex in (15, 16):
            now = super().getValues(fc_as_hex, address, len(values))
            if fc_as_hex == 15:
                text = "".join("1" if v else "0" for v in now)
            else:
                text = ",".join(str(v) for v in now)
            print(f"MEM {fc_as_hex} {address} {text}", flush=True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--udp", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--size", type=int, default=10000)
    parser.add_argument("--call", type=int, default=0)
    args = parser.parse_args()
    logging.basicConfig(level=logging.CRITICAL)

    store = LoggingSlaveContext(**pattern_tables(args.size))
    context = ModbusServerContext(slaves=store, single=True)

    def log_response(response):
        fc = response.function_code & 0x7F
        address, count = 0, 0
        if store.last is not None and store.last[0] == fc:
            address, count = store.last[1], store.last[2]
        store.last = None
        print(f"REQ {response.unit_id} {fc} {address} {count}", flush=True)
        return response, False

    if args.udp:
        server = ModbusUdpServer(context, address=("127.0.0.1", args.port), response_manipulator=log_response)
        if args.call:

            async def call_in():
                await server.serving
                server.protocol.sendto(b"hello", ("127.0.0.1", args.call))

            asyncio.ensure_future(call_in())
    else:
        server = ModbusTcpServer(
            context, address=("127.0.0.1", args.port), allow_reuse_address=True, response_manipulator=log_response
        )
    await serve(server, udp_port if args.udp else tcp_port)


if __name__ == "__main__":
    asyncio.run(main())
