#pragma once
// One client's TCP connection: its bytes cut into frames for the device, replies queued back,
// all in two fixed buffers, so a connection costs the same however its client behaves.
//
// Over TLS the same frames travel in a TLS session whose handshake runs in the same
// nonblocking steps as the reads; no frame is taken before it has succeeded, with a client
// certificate the server's authority signed.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/core/device.h"
#include "modbus/tcp_frame.h"
#include "modbus/tls.h"
#include "posix/unique_fd.h"

namespace device {

class Observer;

// What a TLS connection is served with: the context, and the roles whose clients may write
// (empty: every client with a valid certificate).
struct TlsService {
    SSL_CTX* context = nullptr;
    std::vector<std::string> writeRoles;
    std::string authority;  // the file of the context's authority, for the reasons
};

class Connection {
public:
    static constexpr std::size_t kInputCapacity = 4096;
    // Unsent replies past this many bytes: the connection is neither read nor served until
    // its client has taken enough of them.
    static constexpr std::size_t kOutputBound = 2048;

    // With `tls`, which outlives the connection, the connection is a TLS server's.
    Connection(int fd, const sockaddr_storage& peer, socklen_t peerLength,
               const TlsService* tls = nullptr);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_.get(); }
    // The client's address, HOST:PORT ([ADDRESS]:PORT for IPv6).
    const std::string& peer() const;

    enum class Received { data, drained, closed };
    // One recv into the free input space: data, nothing more for now, or closed (by the
    // client, also mid-frame, or on an error). Over TLS a step of the handshake first, until
    // it is done.
    Received receive();
    // Over TLS: the handshake is still running, and waits for the socket to take bytes.
    bool handshakeWantsWrite() const { return handshakeWantsWrite_; }
    // Why the connection ended, when TLS says so; empty otherwise.
    const std::string& tlsFailure() const { return tlsFailure_; }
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
    Received handshake();
    Received receiveTls(std::size_t room);
    // Exception 1 for a write from a client whose role may not write; its length.
    std::size_t refuseWrite(const uint8_t* frame, uint8_t* out, RequestSummary& summary) const;

    posix::UniqueFd fd_;  // closed with the connection
    const TlsService* tls_;
    modbus::tls::Session session_;
    bool handshaken_ = false;
    bool handshakeWantsWrite_ = false;
    bool mayWriteMemory_ = true;
    std::string tlsFailure_;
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
