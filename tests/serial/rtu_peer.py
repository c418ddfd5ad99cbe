#!/usr/bin/python3
"""An RTU device nobody here wrote: one pymodbus register store served over a serial line
(RTU), as RTU frames over TCP (a serial server's way) and over Modbus TCP on 127.0.0.1 at
once, so a test can look at what arrived over the line through Modbus TCP.

Usage: rtu_peer.py SERIAL_DEVICE|- UNIT REGISTERS
Prints "tcp PORT rtu-tcp PORT" on standard output once all are served; stops on SIGTERM, and
when the test that started it dies.
"""
import asyncio
import ctypes
import logging
import signal
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer


PR_SET_PDEATHSIG = 1


async def main(device, unit, registers):
    logging.disable(logging.CRITICAL)
    # A test that crashes must not leave its peer running.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [0] * registers),
                               zero_mode=True)
    # The same store: under the one unit over the line, under any unit over TCP.
    line_context = ModbusServerContext(slaves={unit: store}, single=False)
    tcp_context = ModbusServerContext(slaves=store, single=True)
    # The line settings stay at pymodbus's defaults: passing bytesize, parity or stopbits
    # stops its serial server from answering, and a pseudo-terminal ignores them anyway.
    serial_server = None
    if device != "-":
        serial_server = ModbusSerialServer(line_context, framer=ModbusRtuFramer, port=device)
        await serial_server.start()
        if serial_server.transport is None:
            sys.exit(f"rtu_peer: cannot open {device}")
    tcp_server = ModbusTcpServer(tcp_context, address=("127.0.0.1", 0))
    rtu_tcp_server = ModbusTcpServer(line_context, framer=ModbusRtuFramer,
                                     address=("127.0.0.1", 0))

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)

    tasks = [asyncio.create_task(server.serve_forever())
             for server in (tcp_server, rtu_tcp_server)]
    ports = []
    for server in (tcp_server, rtu_tcp_server):
        while server.server is None or not server.server.sockets:
            await asyncio.sleep(0.01)
        ports.append(server.server.sockets[0].getsockname()[1])
    print(f"tcp {ports[0]} rtu-tcp {ports[1]}", flush=True)
    await stop.wait()
    for task in tasks:
        task.cancel()
    if serial_server:
        await serial_server.shutdown()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
