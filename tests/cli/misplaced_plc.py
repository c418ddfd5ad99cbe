#!/usr/bin/python3
"""A device on pymodbus whose six values lie near where the soft PLC's map
(examples/routes/soft-plc.routes) looks for them, but not there: its manual was read one
register off, in the other byte order or in the other table.

Usage: misplaced_plc.py --listen 127.0.0.1:PORT   (port 0: a free one)
Prints "misplaced-plc: listening on 127.0.0.1:PORT" once it serves; stops on SIGTERM, and when
the test that started it dies.

  BOOL   TRUE in discrete input 16            (the map: coil:16)
  INT    -1234 in input register 1025         (the map: holding:1025)
  DINT   100000 in holding 2047..2048         (the map: holding:2048, one off)
  REAL   21.5 in holding 2050..2051, low word first (the map: high word first)
  LREAL  -2.25 in holding 4096..4099          (as the map says)
  STRING "Linie 3 bereit" in holding 1100..1115, each register's bytes swapped
Every other place holds a value of its own, none of them one of these.
"""
import asyncio
import ctypes
import logging
import signal
import struct
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusTcpServer

PR_SET_PDEATHSIG = 1
REGISTERS = 4608
BITS = 64
TEXT = b"Linie 3 bereit"


def words(fmt, value):
    """The value's registers, most significant first."""
    raw = struct.pack(">" + fmt, value)
    return [raw[i] << 8 | raw[i + 1] for i in range(0, len(raw), 2)]


def memory():
    holding = [(n * 37 + 11) & 0xFFFF for n in range(REGISTERS)]
    inputs = [(n * 53 + 7) & 0xFFFF for n in range(REGISTERS)]
    inputs[1025:1026] = words("h", -1234)
    holding[2047:2049] = words("i", 100000)
    holding[2050:2052] = list(reversed(words("f", 21.5)))
    holding[4096:4100] = words("d", -2.25)
    text = TEXT.ljust(32, b"\0")
    holding[1100:1116] = [text[i + 1] << 8 | text[i] for i in range(0, 32, 2)]
    coils = [False] * BITS
    discrete = [False] * BITS
    discrete[16] = True
    return holding, inputs, coils, discrete


async def main(port):
    holding, inputs, coils, discrete = memory()
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, holding),
                               ir=ModbusSequentialDataBlock(0, inputs),
                               co=ModbusSequentialDataBlock(0, coils),
                               di=ModbusSequentialDataBlock(0, discrete), zero_mode=True)
    server = ModbusTcpServer(ModbusServerContext(slaves=store, single=True),
                             address=("127.0.0.1", port))
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    bound = server.server.sockets[0].getsockname()[1]
    print(f"misplaced-plc: listening on 127.0.0.1:{bound}", flush=True)
    await task


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    # A test that crashes must not leave its peer running.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if len(sys.argv) != 3 or sys.argv[1] != "--listen" or not sys.argv[2].startswith("127.0.0.1:"):
        sys.exit("usage: misplaced_plc.py --listen 127.0.0.1:PORT")
    asyncio.run(main(int(sys.argv[2].split(":")[1])))
