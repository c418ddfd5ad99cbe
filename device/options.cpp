#include "device/options.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <string_view>

#include "posix/host_port.h"

namespace device {
namespace {

constexpr std::size_t kMaxSize = 131072;  // 65536 holding registers, the whole address range
constexpr unsigned long kMaxThreads = 1024;
constexpr unsigned long kMaxConnections = 1'000'000;

const char* const kDescription =
    "A Modbus TCP and RTU device simulator over a little-endian memory image.";
const char* const kFooter =
    "Exit status: 0 when stopped by SIGINT or SIGTERM, 1 on an error, 2 on bad arguments.\n"
    "The manual page zorix-device(1) says more.";

[[noreturn]] void refuse(std::string_view option, const std::string& why, std::string_view text) {
    throw UsageError(std::string(option) + ": " + why + ", got '" + std::string(text) + "'");
}

// A number in [low, high], all of the text and nothing else; decimal, or hexadecimal after
// "0x" where hex is allowed.
unsigned long number(std::string_view option, std::string_view text, unsigned long low,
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
        refuse(option,
               "expected a number from " + std::to_string(low) + " to " + std::to_string(high),
               text);
    return value;
}

// HOST:PORT into host and port; port 0 lets the system choose.
void address(std::string_view option, std::string_view text, std::string& host, uint16_t& port) {
    posix::HostPort split;
    if (std::string why = posix::splitHostPort(text, split); !why.empty())
        refuse(option, why, text);
    host = std::string(split.host);
    port = static_cast<uint16_t>(number(std::string(option) + " port", split.port, 0, 65535));
}

// The unit served or asked: 0 is the broadcast address and 248..255 are reserved; 255 is
// served anyway.
int unit(std::string_view option, std::string_view text) {
    return static_cast<int>(number(option, text, 1, 247));
}

std::string fileName(std::string_view option, const std::string& text) {
    if (text.empty()) throw UsageError(std::string(option) + ": the file name is empty");
    return text;
}

// An option with one value, handed to `take` as text; the last one given counts.
CLI::Option* valueOption(CLI::App& app, const std::string& names, const std::string& help,
                         const std::function<void(const std::string&)>& take) {
    return app.add_option_function<std::string>(names, take, help)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

struct SerialSettings {
    std::string device;
    std::string baud, parity, stop;
    bool rs485 = false;
};

// The line to serve, or none without --rtu.
std::optional<modbus::SerialLine> serialLine(const SerialSettings& s) {
    if (s.device.empty()) {
        if (!s.baud.empty() || !s.parity.empty() || !s.stop.empty() || s.rs485)
            throw UsageError(
                "--baud, --parity, --stop and --rs485 set up the line of --rtu, "
                "which is missing");
        return std::nullopt;
    }
    // The simulator may be started from anywhere; the line is named the same from all.
    if (s.device.front() != '/') refuse("--rtu", "expected the line's absolute path", s.device);
    modbus::SerialLine line;
    line.device = s.device;
    if (!s.baud.empty()) {
        const long baud = static_cast<long>(number("--baud", s.baud, 1, 1UL << 30));
        if (std::string why = modbus::baudProblem(baud); !why.empty())
            refuse("--baud", why, s.baud);
        line.baud = static_cast<int>(baud);
    }
    if (!s.parity.empty()) {
        if (s.parity != "E" && s.parity != "O" && s.parity != "N")
            refuse("--parity", "expected E, O or N", s.parity);
        line.parity = s.parity.front();
    }
    if (!s.stop.empty() && s.stop != "1" && s.stop != "2")
        refuse("--stop", "expected 1 or 2", s.stop);
    line.stopBits = s.stop.empty() ? modbus::defaultStopBits(line.parity) : s.stop.front() - '0';
    line.rs485 = s.rs485;
    return line;
}

void addServing(CLI::App& app, Options& o, SerialSettings& serial) {
    valueOption(app, "--listen", "address to listen on (default 127.0.0.1:5020)",
                [&o](const std::string& v) {
                    address("--listen", v, o.host, o.port);
                    o.listenGiven = true;
                })
        ->type_name("HOST:PORT");
    valueOption(app, "--unit", "unit served, 1..247 (default 1); also 0 and 255",
                [&o](const std::string& v) { o.unit = unit("--unit", v); })
        ->type_name("N");
    valueOption(app, "--size", "memory size, even, 2..131072 (default 131072)",
                [&o](const std::string& v) {
                    o.size = number("--size", v, 2, kMaxSize);
                    if (o.size % 2 != 0) refuse("--size", "must be even (two bytes a register)", v);
                })
        ->type_name("BYTES");
    valueOption(app, "--memory", "keep the memory in FILE; writes are durable",
                [&o](const std::string& v) { o.memoryFile = fileName("--memory", v); })
        ->type_name("FILE");
    valueOption(app, "--threads", "worker threads, 1..1024 (default: one a processor)",
                [&o](const std::string& v) {
                    o.threads = static_cast<unsigned>(number("--threads", v, 1, kMaxThreads));
                })
        ->type_name("N");
    valueOption(app, "--max-connections", "clients at once, 1..1000000 (default 16384)",
                [&o](const std::string& v) {
                    o.maxConnections = number("--max-connections", v, 1, kMaxConnections);
                })
        ->type_name("N");
    valueOption(app, "--http", "serve the page at http://HOST:PORT/", [&o](const std::string& v) {
        address("--http", v, o.httpHost, o.httpPort);
        o.http = true;
    })->type_name("HOST:PORT");
    valueOption(app, "--rtu", "serve Modbus RTU on this serial line",
                [&serial](const std::string& v) { serial.device = v; })
        ->type_name("DEVICE");
    valueOption(app, "--baud", "the line's rate (default 19200)", [&serial](const std::string& v) {
        serial.baud = v;
    })->type_name("B");
    valueOption(app, "--parity", "even, odd or no parity (default E)",
                [&serial](const std::string& v) { serial.parity = v; })
        ->type_name("E|O|N");
    valueOption(app, "--stop", "stop bits (default 1; 2 with --parity N)",
                [&serial](const std::string& v) { serial.stop = v; })
        ->type_name("1|2");
    app.add_flag("--rs485", serial.rs485, "switch the adapter's driver to RS-485")
        ->disable_flag_override();
    app.add_flag_callback(
           "--log",
           [&o] {
               if (o.log == LogLevel::Off) o.log = LogLevel::Connections;
           },
           "a line per connection opened or closed")
        ->disable_flag_override();
    app.add_flag_callback(
           "-v,--verbose", [&o] { o.log = LogLevel::Requests; }, "as --log, and a line per request")
        ->disable_flag_override();
    app.add_flag("--version", o.version, "show the version")->disable_flag_override();
}

void addShow(CLI::App& show, ShowOptions& s) {
    valueOption(show, "--connect", "the simulator to ask (default 127.0.0.1:5020)",
                [&s](const std::string& v) { address("--connect", v, s.host, s.port); })
        ->type_name("HOST:PORT");
    valueOption(show, "--unit", "its unit identifier (default 1)", [&s](const std::string& v) {
        s.unit = unit("--unit", v);
    })->type_name("N");
    valueOption(show, "--memory", "the memory file of a stopped simulator instead",
                [&s](const std::string& v) { s.memoryFile = fileName("--memory", v); })
        ->type_name("FILE");
    show.add_option_function<std::vector<std::string>>(
            "--hex",
            [&s](const std::vector<std::string>& v) {
                s.hex = true;
                s.hexOffset = number("--hex OFFSET", v.at(0), 0, kMaxSize - 1, true);
                s.hexLength = number("--hex LEN", v.at(1), 1, kMaxSize, true);
            },
            "and a hex dump of LEN bytes from OFFSET")
        ->expected(2)
        ->type_name("OFFSET LEN");
    show.add_option_function<std::vector<std::string>>(
            "--set",
            [&s](const std::vector<std::string>& all) {
                for (const std::string& v : all) {
                    const size_t eq = v.find('=');
                    if (eq == std::string::npos || eq == 0)
                        refuse("--set", "expected SLOT=TEXT", v);
                    s.sets.push_back({v.substr(0, eq), v.substr(eq + 1)});
                }
            },
            "first write TEXT to SLOT as the window's Write does")
        ->type_name("SLOT=TEXT")
        ->allow_extra_args(false);
}

}  // namespace

Options parseOptions(int argc, const char* const* argv) {
    Options o;
    SerialSettings serial;
    CLI::App app(kDescription, "zorix-device");
    app.footer(kFooter);
    app.set_help_flag("-h,--help", "show this text");
    app.get_formatter()->column_width(24);
    addServing(app, o, serial);
    CLI::App* show =
        app.add_subcommand("show", "the six values of a memory as the window's Read shows them");
    show->set_help_flag("-h,--help", "show this text");
    show->footer("The manual page zorix-device(1) says more.");
    addShow(*show, o.showOptions);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        o.help = app.help();
        return o;
    } catch (const CLI::ParseError& e) {
        if (show->get_help_ptr()->count() > 0) {
            o.help = show->help();
            return o;
        }
        throw UsageError(e.what());
    }
    o.show = show->parsed();
    if (o.show && show->count("--memory") > 0 && show->count("--connect") > 0)
        throw UsageError("show: --memory and --connect exclude each other");
    o.rtuLine = serialLine(serial);
    return o;
}

std::string versionText() { return std::string("zorix-device ") + ZORIX_VERSION + "\n"; }

std::string exposedWarning(const std::string& what, const std::string& address) {
    return "zorix-device: warning: " + what + " on " + address +
           ", which is not a loopback address: there is no authentication, anyone who can "
           "reach it can read and change the memory\n";
}

}  // namespace device
