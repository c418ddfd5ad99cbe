#pragma once
// The simulator's command line.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace device {

struct Options {
    std::string host = "127.0.0.1";  // anything but loopback only when asked for by --listen
    uint16_t port = 5020;
    int unit = 1;
    std::size_t size = 131072;  // bytes of memory, two per holding register
    std::string memoryFile;     // empty: memory lives in RAM only
    bool help = false;
};

// A command line that cannot be used; the message says which argument and why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Options parseOptions(int argc, const char* const* argv);
std::string usageText();

}  // namespace device
