/*
 * Turns each frame a transport reports into one line of text and writes it to a file or to
 * standard error. Trace::frame puts the time first; traceLine adds the direction, the endpoint and
 * the bytes in hex, then has readTcp or readRtu explain the framing. Both pass what lies inside
 * the frame to readPdu, which names the function and its fields. The readers append to one string
 * and check the size before they touch a field, so a cut-off frame gives a shorter reading.
 */
#include "modbus/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "modbus/codes.h"
#include "modbus/rtu_frame.h"
#include "modbus/tcp_frame.h"
#include "modbus/words.h"
#include "posix/stderr_line.h"

namespace modbus {
namespace {

void appendNumber(std::string& out, const char* name, long value) {
    out += ", ";
    out += name;
    out += ' ';
    out += std::to_string(value);
}

// The function and the fields a PDU of `n` bytes carries, as far as they are there. A request
// names the place and count it asks for; an answer what it brings back.
void readPdu(std::string& out, const uint8_t* p, size_t n, bool request) {
    if (n == 0) {
        out += "no function code";
        return;
    }
    const uint8_t f = p[0];
    // An exception answer carries the request's function code with this flag set, so function 3
    // comes back as 0x83. The flag is cleared to look up the name.
    if (f & function::kExceptionFlag) {
        out += functionName(f & ~function::kExceptionFlag);
        if (n >= 2) {
            appendNumber(out, "exception", p[1]);
            out += " (" + exceptionName(p[1]) + ")";
        }
        return;
    }
    out += functionName(f);
    auto word = [&](const char* name, size_t at) {
        // A word the frame ends before is left out: with n = 4 the address at 1 is printed, the
        // count at 3 is not.
        if (at + 2 <= n) appendNumber(out, name, getWord(p + at));
    };
    auto byteCount = [&](const char* name, int per) {
        // Register answers give their size in bytes, two per register, so a byte count of 4 prints
        // as count 2.
        if (n >= 2) appendNumber(out, name, p[1] / per);
    };
    switch (f) {
    case function::kReadCoils:
    case function::kReadDiscreteInputs:
        if (request) {
            word("address", 1);
            word("count", 3);
        } else {
            byteCount("bytes", 1);
        }
        break;
    case function::kReadHoldingRegisters:
    case function::kReadInputRegisters:
        if (request) {
            word("address", 1);
            word("count", 3);
        } else {
            byteCount("count", 2);
        }
        break;
    case function::kWriteSingleCoil:
    case function::kWriteSingleRegister:
    // The answer to these writes repeats the request's address, so both directions read alike.
    case function::kMaskWriteRegister: word("address", 1); break;
    case function::kWriteMultipleCoils:
    case function::kWriteMultipleRegisters:
        word("address", 1);
        word("count", 3);
        break;
    case function::kReadWriteRegisters:
        if (request) {
            word("read address", 1);
            word("count", 3);
            word("write address", 5);
            word("count", 7);
        } else {
            byteCount("count", 2);
        }
        break;
    case function::kReportServerId:
        if (!request) byteCount("bytes", 1);
        break;
    }
}

void readTcp(std::string& out, Trace::Seen seen, const uint8_t* f, size_t size, bool request) {
    if (size < tcp::kHeaderBytes) return;
    const tcp::Header h = tcp::readHeader(f);
    appendNumber(out, "transaction", h.transaction);
    if (h.protocol != 0) appendNumber(out, "protocol", h.protocol);
    // The length field counts from the unit id on, six bytes into the frame: a 12-byte request
    // carrying 6 prints nothing extra. An incomplete frame would differ anyway, so it is not
    // compared.
    if (seen != Trace::Seen::Incomplete && h.length != size - 6)
        appendNumber(out, "length", h.length);
    appendNumber(out, "unit", h.unit);
    out += ", ";
    readPdu(out, f + tcp::kHeaderBytes, size - tcp::kHeaderBytes, request);
}

void readRtu(std::string& out, Trace::Seen seen, const uint8_t* f, size_t size, bool request,
             std::chrono::nanoseconds silence) {
    if (size == 0) return;
    appendNumber(out, "unit", f[0]);
    out += ", ";
    const bool whole = seen != Trace::Seen::Incomplete && size >= rtu::kMinFrameBytes;
    // The CRC is cut off only when the frame is whole; otherwise its last bytes may be data, and
    // everything after the unit id goes to readPdu. The minimum size also keeps the subtraction
    // from wrapping.
    readPdu(out, f + 1, whole ? size - rtu::kOverheadBytes : size - 1, request);
    // kNoSilence is negative and prints nothing, while a measured zero still shows as 0.000 ms.
    if (silence >= std::chrono::nanoseconds::zero()) {
        char text[48];
        std::snprintf(text, sizeof text, ", silence %.3f ms",
                      std::chrono::duration<double, std::milli>(silence).count());
        out += text;
    }
    if (whole) out += rtu::crcOk(f, size) ? ", CRC ok" : ", CRC wrong";
}

// "2027-01-02T09:00:00.123456Z"
void appendTime(std::string& out) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0. Dividing nanoseconds by 1000 leaves at most six
    // digits: 123456789 becomes 123456.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  now.tv_nsec / 1000);
    out += text;
}

}  // namespace

