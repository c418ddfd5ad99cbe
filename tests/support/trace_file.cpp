/*
 * Turns trace text back into frames: the file is read whole, split at line ends and matched line
 * by line, and the first line out of form ends the parse with an exception.
 */
#include "tests/support/trace_file.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TracedFrame parseTraceLine(const std::string& line) {
    static const std::regex form(
        R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) ([<>]) (\S+)((?: [0-9a-f]{2})*) \| (.+)$)");
    std::smatch m;
    if (!std::regex_match(line, m, form)) throw std::runtime_error("not a trace line: " + line);
    TracedFrame f;
    f.time = m[1];
    f.direction = m[2].str()[0];
    f.endpoint = m[3];
    const std::string hex = m[4];
    // Each byte takes three characters, its space first: " 01 03" has pairs at 1 and 4. An empty
    // group gives no bytes.
    for (size_t i = 1; i + 1 < hex.size(); i += 3)
        f.bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    f.reading = m[5];
    return f;
}

std::vector<TracedFrame> parseTrace(const std::string& text) {
    std::vector<TracedFrame> frames;
    std::istringstream in(text);
    // A newline at the very end adds no frame, but a blank line between frames throws.
    for (std::string line; std::getline(in, line);) frames.push_back(parseTraceLine(line));
    return frames;
}

std::string TraceFile::text() const {
    std::ifstream in(path_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace testsupport
