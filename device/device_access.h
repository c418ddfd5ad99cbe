#pragma once
// The simulator's own memory as the page reaches it: through the device's request entry, the
// path every Modbus client's request takes (the same lock, the same storing to the memory
// file and the same commit before an answer counts).
#include <memory>

#include "device.h"
#include "memory_access.h"

namespace device {

std::unique_ptr<MemoryAccess> deviceMemory(Device& device);

}  // namespace device