std::string traceLine(const std::string& endpoint, Trace::Framing framing, Trace::Seen seen,
                      const uint8_t* bytes, size_t size, std::chrono::nanoseconds silence) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string line;
    // Three characters a byte, the space and two hex digits; the 128 is room for the rest, not a
    // limit.
    line.reserve(endpoint.size() + 3 * size + 128);
    line += seen == Trace::Seen::Request ? "> " : "< ";
    line += endpoint;
    for (size_t i = 0; i < size; ++i) {
        line += ' ';
        line += kHex[bytes[i] >> 4];
        line += kHex[bytes[i] & 0xF];
    }
    line += " |";
    switch (seen) {
    case Trace::Seen::Request:
    case Trace::Seen::Answer: break;
    case Trace::Seen::Echo: line += " echo:"; break;
    case Trace::Seen::Late: line += " late:"; break;
    case Trace::Seen::Incomplete: line += " incomplete:"; break;
    // Stray bytes have no header or PDU to read, so the line ends before either reader runs.
    case Trace::Seen::Stray: return line + " stray bytes";
    }
    // A copy of the request reads as the request.
    const bool request = seen == Trace::Seen::Request || seen == Trace::Seen::Echo;
    std::string reading;
    if (framing == Trace::Framing::Tcp)
        readTcp(reading, seen, bytes, size, request);
    else
        readRtu(reading, seen, bytes, size, request, silence);
    // The readings begin with ", " for the fields to follow one another.
    line += ' ';
    // Empty means that the bytes stop short of a TCP header, or that an RTU frame has none at all.
    line += reading.empty() ? std::string_view("no header") : std::string_view(reading).substr(2);
    return line;
}

std::shared_ptr<const Trace> Trace::open(const std::string& file) {
    // The empty descriptor makes frame() pick standard error, which this object then never closes.
    if (file == "-") return std::make_shared<const Trace>(posix::UniqueFd());
    // Not blocking while it opens: a pipe that nobody reads is refused (ENXIO) instead of
    // holding Connect until somebody does. Lines are then written as to a file.
    posix::UniqueFd fd(::open(
        file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    // F_SETFL replaces the status flags, so O_APPEND has to be named again while O_NONBLOCK is
    // dropped.
    if (!fd || ::fcntl(fd.get(), F_SETFL, O_APPEND) != 0) return nullptr;
    return std::make_shared<const Trace>(std::move(fd));
}

void Trace::frame(const std::string& endpoint, Framing framing, Seen seen, const uint8_t* bytes,
                  size_t size, std::chrono::nanoseconds silence) const noexcept {
    // An exception leaving a noexcept function would end the process.
    try {
        std::string line;
        appendTime(line);
        line += traceLine(endpoint, framing, seen, bytes, size, silence);
        line += '\n';
        // The newline is already in the line, so one call carries it whole.
        posix::writeLine(fd_ ? fd_.get() : STDERR_FILENO, line);
    } catch (const std::exception&) {
        // No memory for the line: the exchange goes on without it.
    }
}

}  // namespace modbus
