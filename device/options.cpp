#include "options.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "posix/host_port.h"

namespace device {

namespace {

constexpr std::size_t maxSize = 131072;  // 65536 holding registers, the whole address range
constexpr unsigned long maxThreads = 1024;
constexpr unsigned long maxConnectionsLimit = 1'000'000;

[[noreturn]] void badNumber(std::string_view option, std::string_view text, unsigned long low,
                            unsigned long high) {
    throw UsageError(std::string(option) + ": expected a number from " + std::to_string(low) +
                     " to " + std::to_string(high) + ", got '" + std::string(text) + "'");
}

// A number in [low, high], all of the text and nothing else; decimal, or hexadecimal after
// "0x" where hex is allowed.
unsigned long parseNumber(std::string_view option, std::string_view text, unsigned long low,
                          unsigned long high, bool hex = false) {
    std::string_view digits = text;
    int base = 10;
    if (hex && (digits.starts_with("0x") || digits.starts_with("0X"))) {
        digits.remove_prefix(2);
        base = 16;
    }
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        value < low || value > high)
        badNumber(option, text, low, high);
    return value;
}

struct Address {
    std::string host;
    uint16_t port;
};

Address parseAddress(std::string_view option, std::string_view text) {
    const std::string opt(option);
    posix::HostPort split;
    if (std::string why = posix::splitHostPort(text, split); !why.empty())
        throw UsageError(opt + ": " + why + ", got '" + std::string(text) + "'");
    return {std::string(split.host),
            static_cast<uint16_t>(parseNumber(opt + " port", split.port, 0, 65535))};
}

// One option with its value, from "--name value" or "--name=value".
struct Arg {
    std::string_view name, value;
    bool hasValue = false;
};

class ArgReader {
public:
    ArgReader(int argc, const char* const* argv, int first) : argc_(argc), argv_(argv), i_(first) {}
    bool next(Arg& arg) {
        if (i_ >= argc_) return false;
        std::string_view text = argv_[i_++];
        arg = {text, {}, false};
        if (auto eq = text.find('='); text.starts_with("--") && eq != std::string_view::npos)
            arg = {text.substr(0, eq), text.substr(eq + 1), true};
        return true;
    }
    // The option's value: given inline, or the next argument.
    std::string_view value(Arg& arg) {
        if (arg.hasValue) return arg.value;
        if (i_ >= argc_) throw UsageError(std::string(arg.name) + ": a value is missing");
        return argv_[i_++];
    }
    void noValue(const Arg& arg) const {
        if (arg.hasValue) throw UsageError(std::string(arg.name) + ": takes no value");
    }

private:
    int argc_;
    const char* const* argv_;
    int i_;
};

[[noreturn]] void unknown(std::string_view arg) {
    throw UsageError("unknown argument '" + std::string(arg) + "'");
}

int parseUnit(std::string_view name, std::string_view value) {
    // 0 is the broadcast address and 248..255 are reserved; 255 is served anyway.
    return static_cast<int>(parseNumber(name, value, 1, 247));
}

void parseShow(ArgReader& args, Options& options) {
    options.show = true;
    ShowOptions& show = options.showOptions;
    bool connect = false;
    Arg arg;
    while (args.next(arg)) {
        if (arg.name == "--help" || arg.name == "-h") {
            args.noValue(arg);
            options.help = true;
        } else if (arg.name == "--memory") {
            show.memoryFile = std::string(args.value(arg));
            if (show.memoryFile.empty()) throw UsageError("--memory: the file name is empty");
        } else if (arg.name == "--connect") {
            Address a = parseAddress("--connect", args.value(arg));
            show.host = a.host;
            show.port = a.port;
            connect = true;
        } else if (arg.name == "--unit") {
            show.unit = parseUnit(arg.name, args.value(arg));
        } else if (arg.name == "--hex") {
            show.hex = true;
            show.hexOffset = parseNumber("--hex OFFSET", args.value(arg), 0, maxSize - 1, true);
            arg.hasValue = false;  // LEN is always the next argument
            show.hexLength = parseNumber("--hex LEN", args.value(arg), 1, maxSize, true);
        } else if (arg.name == "--set") {
            std::string_view value = args.value(arg);
            auto eq = value.find('=');
            if (eq == std::string_view::npos || eq == 0)
                throw UsageError("--set: expected SLOT=TEXT, got '" + std::string(value) + "'");
            show.sets.push_back(
                {std::string(value.substr(0, eq)), std::string(value.substr(eq + 1))});
        } else {
            unknown(arg.name);
        }
    }
    if (connect && !show.memoryFile.empty())
        throw UsageError("show: --memory and --connect exclude each other");
}

}  // namespace

