#pragma once
// Frames between a program and its local server over a Unix stream socket pair: a 4-byte length
// in host order (both ends run on one machine) and that many bytes. Every transfer has a
// deadline, so a peer that stops reading or writing cannot hold a caller.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "com/base/guid.h"

namespace com::wire {

using Clock = std::chrono::steady_clock;

// The largest frame either end sends or accepts.
inline constexpr size_t kMaxFrameBytes = 32u << 20;

// What a frame starts with.
enum class Message : uint8_t {
    GetClassObject = 'G',  // clsid, iid -> result, object
    QueryInterface = 'Q',  // object, iid -> result, object
    Call = 'C',            // object, method, arguments -> result, results
    Release = 'R',         // object; no answer
};

// Builds one frame; its first four bytes are kept for the length, which sendFrame fills in.
class Writer {
public:
    explicit Writer(size_t reserve = 64) {
        bytes_.reserve(reserve);
        bytes_.resize(sizeof(uint32_t));
    }
    void bytes(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + n);
    }
    template <class T>
    void value(const T& v) {
        bytes(&v, sizeof v);
    }
    std::vector<uint8_t>& frame() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Reads what a Writer wrote; any read past the end makes it fail for good, and every later
// read gives zeros, so a decoder checks ok() once at the end.
class Reader {
public:
    Reader(const uint8_t* data, size_t n) : p_(data), end_(data + n) {}
    explicit Reader(const std::vector<uint8_t>& v) : Reader(v.data(), v.size()) {}
    const uint8_t* bytes(size_t n) {
        if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t* at = p_;
        p_ += n;
        return at;
    }
    template <class T>
    T value() {
        T v{};
        if (const uint8_t* at = bytes(sizeof v)) std::memcpy(&v, at, sizeof v);
        return v;
    }
    bool ok() const { return ok_; }
    bool atEnd() const { return ok_ && p_ == end_; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
    bool ok_ = true;
};

enum class Io { Ok, Closed, TimedOut, Failed };

Io sendFrame(int fd, Writer& frame, Clock::time_point deadline);
Io recvFrame(int fd, std::vector<uint8_t>& body, Clock::time_point deadline);

}  // namespace com::wire
