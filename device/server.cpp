#include "server.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "frame.h"

namespace device {

namespace {

constexpr uint8_t serveAnyUnit = 0xFF;  // the Modbus TCP "this device" unit identifier
constexpr std::size_t mbapLength = frame::headerLength;

unsigned word(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// The PDU length a request of this function must have, given its first bytes; -1 when the
// function is not served, -2 when the PDU is too short to tell.
long expectedPduLength(const uint8_t* pdu, std::size_t length) {
    switch (pdu[0]) {
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        return 5;
    case MODBUS_FC_MASK_WRITE_REGISTER:
        return 7;
    case MODBUS_FC_REPORT_SLAVE_ID:
        return 1;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        return length >= 6 ? 6 + pdu[5] : -2;
    case MODBUS_FC_WRITE_AND_READ_REGISTERS:
        return length >= 10 ? 10 + pdu[9] : -2;
    default:
        return -1;
    }
}

struct Range {
    std::size_t first, count;
};

// The registers a well-formed read request returns, if it is one.
std::optional<Range> readRange(const uint8_t* pdu) {
    switch (pdu[0]) {
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_WRITE_AND_READ_REGISTERS:
        return Range{word(pdu + 1), word(pdu + 3)};
    default:
        return std::nullopt;
    }
}

// The registers a well-formed write request changes, if it is one.
std::optional<Range> writeRange(const uint8_t* pdu) {
    switch (pdu[0]) {
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_MASK_WRITE_REGISTER:
        return Range{word(pdu + 1), 1};
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        return Range{word(pdu + 1), word(pdu + 3)};
    case MODBUS_FC_WRITE_AND_READ_REGISTERS:
        return Range{word(pdu + 5), word(pdu + 7)};
    default:
        return std::nullopt;
    }
}

}  // namespace

Server::Server(int unit, std::size_t registers, std::unique_ptr<MemoryFile> file)
    : unit_(unit), registers_(registers) {
    if (registers_ < 1 || registers_ > 65536)
        throw std::invalid_argument("register count out of range");
    mapping_ = modbus_mapping_new_start_address(0, 0, 0, 0, 0, static_cast<unsigned>(registers_),
                                                0, 0);
    if (!mapping_) throw std::runtime_error("cannot allocate the register mapping");
    if (file) {
        auto image = file->load();
        for (std::size_t r = 0; r < registers_; ++r)
            mapping_->tab_registers[r] =
                static_cast<uint16_t>(image[2 * r] | (image[2 * r + 1] << 8));
        commit_ = std::make_unique<GroupCommit>(std::move(file), mapping_->tab_registers,
                                                registers_, memoryLock_);
    }
    // libmodbus builds every reply (framing, exceptions, range checks) and sends it to its
    // context's socket; a socket pair catches it, so the reply leaves only once a write is on
    // disk.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, replyPipe_) != 0 ||
        !(ctx_ = modbus_new_tcp("127.0.0.1", 0))) {
        modbus_mapping_free(mapping_);
        throw std::runtime_error(std::string("cannot set up reply building: ") +
                                 std::strerror(errno));
    }
    modbus_set_socket(ctx_, replyPipe_[0]);
    // On a refused quantity libmodbus waits out the response timeout before replying (to let
    // a serial line go quiet). Nothing arrives on the reply socket, and on one poll thread
    // that wait would stall every client, so keep it to the least libmodbus takes.
    modbus_set_response_timeout(ctx_, 0, 1);
}

Server::~Server() {
    if (ctx_) modbus_free(ctx_);
    for (int fd : replyPipe_)
        if (fd >= 0) close(fd);
    if (mapping_) modbus_mapping_free(mapping_);
}

std::vector<uint8_t> Server::takeReply() {
    uint8_t buf[2 * MODBUS_TCP_MAX_ADU_LENGTH];
    ssize_t n;
    do n = recv(replyPipe_[1], buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return {};
    return std::vector<uint8_t>(buf, buf + n);
}

std::vector<uint8_t> Server::replyOf(const uint8_t* frame, int exception) {
    modbus_reply_exception(ctx_, frame, static_cast<unsigned>(exception));
    return takeReply();
}

std::vector<uint8_t> Server::handle(const uint8_t* frame, std::size_t length) {
    if (length < mbapLength + 1 || length > MODBUS_TCP_MAX_ADU_LENGTH) return {};
    const uint8_t* pdu = frame + mbapLength;
    const std::size_t pduLength = length - mbapLength;

    const unsigned unit = frame[mbapLength - 1];
    if (unit != static_cast<unsigned>(unit_) && unit != serveAnyUnit)
        return replyOf(frame, MODBUS_EXCEPTION_GATEWAY_TARGET);
    long expected = expectedPduLength(pdu, pduLength);
    if (expected == -1) return replyOf(frame, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    // libmodbus reads values where the function says they are; a frame whose length
    // disagrees would have it read past the request.
    if (expected < 0 || static_cast<std::size_t>(expected) != pduLength)
        return replyOf(frame, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);

    std::optional<Range> range = writeRange(pdu);
    std::vector<uint16_t> before;
    if (range && range->count > 0 && range->first + range->count <= registers_)
        before.assign(mapping_->tab_registers + range->first,
                      mapping_->tab_registers + range->first + range->count);
    else
        range.reset();  // refused by libmodbus with an exception; memory stays as it is
    if (range && commit_ && !commit_->writable())
        return replyOf(frame, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);

    if (modbus_reply(ctx_, frame, static_cast<int>(length), mapping_) < 0) {
        takeReply();
        if (range)
            std::copy(before.begin(), before.end(), mapping_->tab_registers + range->first);
        return replyOf(frame, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
    }
    std::vector<uint8_t> reply = takeReply();
    if (commit_) {
        uint64_t ticket = 0;
        {
            std::lock_guard lock(memoryLock_);
            if (range) ticket = commit_->applied(range->first, range->count, before.data());
            std::optional<Range> read = readRange(pdu);
            if (read && read->count > 0 && read->first + read->count <= registers_)
                ticket = std::max(ticket, commit_->observed(read->first, read->count));
        }
        // Not acknowledged, so not kept: the commit has put memory and file back.
        if (!commit_->durableThrough(ticket))
            return replyOf(frame, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
    }
    return reply;
}

}  // namespace device
