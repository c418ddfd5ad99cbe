#pragma once
// The simulator's log on standard error (--log, -v): a line per connection opened or closed
// and, at -v, a line per request. Lines of several serving threads never mix, and serving
// never waits for them.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace device {

// "127.0.0.1:40312 unit 1: read holding registers (3), register 0, count 10: ok", or
// "...: exception 2 (illegal data address)"; coils and discrete inputs are named as such
// ("coil 8", "input 8"); functions without addresses (17, 43, one not served) and requests for
// another unit name none.
std::string requestText(std::string_view peer, unsigned unit, unsigned function, unsigned first,
                        unsigned count, unsigned exception);

// Writes "zorix-device: HH:MM:SS.mmm <text>\n" to standard error, whole, on a thread of the
// log's own: the caller never waits for standard error. When it does not take the lines, they
// are dropped, and the next line that goes out is preceded by how many were.
void logLine(std::string_view text);
// Waits until the lines logged so far are written, at most `timeout`: before the process
// ends, or writes to standard error itself.
void flushLog(std::chrono::milliseconds timeout);

}  // namespace device
