#pragma once
// The device itself: holding registers over a memory image, answering Modbus TCP frames.
// Free of sockets to clients, so a fuzz target can feed it frames directly.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <modbus/modbus.h>

#include "memory_file.h"

namespace device {

class Server {
public:
    // registers: the memory size in holding registers (1..65536). With a file, the memory is
    // loaded from it and every write goes through to it before being acknowledged.
    Server(int unit, std::size_t registers, std::unique_ptr<MemoryFile> file = nullptr);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // One complete frame (MBAP header and PDU, as delimited by the header's length field) in,
    // the reply to send back out; empty when the frame gets no answer.
    std::vector<uint8_t> handle(const uint8_t* frame, std::size_t length);

    std::size_t registers() const { return registers_; }
    uint16_t registerAt(std::size_t index) const { return mapping_->tab_registers[index]; }

private:
    std::vector<uint8_t> replyOf(const uint8_t* frame, int exception);
    std::vector<uint8_t> takeReply();
    void persist(std::size_t first, const std::vector<uint16_t>& before);

    int unit_;
    std::size_t registers_;
    std::unique_ptr<MemoryFile> file_;
    modbus_mapping_t* mapping_ = nullptr;
    modbus_t* ctx_ = nullptr;  // builds replies; it writes them into replyPipe_[0]
    int replyPipe_[2] = {-1, -1};
};

}  // namespace device