Options parseOptions(int argc, const char* const* argv) {
    Options options;
    if (argc > 1 && std::string_view(argv[1]) == "show") {
        ArgReader args(argc, argv, 2);
        parseShow(args, options);
        return options;
    }
    ArgReader args(argc, argv, 1);
    Arg arg;
    while (args.next(arg)) {
        if (arg.name == "--help" || arg.name == "-h") {
            args.noValue(arg);
            options.help = true;
        } else if (arg.name == "--version") {
            args.noValue(arg);
            options.version = true;
        } else if (arg.name == "--log") {
            args.noValue(arg);
            if (options.log == LogLevel::Off) options.log = LogLevel::Connections;
        } else if (arg.name == "-v" || arg.name == "--verbose") {
            args.noValue(arg);
            options.log = LogLevel::Requests;
        } else if (arg.name == "--listen") {
            Address a = parseAddress("--listen", args.value(arg));
            options.host = a.host;
            options.port = a.port;
            options.listenGiven = true;
        } else if (arg.name == "--rs485") {
            args.noValue(arg);
            options.rtu.rs485 = true;
        } else if (isRtuOption(arg.name)) {
            takeRtuOption(arg.name, args.value(arg), options.rtu);
        } else if (arg.name == "--http") {
            Address a = parseAddress("--http", args.value(arg));
            options.http = true;
            options.httpHost = a.host;
            options.httpPort = a.port;
        } else if (arg.name == "--unit") {
            options.unit = parseUnit(arg.name, args.value(arg));
        } else if (arg.name == "--size") {
            std::string_view value = args.value(arg);
            options.size = parseNumber(arg.name, value, 2, maxSize);
            if (options.size % 2 != 0)
                throw UsageError("--size: must be even (two bytes a register), got " +
                                 std::string(value));
        } else if (arg.name == "--memory") {
            std::string_view value = args.value(arg);
            if (value.empty()) throw UsageError("--memory: the file name is empty");
            options.memoryFile = std::string(value);
        } else if (arg.name == "--threads") {
            options.threads =
                static_cast<unsigned>(parseNumber(arg.name, args.value(arg), 1, maxThreads));
        } else if (arg.name == "--max-connections") {
            options.maxConnections = parseNumber(arg.name, args.value(arg), 1, maxConnectionsLimit);
        } else {
            unknown(arg.name);
        }
    }
    options.rtuLine = rtuLine(options.rtu);
    return options;
}

