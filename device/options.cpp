/*
 * Turns the command line into the Options that main runs on; a bad argument ends in a UsageError
 * whose text names the option. parseOptions cuts the command off at the first "--" and hands the
 * rest to CLI11, whose callbacks, registered by addServing and addTls, check one value at a time.
 * Plain settings go straight into Options, while those of the serial line and of TLS are gathered
 * first. Only after the parse do serialLine and tlsOptions judge each group as a whole, because
 * their rules span several options that may come in any order.
 */
#include "device/options.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <string_view>

#include "modbus/byte_image.h"
#include "posix/host_port.h"

namespace device {
namespace {

constexpr std::size_t kMaxSize = modbus::kImageBytes;  // the whole address range
// The help texts in addServing spell these limits out as plain words, so a changed limit must be
// changed there too.
constexpr unsigned long kMaxThreads = 1024;
constexpr unsigned long kMaxConnections = 1'000'000;

const char* const kDescription =
    "A Modbus TCP and RTU device simulator over a little-endian memory image.";
const char* const kFooter =
    "Exit status: 0 when stopped by SIGINT or SIGTERM, 1 on an error, 2 on bad arguments.\n"
    "With -- COMMAND: serves on a free port of 127.0.0.1 (or --listen), runs COMMAND with\n"
    "ZORIX_ROUTES routed here, ends with it and exits with its status (126, 127: it cannot\n"
    "be run, is not found).\n"
    "The manual page zorix-device(1) says more.";

// Throws on every path, so callers need no return after it. A unit of 0 reads: --unit: expected a
// number from 1 to 247, got '0'.
[[noreturn]] void refuse(std::string_view option, const std::string& why, std::string_view text) {
    throw UsageError(std::string(option) + ": " + why + ", got '" + std::string(text) + "'");
}

// A number in [low, high], decimal, all of the text and nothing else.
unsigned long number(std::string_view option, std::string_view text, unsigned long low,
                     unsigned long high) {
    unsigned long value = 0;
    // from_chars takes no sign, blank or prefix and stops at the first character that is no digit.
    // So "12a" fails because end is not the end of the text, "-1" fails with ec, and a number too
    // large for the type fails with ec as well.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
        value > high)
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
    // The range check comes before the cast, so 70000 is refused instead of wrapping to 4464. The
    // added word makes the message name the port as the wrong part.
    port = static_cast<uint16_t>(number(std::string(option) + " port", split.port, 0, 65535));
}

// The unit served or asked: 0 is the broadcast address and 248..255 are reserved; 255 is
// served anyway.
int unit(std::string_view option, std::string_view text) {
    return static_cast<int>(number(option, text, 1, 247));
}

// An empty name can still arrive as an argument of its own (--memory ""). It must not pass: later
// code reads an empty string as "not given", and the simulator would run without the file that was
// asked for.
std::string fileName(std::string_view option, const std::string& text) {
    if (text.empty()) throw UsageError(std::string(option) + ": the file name is empty");
    return text;
}

// An option with one value, handed to `take` as text: every one given is checked, in order,
// so the last one counts.
CLI::Option* valueOption(CLI::App& app, const std::string& names, const std::string& help,
                         const std::function<void(const std::string&)>& take) {
    // A vector option would by default take every argument that follows; expected(1) holds each
    // occurrence to one value, and TakeAll lets the option be repeated. The lambda copies `take`
    // because it runs during the parse, after this function has returned.
    return app
        .add_option_function<std::vector<std::string>>(
            names,
            [take](const std::vector<std::string>& values) {
                // An early bad value is refused even when a good one follows: --unit 0 --unit 3
                // fails.
                for (const std::string& v : values) take(v);
            },
            help)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

struct SerialSettings {
    std::optional<std::string> device;                          // --rtu, as given
    std::vector<std::pair<std::string, std::string>> settings;  // --baud and the rest, in order
    bool rs485 = false;
};

// The line to serve, or none without --rtu.
std::optional<modbus::SerialLine> serialLine(const SerialSettings& s) {
    if (!s.device) {
        // Line settings without a line are an error, so a forgotten --rtu does not go unnoticed.
        if (!s.settings.empty() || s.rs485)
            throw UsageError(
                "--baud, --parity, --stop and --rs485 set up the line of --rtu, "
                "which is missing");
        return std::nullopt;
    }
    // The simulator may be started from anywhere; the line is named the same from all.
    if (s.device->empty() || s.device->front() != '/')
        refuse("--rtu", "expected the line's absolute path", *s.device);
    modbus::SerialLine line;
    line.device = *s.device;
    bool stopGiven = false;
    for (const auto& [key, value] : s.settings) {
        if (std::string why = modbus::setLineSetting(line, key, value); !why.empty())
            refuse("--" + key, why, value);
        stopGiven = stopGiven || key == "stop";
    }
    // Decided after the loop, since the default depends on the parity, which is known only once
    // every setting is applied. An explicit --stop is kept.
    if (!stopGiven) line.stopBits = modbus::defaultStopBits(line.parity);
    line.rs485 = s.rs485;
    return line;
}

struct TlsSettings {
    std::optional<std::string> address;  // --tls, as given
    modbus::tls::Credentials credentials;
    std::vector<std::string> writeRoles;
};

// What --tls serves, or nothing without it.
std::optional<TlsOptions> tlsOptions(const TlsSettings& s) {
    const modbus::tls::Credentials& c = s.credentials;
    if (!s.address) {
        if (!c.certificate.empty() || !c.key.empty() || !c.authority.empty() ||
            !s.writeRoles.empty())
            throw UsageError(
                "--tls-cert, --tls-key, --tls-ca and --tls-write-role set up --tls, which is "
                "missing");
        return std::nullopt;
    }
    // All three files are required together; a write role is optional, and with none given any
    // client may write.
    if (c.certificate.empty() || c.key.empty() || c.authority.empty())
        throw UsageError(
            "--tls needs --tls-cert, --tls-key and --tls-ca (the authority of the clients' "
            "certificates)");
    TlsOptions tls;
    address("--tls", *s.address, tls.host, tls.port);
    tls.credentials = c;
    tls.writeRoles = s.writeRoles;
    return tls;
}

void addTls(CLI::App& app, TlsSettings& tls) {
    valueOption(app, "--tls", "serve Modbus/TCP Security on HOST:PORT as well",
                [&tls](const std::string& v) { tls.address = v; })
        ->type_name("HOST:PORT");
    valueOption(app, "--tls-cert", "the server's certificate (PEM)", [&tls](const std::string& v) {
        tls.credentials.certificate = fileName("--tls-cert", v);
    })->type_name("FILE");
    valueOption(app, "--tls-key", "its key (PEM, readable by its owner only)",
                [&tls](const std::string& v) { tls.credentials.key = fileName("--tls-key", v); })
        ->type_name("FILE");
    valueOption(
        app, "--tls-ca", "the authority that signs the clients' certificates",
        [&tls](const std::string& v) { tls.credentials.authority = fileName("--tls-ca", v); })
        ->type_name("FILE");
    valueOption(app, "--tls-write-role", "a role that may write (repeatable; default: any client)",
                [&tls](const std::string& v) {
                    // Roles add up over repeated options, unlike the other values here, where the
                    // last one counts.
                    if (v.empty()) throw UsageError("--tls-write-role: the role is empty");
                    tls.writeRoles.push_back(v);
                })
        ->type_name("ROLE");
}

// The callbacks keep references to `o` and `serial`, so both must outlive the parse.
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
                    // The range alone lets odd sizes through: 4097 passes it and is refused here,
                    // as half a register cannot be served.
                    if (o.size % 2 != 0) refuse("--size", "must be even (two bytes a register)", v);
                })
        ->type_name("BYTES");
    valueOption(app, "--memory", "keep the memory in FILE; writes are durable",
                [&o](const std::string& v) { o.memoryFile = fileName("--memory", v); })
        ->type_name("FILE");
    valueOption(app, "--threads", "worker threads, 1..1024 (default: one a processor)",
                [&o](const std::string& v) {
                    // Zero cannot be asked for, which leaves it free to mean "not given": main
                    // then takes the number of processors.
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
        serial.settings.emplace_back("baud", v);
    })->type_name("B");
    valueOption(app, "--parity", "even, odd or no parity (default E)",
                [&serial](const std::string& v) { serial.settings.emplace_back("parity", v); })
        ->type_name("E|O|N");
    valueOption(app, "--stop", "stop bits (default 1; 2 with --parity N)",
                [&serial](const std::string& v) { serial.settings.emplace_back("stop", v); })
        ->type_name("1|2");
    app.add_flag("--rs485", serial.rs485, "switch the adapter's driver to RS-485")
        ->disable_flag_override();
    app.add_flag_callback(
           "--log",
           [&o] {
               // Raises the level only from Off, so --log beside -v does not lower it, whichever
               // comes first.
               if (o.log == LogLevel::Off) o.log = LogLevel::Connections;
           },
           "a line per connection opened or closed")
        ->disable_flag_override();
    app.add_flag_callback(
           "-v,--verbose", [&o] { o.log = LogLevel::Requests; }, "as --log, and a line per request")
        ->disable_flag_override();
    app.add_flag("--version", o.version, "show the version")->disable_flag_override();
}

}  // namespace

