#pragma once
// A memory reached by Modbus requests, whatever carries them: reads and writes of byte ranges
// cut into request PDUs as the link component cuts them (function 3 for reads; a lone byte of
// a register by mask write, function 22, the whole registers by function 16).
#include <memory>
#include <string>
#include <vector>

#include "memory_access.h"

namespace device {

using Pdu = std::vector<uint8_t>;

class PduChannel {
public:
    virtual ~PduChannel() = default;
    // One request PDU (function code first) out, its reply PDU back. Throws
    // std::runtime_error when the request cannot be carried.
    virtual Pdu exchange(const Pdu& request) = 0;
};

// `where` names the memory in messages ("127.0.0.1:5020").
std::unique_ptr<MemoryAccess> requestMemory(std::unique_ptr<PduChannel> channel, std::string where);

}  // namespace device