std::string usageText() {
    return "Usage: zorix-device [--listen HOST:PORT] [--unit N] [--size BYTES] [--memory FILE]\n"
           "                    [--threads N] [--max-connections N] [--http HOST:PORT]\n"
           "                    [--log | -v]\n"
           "                    [--rtu DEVICE [--baud B] [--parity E|O|N] [--stop 1|2] [--rs485]]\n"
           "       zorix-device show [--connect HOST:PORT [--unit N] | --memory FILE]\n"
           "                    [--hex OFFSET LEN] [--set SLOT=TEXT]...\n"
           "       zorix-device --help | --version\n"
           "A Modbus TCP and Modbus RTU device simulator whose holding registers are a\n"
           "little-endian memory image: byte offset o is byte (o mod 2) of register (o div 2),\n"
           "byte 0 being the register's low-order byte.\n"
           "\n"
           "  --listen HOST:PORT  address to listen on (default 127.0.0.1:5020; port 0 picks a\n"
           "                      free port; [ADDRESS]:PORT for IPv6); an address other than\n"
           "                      loopback lets anyone who reaches it change the memory and\n"
           "                      is warned about\n"
           "  --unit N            unit identifier served, 1..247 (default 1); 0 and 255 are\n"
           "                      served too, other units get exception 11 (gateway target\n"
           "                      failed)\n"
           "  --size BYTES        memory size, even, 2..131072 (default 131072)\n"
           "  --memory FILE       keep the memory in FILE, exactly BYTES long (created\n"
           "                      zero-filled if missing); every write is on disk before it\n"
           "                      is acknowledged\n"
           "  --threads N         worker threads, 1..1024 (default: the processors available)\n"
           "  --max-connections N clients at once, 1..1000000 (default 16384, fewer when the\n"
           "                      descriptor limit is lower); at the limit a new client\n"
           "                      replaces the one idle longest\n"
           "  --http HOST:PORT    serve a page at http://HOST:PORT/ that shows the six values\n"
           "                      and the first 512 bytes live and lets you edit the values;\n"
           "                      loopback unless another address is named (warned about)\n" +
           std::string(rtuUsage) +
           "  --log               a line on standard error per connection opened or closed\n"
           "  -v, --verbose       as --log, and a line per request: peer, unit, function,\n"
           "                      first register, count, and the result or exception\n"
           "  --help              show this text\n"
           "  --version           show the version\n"
           "\n"
           "show: the six values of a memory as the window's Read shows them (a running\n"
           "simulator over Modbus, or the memory file of a stopped one, under its lock)\n"
           "  --connect HOST:PORT the simulator to ask (default 127.0.0.1:5020)\n"
           "  --unit N            its unit identifier (default 1)\n"
           "  --memory FILE       the memory file instead; its size is the memory's size\n"
           "  --hex OFFSET LEN    and a hex dump of LEN bytes from OFFSET (decimal, or hex\n"
           "                      after 0x)\n"
           "  --set SLOT=TEXT     first write TEXT to SLOT (BOOL, INT, DINT, REAL, LREAL,\n"
           "                      STRING) as the window's Write converts it; repeatable; a\n"
           "                      text the window refuses is refused with its message and\n"
           "                      nothing is written\n"
           "Control characters in a STRING are shown as \\xNN, a backslash as \\\\.\n"
           "\n"
           "Function codes: 3 read, 6 write single, 16 write multiple, 22 mask write and\n"
           "23 read/write multiple holding registers, 17 report server id. Requests beyond\n"
           "the memory get exception 2 (illegal data address); function codes 0x80..0xFF\n"
           "get an answer with that same code and exception 1 (illegal function).\n"
           "Prints one line when listening, one when serving a serial line and one with the\n"
           "page's address (--http); SIGINT or SIGTERM stop it. Exit status 0 when stopped, 1\n"
           "on a memory file, network or serial line error (show: or a refused text), 2 on bad\n"
           "arguments.\n";
}

std::string versionText() { return std::string("zorix-device ") + ZORIX_VERSION + "\n"; }

bool isLoopbackHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    bool loopback = found != nullptr;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        sockaddr_storage address{};
        std::memcpy(&address, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof address));
        loopback = loopback && posix::isLoopback(address);
    }
    freeaddrinfo(found);
    return loopback;
}

std::string exposedWarning(const std::string& what, const std::string& address) {
    return "zorix-device: warning: " + what + " on " + address +
           ", which is not a loopback address: there is no authentication, anyone who can "
           "reach it can read and change the memory\n";
}

}  // namespace device
