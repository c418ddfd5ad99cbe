#pragma once
// The simulator's own memory as the page reaches it: each read one copy and each write one
// durable write under the memory lock (Device::readBytes, Device::writeBytes).
#include <memory>

#include "device/core/device.h"
#include "device/core/memory_access.h"
#include "device/page/change_feed.h"

namespace device {

// `changes` is told of every undo of refused writes: the page may have been told of those
// writes as they were answered, and must show the memory as it is again. Call before anything
// serves; `changes` outlives the device's serving.
std::unique_ptr<MemoryAccess> deviceMemory(Device& device, ChangeFeed& changes);

}  // namespace device
