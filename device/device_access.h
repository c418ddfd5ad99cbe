#pragma once
// The simulator's own memory as the page reaches it. Writes take the device's request entry,
// the path every Modbus client's request takes (the same lock, the same storing to the memory
// file and the same commit before an answer counts). A read is one copy under the memory lock,
// however many requests it would take, so it holds every write entirely or not at all; like a
// read request it waits until what it copied is durable, and fails when that was refused.
#include <memory>

#include "change_feed.h"
#include "device.h"
#include "memory_access.h"

namespace device {

// `changes` is told of every undo of refused writes: the page may have been told of those
// writes as they were answered, and must show the memory as it is again. Call before any front
// serves; `changes` outlives the device's serving.
std::unique_ptr<MemoryAccess> deviceMemory(Device& device, ChangeFeed& changes);

}  // namespace device