Options parseOptions(int argc, const char* const* argv) {
    Options o;
    SerialSettings serial;
    TlsSettings tls;
    CLI::App app(kDescription, "zorix-device");
    app.footer(kFooter);
    app.set_help_flag("-h,--help", "show this text");
    app.get_formatter()->column_width(24);
    // The usage line names the command, which is parsed here and not by CLI11.
    app.get_formatter()->label("OPTIONS", "OPTIONS] [-- COMMAND [ARG...]");
    addServing(app, o, serial);
    addTls(app, tls);
    // Everything after the first "--" is the command, never an option of ours.
    int ours = 1;
    while (ours < argc && std::string_view(argv[ours]) != "--") ++ours;
    if (ours < argc) {
        // For "zorix-device --unit 3 -- make test", ours is 3: the command becomes {make, test}
        // and the parser sees only the three arguments before the "--".
        o.command.assign(argv + ours + 1, argv + argc);
        if (o.command.empty()) throw UsageError("--: expected a COMMAND after it");
    }
    // The parser would take the next argument as the value of an empty "--name=".
    for (int i = 1; i < ours; ++i) {
        const std::string_view arg = argv[i];
        // True when the first '=' is also the last character: "--memory=" is refused,
        // "--memory=a=" is not. Without any '=' find gives npos, which never equals size - 1.
        if (arg.starts_with("--") && arg.find('=') == arg.size() - 1)
            throw UsageError(std::string(arg.substr(0, arg.size() - 1)) + ": the value is empty");
    }
    try {
        app.parse(ours, argv);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp is itself a ParseError, so it must be caught first, or asking for help would
        // be reported as bad usage. Returning here skips the checks on groups of options below.
        o.help = app.help();
        return o;
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
    if (!o.command.empty()) {
        if (o.version) throw UsageError("--version takes no COMMAND");
        // The command is routed over TCP; a port of its own unless one is asked for.
        if (!o.listenGiven) o.port = 0;
    }
    o.rtuLine = serialLine(serial);
    o.tls = tlsOptions(tls);
    return o;
}

std::string versionText() { return std::string("zorix-device ") + ZORIX_VERSION + "\n"; }

// Gives one whole line with its newline, ready to print. Whether the address is a loopback one is
// for the caller to find out first.
std::string exposedWarning(const std::string& what, const std::string& address) {
    return "zorix-device: warning: " + what + " on " + address +
           ", which is not a loopback address: there is no authentication, anyone who can "
           "reach it can read and change the memory\n";
}

}  // namespace device
