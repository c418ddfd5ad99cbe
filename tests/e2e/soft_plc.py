#!/usr/bin/python3
"""A soft PLC nobody here wrote, as pymodbus serves it over Modbus TCP: outputs in holding
registers 0..1023, 16-bit memory from 1024, 32-bit from 2048, 64-bit from 4096, booleans in
coils, every value high word first.

Usage: soft_plc.py --listen 127.0.0.1:PORT   (port 0: a free one)
Prints "soft-plc: listening on 127.0.0.1:PORT" once it serves; stops on SIGTERM, and when
the test that started it dies.

It holds TRUE in coil 16, -1234 in register 1025, 100000 in 2048..2049, 3.5 in 2050..2051,
-2.25 in 4096..4099 and a text of 32 bytes in 1100..1115. Every other coil and register
holds a value of its own (fill below), so that a stray write shows. It identifies itself
(function 43/14, basic and regular objects, and 17) as IDENTITY says.
"""
import asyncio
import ctypes
import logging
import signal
import struct
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.server.async_io import ModbusTcpServer

PR_SET_PDEATHSIG = 1
REGISTERS = 4608
COILS = 64
TEXT = b"Linie 3 bereit"
IDENTITY = {
    "VendorName": "Soft PLC Works",
    "ProductCode": "SP-3",
    "MajorMinorRevision": "3.0",
    "VendorUrl": "http://127.0.0.1/",
    "ProductName": "Soft PLC",
    "ModelName": "SP-3 on pymodbus",
    "UserApplicationName": "Linie 3",
}


def words(fmt, value):
    """The value's registers, most significant first."""
    raw = struct.pack(">" + fmt, value)
    return [raw[i] << 8 | raw[i + 1] for i in range(0, len(raw), 2)]


def fill_register(n):
    return (0xA000 + n) & 0xFFFF if n < 1024 else (n * 37 + 11) & 0xFFFF


def fill_coil(n):
    return n % 3 == 1


def memory():
    regs = [fill_register(n) for n in range(REGISTERS)]
    regs[1025:1026] = words("h", -1234)
    regs[2048:2050] = words("i", 100000)
    regs[2050:2052] = words("f", 3.5)
    regs[4096:4100] = words("d", -2.25)
    text = TEXT.ljust(32, b"\0")
    regs[1100:1116] = [text[i] << 8 | text[i + 1] for i in range(0, 32, 2)]
    coils = [fill_coil(n) for n in range(COILS)]
    coils[15:18] = [False, True, False]
    return regs, coils


async def main(port):
    regs, coils = memory()
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, regs),
                               co=ModbusSequentialDataBlock(0, coils), zero_mode=True)
    server = ModbusTcpServer(ModbusServerContext(slaves=store, single=True),
                             identity=ModbusDeviceIdentification(info_name=IDENTITY),
                             address=("127.0.0.1", port))
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    bound = server.server.sockets[0].getsockname()[1]
    print(f"soft-plc: listening on 127.0.0.1:{bound}", flush=True)
    await task


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    # A test that crashes must not leave its peer running.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if len(sys.argv) != 3 or sys.argv[1] != "--listen" or not sys.argv[2].startswith("127.0.0.1:"):
        sys.exit("usage: soft_plc.py --listen 127.0.0.1:PORT")
    asyncio.run(main(int(sys.argv[2].split(":")[1])))
