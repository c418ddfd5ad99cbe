#pragma once
// The simulator's own memory as the page reaches it. Writes take the device's request entry,
// the path every Modbus client's request takes (the same lock, the same storing to the memory
// file and the same commit before an answer counts). A read is one copy under the memory lock,
// however many requests it would take, so it holds every write entirely or not at all; like a
// read request it waits until what it copied is durable, and fails when that was refused.
#include <memory>

#include "device.h"
#include "memory_access.h"

namespace device {

std::unique_ptr<MemoryAccess> deviceMemory(Device& device);

}  // namespace device
