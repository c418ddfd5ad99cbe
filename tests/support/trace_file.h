#pragma once
// A frame trace for a test: a file name of its own for $ZORIX_TRACE or `zorix --trace`, and
// its lines read back as frames, strictly in the form a trace line has.
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/device_memory.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

// One line of a trace: "TIME DIRECTION ENDPOINT HEX | READING".
struct TracedFrame {
    std::string time;    // 2027-01-02T09:00:00.123456Z
    char direction = 0;  // '>' sent, '<' received
    std::string endpoint;
    Bytes bytes;
    std::string reading;
};

// Reads one line; throws std::runtime_error, naming the line, when it is not of that form (the
// time to the microsecond in UTC, the bytes as lower-case hex pairs each after one space).
TracedFrame parseTraceLine(const std::string& line);
// Every line of `text`, parsed.
std::vector<TracedFrame> parseTrace(const std::string& text);

// $ZORIX_TRACE while it lives; set before the link (or its local server) starts.
class TraceVariable {
public:
    explicit TraceVariable(const std::string& value) { setenv("ZORIX_TRACE", value.c_str(), 1); }
    ~TraceVariable() { unsetenv("ZORIX_TRACE"); }
    TraceVariable(const TraceVariable&) = delete;
    TraceVariable& operator=(const TraceVariable&) = delete;
};

class TraceFile {
public:
    TraceFile() = default;
    // The file's name; nothing creates it but the program that traces.
    const std::string& path() const { return path_; }
    // What the file holds so far ("" when it is not there).
    std::string text() const;
    std::vector<TracedFrame> frames() const { return parseTrace(text()); }

private:
    TempDir dir_{"zorix-trace"};
    std::string path_ = dir_.file("trace");
};

}  // namespace testsupport
