#pragma once
// One client's TCP connection: its bytes cut into frames for the device, replies queued back,
// all in two fixed buffers, so a connection costs the same however its client behaves.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "device/core/device.h"
#include "modbus/tcp_frame.h"
#include "posix/unique_fd.h"

namespace device {

class Observer;

class Connection {
public:
    static constexpr std::size_t kInputCapacity = 4096;
    // Unsent replies past this many bytes: the connection is neither read nor served until
    // its client has taken enough of them.
    static constexpr std::size_t kOutputBound = 2048;

    Connection(int fd, const sockaddr_storage& peer, socklen_t peerLength);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_.get(); }
    // The client's address, HOST:PORT ([ADDRESS]:PORT for IPv6).
    const std::string& peer() const;

    enum class Received { data, drained, closed };
    // One recv into the free input space: data, nothing more for now, or closed (by the
    // client, also mid-frame, or on an error).
    Received receive();
    // Answers up to `most` complete frames into the output; the number answered. A header
    // that cannot start a Modbus TCP frame marks the stream lost (see lost()); the frames
    // before it are answered.
    int serve(Device& device, int most, Observer* observer);
    // Sends what the socket takes; false on an error (the connection is to be dropped).
    bool flush();

    // The replies answered since beginBatch() and not yet sent are one batch; its largest
    // ticket is what the device must have made durable before they go out.
    void beginBatch() {
        batchCount_ = 0;
        batchTicket_ = 0;
    }
    uint64_t batchTicket() const { return batchTicket_; }
    // Turns every reply of the batch whose ticket the device refused into exception 4
    // (server device failure).
    void refuseBatch(const Device& device);

    bool hasFrame() const;
    bool outputFull() const { return outEnd_ - outBegin_ >= kOutputBound; }
    bool hasOutput() const { return outEnd_ != outBegin_; }
    bool lost() const { return lost_; }
    // Whether a turn has anything to do for it without a new event.
    bool runnable() const { return !lost_ && !outputFull() && (hasFrame() || mayRead); }

    // Edge-triggered readiness, kept by the worker: the socket may have bytes / may take bytes.
    bool mayRead = true;
    bool mayWrite = true;
    // The peer has closed (or the socket failed): the end of the stream waits behind the
    // bytes, and no further event will announce it.
    bool hungUp = false;
    // Worker bookkeeping: scheduled in the current run list, closed, place in the idle order.
    bool scheduled = false;
    bool dead = false;
    long long lastActive = 0;  // steady clock, ns
    Connection* older = nullptr;
    Connection* newer = nullptr;

private:
    posix::UniqueFd fd_;  // closed with the connection
    sockaddr_storage peerAddress_;
    socklen_t peerLength_;
    mutable std::string peer_;  // formatted on first use
    bool lost_ = false;
    std::size_t inBegin_ = 0, inEnd_ = 0;
    std::size_t outBegin_ = 0, outEnd_ = 0;
    struct BatchReply {
        std::size_t offset, length;
        uint64_t ticket;
    };
    // Replies with a ticket a batch can hold; serve() stops short of more.
    static constexpr int kMaxBatch = 8;
    BatchReply batch_[kMaxBatch];
    int batchCount_ = 0;
    uint64_t batchTicket_ = 0;
    uint8_t in_[kInputCapacity];
    uint8_t out_[kOutputBound + Device::kMaxReplyFrameLength];
};

}  // namespace device
