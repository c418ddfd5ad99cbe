#!/usr/bin/python3
"""A soft PLC nobody here wrote, as pymodbus serves it over Modbus TCP: outputs in holding
registers 0..1023, 16-bit memory from 1024, 32-bit from 2048, 64-bit from 4096, booleans in
coils, every value high word first.

Usage: soft_plc.py --listen 127.0.0.1:PORT [--tls TLSPORT CERT KEY CA]   (port 0: a free one)
Prints "soft-plc: listening on 127.0.0.1:PORT" once it serves; stops on SIGTERM, and when
the test that started it dies. With --tls it serves the same memory as Modbus/TCP Security
on 127.0.0.1:TLSPORT as well: MBAP frames in TLS, a client certificate CA signed required.

It holds TRUE in coil 16, -1234 in register 1025, 100000 in 2048..2049, 3.5 in 2050..2051,
-2.25 in 4096..4099 and a text of 32 bytes in 1100..1115. Every other coil and register
holds a value of its own (fill below), so that a stray write shows. It identifies itself
(function 43/14, basic and regular objects, and 17) as IDENTITY says.
"""
import asyncio
import ctypes
import logging
import signal
import ssl
import struct
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.server.async_io import ModbusTcpServer, ModbusTlsServer
from pymodbus.transaction import ModbusSocketFramer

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


def tls_context(cert, key, ca):
    """TLS 1.2 or later, a client certificate signed by ca required."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    context.load_verify_locations(ca)
    context.verify_mode = ssl.CERT_REQUIRED
    return context


async def main(port, tls):
    regs, coils = memory()
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, regs),
                               co=ModbusSequentialDataBlock(0, coils), zero_mode=True)
    context = ModbusServerContext(slaves=store, single=True)
    identity = ModbusDeviceIdentification(info_name=IDENTITY)
    server = ModbusTcpServer(context, identity=identity, address=("127.0.0.1", port))
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    if tls:
        secure = ModbusTlsServer(context, framer=ModbusSocketFramer, identity=identity,
                                 address=("127.0.0.1", int(tls[0])), sslctx=tls_context(*tls[1:]))
        asyncio.create_task(secure.serve_forever())
        await secure.serving
    bound = server.server.sockets[0].getsockname()[1]
    print(f"soft-plc: listening on 127.0.0.1:{bound}", flush=True)
    await task


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    # A test that crashes must not leave its peer running.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    args = sys.argv[1:]
    if len(args) not in (2, 7) or args[0] != "--listen" or not args[1].startswith("127.0.0.1:") \
            or (len(args) == 7 and args[2] != "--tls"):
        sys.exit("usage: soft_plc.py --listen 127.0.0.1:PORT [--tls TLSPORT CERT KEY CA]")
    asyncio.run(main(int(args[1].split(":")[1]), args[3:]))
