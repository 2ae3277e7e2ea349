#!/usr/bin/python3
"""A Modbus RTU slave for the tests, built on pymodbus's RTU framer, that speaks over its standard
input and output as hex text instead of a serial line.

    /usr/bin/python3 pymodbus_rtu_slave.py [--unit N] [--size N]

Each input line holds the hex bytes of one RTU request frame (CRC included, blanks allowed). For
each line the slave writes one line: the hex bytes of its RTU reply, or "-" when it does not
answer (bad CRC, another unit). The tables hold the pattern of peer_modbus_slave: holding register
i = i, input register i = 0x8000 + i, coil i = 1 when i % 3 == 0, discrete input i = 1 when i is odd.
"""

import argparse
import logging
import sys

from pymodbus.datastore import ModbusSlaveContext
from pymodbus.factory import ServerDecoder
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.pdu import ExceptionResponse, ModbusExceptions

from pymodbus_common import pattern_tables


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--unit", type=int, default=1)
    parser.add_argument("--size", type=int, default=10000)
    args = parser.parse_args()
    logging.basicConfig(level=logging.CRITICAL)

    store = ModbusSlaveContext(**pattern_tables(args.size))

    for line in sys.stdin:
        data = bytes.fromhex(line.strip())
        framer = ModbusRtuFramer(ServerDecoder())
        replies = []

        def handle(request):
            try:
                response = request.execute(store)
            except Exception:  # pylint: disable=broad-except
                response = ExceptionResponse(request.function_code, ModbusExceptions.SlaveFailure)
            response.unit_id = request.unit_id
            response.transaction_id = request.transaction_id
            replies.append(framer.buildPacket(response))

        framer.processIncomingPacket(data, handle, unit=[args.unit])
        print(replies[0].hex() if replies else "-", flush=True)


if __name__ == "__main__":
    main()
