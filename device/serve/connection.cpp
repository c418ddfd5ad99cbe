/*
 * Carries one Modbus TCP client, plain or over TLS: receive fills the input buffer, serve turns
 * the complete frames in it into replies in the output buffer, and flush sends those. Replies that
 * carry a ticket are also noted in a batch, which refuseBatch can rewrite into exceptions. That
 * has to happen before flush sends them, since the batch holds offsets into the output buffer.
 * mayRead and mayWrite are cleared here once the socket has nothing more to give or take.
 */
#include "device/serve/connection.h"

#include <errno.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include "device/serve/observer.h"
#include "modbus/codes.h"
#include "modbus/words.h"
#include "posix/host_port.h"

namespace device {

// A null `tls` means plain TCP. SSL_set_fd does not take over the descriptor: it stays with fd_.
Connection::Connection(int fd, const sockaddr_storage& peer, socklen_t peerLength,
                       const TlsService* tls)
    : fd_(fd), tls_(tls), peerAddress_(peer), peerLength_(peerLength) {
    if (!tls_) return;
    session_.reset(::SSL_new(tls_->context));
    if (session_ && ::SSL_set_fd(session_.get(), fd_.get()) == 1)
        ::SSL_set_accept_state(session_.get());
    else
        session_.reset();  // the first receive ends the connection
}

// Runs again on later receives until it succeeds; the session remembers how far it got. Here
// `data` means that the handshake is done, not that bytes were stored.
Connection::Received Connection::handshake() {
    if (!session_) {
        tlsFailure_ = "TLS: out of memory";
        return Received::closed;
    }
    ::ERR_clear_error();
    // The error queue is emptied first because SSL_get_error also looks at it: an entry left by
    // another session on this thread would be taken for a failure of this one.
    const int rc = ::SSL_do_handshake(session_.get());
    handshakeWantsWrite_ = false;
    if (rc == 1) {
        handshaken_ = true;
        // With roles configured, a certificate without a role, or with one not in the list, leaves
        // the client unable to write. The certificate is borrowed from the session, so it is not
        // freed.
        const std::vector<std::string>& roles = tls_->writeRoles;
        if (!roles.empty()) {
            const auto role = modbus::tls::role(::SSL_get0_peer_certificate(session_.get()));
            mayWriteMemory_ = role && std::find(roles.begin(), roles.end(), *role) != roles.end();
        }
        return Received::data;
    }
    switch (::SSL_get_error(session_.get(), rc)) {
    case SSL_ERROR_WANT_READ: mayRead = false; return Received::drained;
    case SSL_ERROR_WANT_WRITE:
        mayRead = false;
        // Tells this wait apart from the one for input: the handshake goes on once the socket
        // takes bytes again.
        handshakeWantsWrite_ = true;
        return Received::drained;
    default:
        tlsFailure_ = "TLS handshake failed: " +
                      modbus::tls::handshakeFailure(session_.get(), "the client", tls_->authority);
        return Received::closed;
    }
}

Connection::Received Connection::receiveTls(std::size_t room) {
    if (!handshaken_) {
        const Received r = handshake();
        if (r != Received::data) return r;
    }
    ::ERR_clear_error();
    const int n = ::SSL_read(session_.get(), in_ + inEnd_, static_cast<int>(room));
    if (n > 0) {
        // The session may hold more records than one read takes: read on until it says so.
        inEnd_ += static_cast<std::size_t>(n);
        return Received::data;
    }
    switch (::SSL_get_error(session_.get(), n)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: mayRead = false; return Received::drained;
    default: ::ERR_clear_error(); return Received::closed;
    }
}

// Builds the nine-byte exception reply without the device. The copied header returns the client's
// transaction and unit unchanged, and function 6 comes back as 0x86. No ticket is set, so the
// reply stays out of the batch.
std::size_t Connection::refuseWrite(const uint8_t* frame, uint8_t* out,
                                    RequestSummary& summary) const {
    const modbus::tcp::Header header = modbus::tcp::readHeader(frame);
    summary.unit = header.unit;
    summary.function = frame[modbus::tcp::kHeaderBytes];
    summary.exception = modbus::exception::kIllegalFunction;
    std::memcpy(out, frame, modbus::tcp::kHeaderBytes);
    modbus::putWord(out + 4, 3);  // unit, function, exception code
    out[7] = summary.function | modbus::function::kExceptionFlag;
    out[8] = modbus::exception::kIllegalFunction;
    return modbus::tcp::kHeaderBytes + 2;
}

// Formatted on first use and kept, so a connection whose peer is never asked for does not pay for
// it.
const std::string& Connection::peer() const {
    if (peer_.empty()) peer_ = posix::formatAddress(peerAddress_, peerLength_);
    return peer_;
}

bool Connection::hasFrame() const {
    const long length = modbus::tcp::frameLength(in_ + inBegin_, inEnd_ - inBegin_);
    // A header that cannot start a frame is something to act on as well: it ends the stream.
    return length < 0 || (length > 0 && inEnd_ - inBegin_ >= static_cast<std::size_t>(length));
}

// Complete frames must be served before this is called: with a full buffer the room is 0, recv
// then returns 0, and that counts as closed.
Connection::Received Connection::receive() {
    if (inBegin_ == inEnd_) {
        inBegin_ = inEnd_ = 0;
    } else if (inBegin_ > 0 && kInputCapacity - inEnd_ < modbus::tcp::kMaxFrameBytes) {
        // Only the start of one frame is left: move it to the front, so the rest fits after it.
        std::memmove(in_, in_ + inBegin_, inEnd_ - inBegin_);
        inEnd_ -= inBegin_;
        inBegin_ = 0;
    }
    const std::size_t room = kInputCapacity - inEnd_;
    if (tls_) return receiveTls(room);
    ssize_t n;
    do n = recv(fd_.get(), in_ + inEnd_, room, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        mayRead = false;
        return Received::drained;
    }
    if (n <= 0) return Received::closed;
    inEnd_ += static_cast<std::size_t>(n);
    // Edge-triggered: a read that did not fill the space took all there was, and new bytes
    // bring a new event; only the end of the stream, once announced, is not announced again.
    if (static_cast<std::size_t>(n) < room && !hungUp) mayRead = false;
    return Received::data;
}

// Frames left over when a limit stops the loop stay in the input buffer for the next call. A
// header that cannot start a frame sets lost_ for good, as the next frame's start can no longer be
// found; replies already built can still be flushed.
int Connection::serve(Device& device, int most, Observer* observer) {
    int served = 0;
    while (served < most && !lost_ && !outputFull() && batchCount_ < kMaxBatch) {
        const std::size_t available = inEnd_ - inBegin_;
        const long length = modbus::tcp::frameLength(in_ + inBegin_, available);
        if (length < 0) {
            lost_ = true;
            break;
        }
        if (length == 0 || available < static_cast<std::size_t>(length)) break;
        // The tail may not hold the largest reply, so the unsent bytes move to the front. Batch
        // offsets shift with them: with outBegin_ at 300, a reply at 500 is then at 200. outBegin_
        // may be zeroed only after that.
        if (sizeof out_ - outEnd_ < Device::kMaxReplyFrameLength) {
            std::memmove(out_, out_ + outBegin_, outEnd_ - outBegin_);
            for (int i = 0; i < batchCount_; ++i) batch_[i].offset -= outBegin_;
            outEnd_ -= outBegin_;
            outBegin_ = 0;
        }
        RequestSummary summary;
        const std::size_t at = outEnd_;
        const uint8_t* frame = in_ + inBegin_;
        // A client whose role may not write gets exception 1, and the memory is not touched.
        if (!mayWriteMemory_ && modbus::isWrite(frame[modbus::tcp::kHeaderBytes]) &&
            device.serves(frame[modbus::tcp::kHeaderBytes - 1]))
            outEnd_ += refuseWrite(frame, out_ + at, summary);
        else
            outEnd_ += device.handle(frame, static_cast<std::size_t>(length), out_ + at, &summary);
        // A ticket marks a reply that refuseBatch may still turn into an exception; batchTicket_
        // keeps the highest one.
        if (summary.ticket != 0) {
            batch_[batchCount_++] = {at, outEnd_ - at, summary.ticket};
            if (summary.ticket > batchTicket_) batchTicket_ = summary.ticket;
        }
        if (observer) observer->request(*this, summary);
        inBegin_ += static_cast<std::size_t>(length);
        ++served;
    }
    return served;
}

// With two 12-byte replies at 0 and 12 and only the first refused, the first shrinks to 9 bytes,
// the second moves to 9, and outEnd_ goes from 24 to 21.
void Connection::refuseBatch(const Device& device) {
    if (batchCount_ == 0) return;
    // Replies shrink to exceptions, so the batch is rewritten in place, front to back;
    // replies without a ticket between them move along unchanged.
    std::size_t write = batch_[0].offset, read = batch_[0].offset;
    for (int i = 0; i < batchCount_; ++i) {
        const BatchReply& r = batch_[i];
        std::memmove(out_ + write, out_ + read, r.offset - read);
        write += r.offset - read;
        if (device.refused(r.ticket)) {
            uint8_t* reply = out_ + write;
            // The old header and function move first, as the patches below change them in place;
            // the client matches the exception by the transaction they keep.
            std::memmove(reply, out_ + r.offset, modbus::tcp::kHeaderBytes + 1);  // MBAP, function
            modbus::putWord(reply + 4, 3);  // unit, function, exception code
            reply[7] |= modbus::function::kExceptionFlag;
            reply[8] = modbus::exception::kServerDeviceFailure;
            write += modbus::tcp::kHeaderBytes + 2;
        } else {
            std::memmove(out_ + write, out_ + r.offset, r.length);
            write += r.length;
        }
        read = r.offset + r.length;
    }
    // Replies queued after the last batch entry close up too.
    std::memmove(out_ + write, out_ + read, outEnd_ - read);
    outEnd_ = write + (outEnd_ - read);
    batchCount_ = 0;
}

// Returns true both when all is sent and when the socket is full, which clears mayWrite; the
// unsent rest stays from outBegin_ on. False means the connection is broken.
bool Connection::flush() {
    while (outBegin_ != outEnd_) {
        if (session_) {
            ::ERR_clear_error();
            const int n = ::SSL_write(session_.get(), out_ + outBegin_,
                                      static_cast<int>(outEnd_ - outBegin_));
            if (n > 0) {
                outBegin_ += static_cast<std::size_t>(n);
                continue;
            }
            const int error = ::SSL_get_error(session_.get(), n);
            ::ERR_clear_error();
            if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return false;
            mayWrite = false;
            return true;
        }
        // Without MSG_NOSIGNAL, sending to a client that has gone could raise SIGPIPE and end the
        // whole process; with it, send just fails.
        ssize_t n = send(fd_.get(), out_ + outBegin_, outEnd_ - outBegin_, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            mayWrite = false;
            return true;
        }
        outBegin_ += static_cast<std::size_t>(n);
    }
    // All is sent, so the next replies get the whole buffer without a move.
    outBegin_ = outEnd_ = 0;
    return true;
}

}  // namespace device
