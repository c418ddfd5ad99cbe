#pragma once
// The device itself: holding registers over a memory image, answering Modbus TCP frames.
// Free of sockets to clients, so a fuzz target can feed it frames directly.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <modbus/modbus.h>

#include "group_commit.h"
#include "memory_file.h"

namespace device {

class Server {
public:
    // registers: the memory size in holding registers (1..65536). With a file, the memory is
    // loaded from it and every write is durable in it before being acknowledged; a write it
    // cannot take is answered with exception 4 and leaves memory and file as they were.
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

    int unit_;
    std::size_t registers_;
    modbus_mapping_t* mapping_ = nullptr;
    std::mutex memoryLock_;
    std::unique_ptr<GroupCommit> commit_;  // only with a memory file
    modbus_t* ctx_ = nullptr;  // builds replies; it writes them into replyPipe_[0]
    int replyPipe_[2] = {-1, -1};
};

}  // namespace device
