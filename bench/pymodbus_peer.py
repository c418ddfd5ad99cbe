#!/usr/bin/python3
# The peer of the simulator benchmark: Debian's pymodbus serving 65,536 holding registers
# over Modbus TCP until it is terminated:
#   pymodbus_peer.py --listen 127.0.0.1:PORT   (port 0: a free one)
# It announces itself as the simulator does: "listening on 127.0.0.1:PORT".
import asyncio
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusTcpServer


async def main(port):
    registers = ModbusSequentialDataBlock(0, [0] * 65536)
    context = ModbusServerContext(slaves=ModbusSlaveContext(hr=registers, zero_mode=True),
                                  single=True)
    server = ModbusTcpServer(context, address=("127.0.0.1", port), allow_reuse_address=True,
                             backlog=256)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    bound = server.server.sockets[0].getsockname()[1]
    print(f"pymodbus: listening on 127.0.0.1:{bound}", flush=True)
    await task


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    if len(sys.argv) != 3 or sys.argv[1] != "--listen" or not sys.argv[2].startswith("127.0.0.1:"):
        sys.exit("usage: pymodbus_peer.py --listen 127.0.0.1:PORT")
    asyncio.run(main(int(sys.argv[2].split(":")[1])))
