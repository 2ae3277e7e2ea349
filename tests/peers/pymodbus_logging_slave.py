#!/usr/bin/python3
"""A Modbus slave for the tests, built on pymodbus, over TCP or UDP on a loopback port, that prints
every request it answers.

    /usr/bin/python3 pymodbus_logging_slave.py [--udp] [--port N] [--size N] [--hello PORT] [--miss N]

The tables hold the pattern of peer_modbus_slave: holding register i = i, input register
i = 0x8000 + i, coil i = 1 when i % 3 == 0, discrete input i = 1 when i is odd; addresses start at
0. Every unit id is answered. Once it serves it prints "PORT <n>"; then one line per answered
request, "REQ <unit> <function> <address> <count>" (address and count 0 for function 17), and after
every write the written part of the table as the slave now holds it, "MEM <function> <address>
<values>" (registers in decimal separated by commas, coils as 0/1 digits). It runs until killed or
until its standard input closes (the test that started it ended).

--hello PORT (UDP only): a slave that calls in, as one behind a listening UDP port of the master
does: until its first request it sends an empty datagram from its own port to 127.0.0.1:PORT every
100 ms; after that it only answers. --miss N: the N requests after the first answered one get no
reply (and no "REQ" line), as from a slave that missed them; later ones are answered again.
--call PORT is another name of --hello PORT.
"""

import argparse
import asyncio
import logging
import socket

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
    parser.add_argument("--hello", "--call", dest="hello", type=int, default=0)
    parser.add_argument("--miss", type=int, default=0)
    args = parser.parse_args()
    logging.basicConfig(level=logging.CRITICAL)

    store = LoggingSlaveContext(**pattern_tables(args.size))
    context = ModbusServerContext(slaves=store, single=True)

    answered = 0
    missed = 0

    def log_response(response):
        nonlocal answered, missed
        if answered > 0 and missed < args.miss:
            missed += 1
            store.last = None
            response.should_respond = False
            return response, False
        answered += 1
        fc = response.function_code & 0x7F
        address, count = 0, 0
        if store.last is not None and store.last[0] == fc:
            address, count = store.last[1], store.last[2]
        store.last = None
        print(f"REQ {response.unit_id} {fc} {address} {count}", flush=True)
        return response, False

    if args.udp:
        server = ModbusUdpServer(context, address=("127.0.0.1", args.port), response_manipulator=log_response)
    else:
        server = ModbusTcpServer(
            context, address=("127.0.0.1", args.port), allow_reuse_address=True, response_manipulator=log_response
        )

    async def call_in():
        await server.serving
        # The transport sends no empty datagram; a second handle of its socket does, from its port.
        own = server.protocol.get_extra_info("socket")
        with socket.fromfd(own.fileno(), own.family, own.type) as sender:
            while answered == 0 and missed == 0:
                sender.sendto(b"", ("127.0.0.1", args.hello))
                await asyncio.sleep(0.1)

    # Held here: the loop keeps only a weak reference to a task.
    calling_in = asyncio.ensure_future(call_in()) if args.udp and args.hello else None
    await serve(server, udp_port if args.udp else tcp_port)
    del calling_in


if __name__ == "__main__":
    asyncio.run(main())
