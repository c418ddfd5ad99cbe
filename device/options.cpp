#include "options.h"

#include <charconv>
#include <string_view>

namespace device {

namespace {

constexpr std::size_t maxSize = 131072;  // 65536 holding registers, the whole address range

// A decimal number in [low, high], all of the text and nothing else.
unsigned long parseNumber(std::string_view option, std::string_view text, unsigned long low,
                          unsigned long high) {
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
        value > high)
        throw UsageError(std::string(option) + ": expected a number from " +
                         std::to_string(low) + " to " + std::to_string(high) + ", got '" +
                         std::string(text) + "'");
    return value;
}

void parseListen(std::string_view text, Options& options) {
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {  // [IPv6]:PORT
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw UsageError("--listen: expected [ADDRESS]:PORT, got '" + std::string(text) + "'");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos)
            throw UsageError("--listen: expected HOST:PORT, got '" + std::string(text) + "'");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            throw UsageError("--listen: write an IPv6 address in brackets, [ADDRESS]:PORT");
    }
    // An empty host would mean every interface; that has to be asked for by its address.
    if (host.empty())
        throw UsageError("--listen: the host is missing in '" + std::string(text) + "'");
    options.host = std::string(host);
    options.port = static_cast<uint16_t>(parseNumber("--listen port", port, 0, 65535));
}

}  // namespace

Options parseOptions(int argc, const char* const* argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        // Both "--option value" and "--option=value".
        std::string_view name = arg, value;
        bool inlineValue = false;
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        if (name != "--listen" && name != "--unit" && name != "--size" && name != "--memory")
            throw UsageError("unknown argument '" + std::string(arg) + "'");
        if (!inlineValue) {
            if (i + 1 >= argc) throw UsageError(std::string(name) + ": a value is missing");
            value = argv[++i];
        }
        if (name == "--listen") {
            parseListen(value, options);
        } else if (name == "--unit") {
            // 0 is the broadcast address and 248..255 are reserved; 255 is served anyway.
            options.unit = static_cast<int>(parseNumber(name, value, 1, 247));
        } else if (name == "--size") {
            options.size = parseNumber(name, value, 2, maxSize);
            if (options.size % 2 != 0)
                throw UsageError("--size: must be even (two bytes a register), got " +
                                 std::string(value));
        } else {
            if (value.empty()) throw UsageError("--memory: the file name is empty");
            options.memoryFile = std::string(value);
        }
    }
    return options;
}

std::string usageText() {
    return "Usage: zorix-device [--listen HOST:PORT] [--unit N] [--size BYTES] [--memory FILE]\n"
           "A Modbus TCP device simulator whose holding registers are a little-endian memory\n"
           "image: byte offset o is byte (o mod 2) of register (o div 2), byte 0 being the\n"
           "register's low-order byte.\n"
           "\n"
           "  --listen HOST:PORT  address to listen on (default 127.0.0.1:5020; port 0 picks a\n"
           "                      free port; [ADDRESS]:PORT for IPv6)\n"
           "  --unit N            unit identifier served, 1..247 (default 1); 255 is served\n"
           "                      too, other units get exception 11 (gateway target failed)\n"
           "  --size BYTES        memory size, even, 2..131072 (default 131072)\n"
           "  --memory FILE       keep the memory in FILE, exactly BYTES long (created\n"
           "                      zero-filled if missing); every write is on disk before it\n"
           "                      is acknowledged\n"
           "  --help              show this text\n"
           "\n"
           "Function codes: 3 read, 6 write single, 16 write multiple, 22 mask write and\n"
           "23 read/write multiple holding registers, 17 report server id. Requests beyond\n"
           "the memory get exception 2 (illegal data address).\n"
           "Prints one line when listening; SIGINT or SIGTERM stop it. Exit status 0 when\n"
           "stopped, 1 on a memory file or network error, 2 on bad arguments.\n";
}

}  // namespace device
