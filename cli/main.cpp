// zorix: the window's Read and Write at a terminal, and watching, checking and dumping the
// device's memory, through the same link and routes as the window; and the device's
// identification.
#include <stdlib.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "cli/scan.h"
#include "link/ZoRixStatus.h"
#include "modbus/trace.h"
#include "posix/process.h"

namespace {

using cli::kBadArguments;

// Thrown for an argument that CLI11 has accepted but the code here refuses. The message is the
// whole text for the user: run() puts "zorix: " before it and returns kBadArguments. An exception
// of another type passes run() by and ends in main() as kFailed, so throw this one only for bad
// arguments.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Never returns null: a name that findSlot does not know ends in Usage, so callers use the pointer
// unchecked.
const exchange::Slot* slotNamed(const std::string& name) {
    const exchange::Slot* slot = exchange::findSlot(name);
    if (!slot) throw Usage("unknown slot '" + name + "' (" + std::string(ZO_VALUE_NAMES) + ")");
    return slot;
}

// The slots named, each once, or all six.
cli::Slots slotsNamed(const std::vector<std::string>& names) {
    cli::Slots slots;
    for (const std::string& name : names) {
        const exchange::Slot* slot = slotNamed(name);
        // Slots are compared by address, not by name, so this relies on findSlot giving the same
        // pointer for the same slot each time.
        if (std::find(slots.begin(), slots.end(), slot) != slots.end())
            throw Usage(name + " named twice");
        slots.push_back(slot);
    }
    // No name at all means every slot. The loop variable has to be a reference: the addresses kept
    // are those of the entries in kSlots, and a copy would be gone after its round.
    if (slots.empty())
        for (const exchange::Slot& s : exchange::kSlots) slots.push_back(&s);
    return slots;
}

// SLOT=TEXT words, each slot once.
cli::Assignments assignmentsNamed(const std::vector<std::string>& words) {
    cli::Assignments out;
    for (const std::string& a : words) {
        // The first '=' divides the word, so the text may hold more of them: "a=b=c" gives the
        // name "a" and the text "b=c". A word ending in its only '=' gives an empty text, which is
        // passed on as it is.
        const size_t eq = a.find('=');
        if (eq == std::string::npos) throw Usage("expected SLOT=TEXT, got '" + a + "'");
        const exchange::Slot* slot = slotNamed(a.substr(0, eq));
        for (const auto& w : out)
            if (w.first == slot) throw Usage(a.substr(0, eq) + " named twice");
        out.emplace_back(slot, a.substr(eq + 1));
    }
    return out;
}

// A whole number in [low, high], decimal or after 0x hexadecimal.
long number(const char* what, const std::string& text, long low, long high) {
    std::string_view digits = text;
    int base = 10;
    // from_chars takes no 0x prefix, even in base 16, so it is cut off here. "0x1F4" becomes "1F4"
    // and gives 500, while "010" has no such prefix and stays decimal 10.
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.remove_prefix(2);
        base = 16;
    }
    long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // Each test stops something the others let through: the empty check a bare "0x", ec a text
    // without digits or a value too big for long, end a tail as in "12ms", and the range a number
    // that parsed well, such as -5 where low is 0.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        value < low || value > high)
        throw Usage(std::string(what) + ": expected " + std::to_string(low) + ".." +
                    std::to_string(high) + ", got '" + text + "'");
    return value;
}

// The first word that is no option, nor the value of --routes or --trace, names the command: one
// that is not a command of zorix is refused as unknown.
void refuseUnknownCommand(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        // The option's value is stepped over, or a file name would be taken for the command. word
        // still holds the option itself, so the next test moves on to the word after the value.
        // Written as --routes=FILE it is a single word and nothing is skipped.
        if (word == "--routes" || word == "--trace") ++i;
        if (word.starts_with("-")) continue;
        // These names repeat the subcommands that run() and ScanArguments::add register. A new
        // command has to be added here and to the message as well, or it is refused before CLI11
        // sees it.
        if (word != "read" && word != "write" && word != "watch" && word != "check" &&
            word != "dump" && word != "info" && word != "scan")
            throw Usage("unknown command '" + std::string(word) +
                        "' (read, write, watch, check, dump, info, scan)");
        // Only the first such word is judged; those after it are the command's own arguments. When
        // there is none, as with --help alone, the loop runs out and the parser decides.
        return;
    }
}

// The scan command's words as given; parsed once the command is known.
struct ScanArguments {
    // CLI11 writes into these strings through references taken in add(), so the object must stay
    // where it is until the parse is over. units and timeout start with their defaults as text,
    // and parsed() reads them the same way whether given or not.
    std::string endpoint, units = "1-247", bauds, parities;
    std::string timeout = std::to_string(cli::kDefaultScanTimeoutMs);
    // Kept to tell an option that was given from one left out. They are null until add() has run,
    // so parsed() must not be called before it.
    CLI::Option* endpointGiven = nullptr;
    CLI::Option* baudsGiven = nullptr;
    CLI::Option* paritiesGiven = nullptr;

    CLI::App* add(CLI::App& app) {
        CLI::App* scan = app.add_subcommand(
            "scan",
            "asks each unit for a register, prints a route line for each device; writes nothing");
        endpointGiven =
            scan->add_option("ENDPOINT", endpoint,
                             "HOST:PORT, rtu:DEVICE or rtu-tcp:HOST:PORT (default: the route's)");
        scan->add_option("--units", units, "units and ranges to ask (default 1-247)")
            ->type_name("LIST");
        baudsGiven =
            scan->add_option("--baud", bauds,
                             "rates tried on a serial line (default 9600,19200,38400,57600,115200)")
                ->type_name("LIST");
        paritiesGiven = scan->add_option("--parity", parities,
                                         "parities tried on a serial line (default E,N,O)")
                            ->type_name("LIST");
        scan->add_option("--timeout", timeout, "milliseconds a unit has to answer (default 100)")
            ->type_name("MS");
        scan->footer(
            "Exit status: 0 a device found, 1 none found or the endpoint cannot be reached, 2 bad "
            "arguments.");
        return scan;
    }

    // The options; a text refused throws Usage, before anything is sent.
    cli::ScanOptions parsed() const {
        cli::ScanOptions options;
        // An endpoint left out and one given as "" both leave the string empty; only the option
        // itself shows the difference. Left out, the empty text goes on in options.endpoint.
        if (*endpointGiven && endpoint.empty())
            throw Usage("ENDPOINT: an empty text names no endpoint");
        options.endpoint = endpoint;
        // An empty why means accepted. Each later parser runs only while it is still empty, so the
        // first refusal is the one reported. Rates and parities not given are not parsed at all,
        // which leaves the defaults of ScanOptions in place.
        std::string why = cli::parseUnits(units, options.units);
        if (why.empty() && *baudsGiven) why = cli::parseBauds(bauds, options.bauds);
        if (why.empty() && *paritiesGiven) why = cli::parseParities(parities, options.parities);
        if (!why.empty()) throw Usage(why);
        options.timeoutMs = static_cast<int>(number("--timeout", timeout, 1, ZO_MAX_TIMEOUT_MS));
        return options;
    }
};

// Declares the commands, parses, puts --routes and --trace into the environment and then runs the
// one command chosen. The environment must be set before the dispatch, because the link takes its
// settings from there.
int run(int argc, char** argv) {
    CLI::App app("Reads and writes the six values of the window at a terminal.", "zorix");
    // Exactly one command is required, which the dispatch below counts on when it treats what is
    // left at its end as dump.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("zorix ") + ZORIX_VERSION);
    app.footer(
        "Exit status: 0 done, 1 a link failure or a refused text, 2 bad arguments.\n"
        "The manual page zorix(1) says more.");
    std::string routes;
    CLI::Option* routesOption =
        app.add_option("--routes", routes, "the routes file, in place of $ZORIX_ROUTES")
            ->type_name("FILE");
    std::string trace;
    CLI::Option* traceOption =
        app.add_option("--trace", trace, "a line for each frame, appended to FILE ('-': stderr)")
            ->type_name("FILE");

    // Shared by read and watch, which is possible because only one of them can be chosen in a run.
    std::vector<std::string> names;
    bool json = false;
    CLI::App* read = app.add_subcommand("read", "the slots named (default all) as SLOT=TEXT");
    read->add_flag("--json", json, "one JSON object");
    read->add_option("SLOT", names, std::string(ZO_VALUE_NAMES));

    std::vector<std::string> assignments;
    CLI::App* write = app.add_subcommand("write", "converts every text, then writes those slots");
    write->add_option("SLOT=TEXT", assignments, "a slot and its text")->required();
    bool dryRun = false, verify = false;
    auto* dryRunFlag = write->add_flag(
        "--dry-run", dryRun, "makes the reads a write needs and shows its requests; sends none");
    write->add_flag("--verify", verify, "reads each slot back; fails where it differs")
        ->excludes(dryRunFlag);

    cli::WatchOptions watchOptions;
    // Held as text, not as numbers, so that number() checks the range, accepts hexadecimal and
    // words the refusal.
    std::string interval = "500", count = "0";
    bool csv = false, watchJson = false;
    CLI::App* watch = app.add_subcommand("watch", "reads again and again");
    watch->add_option("--interval", interval, "milliseconds between rounds (default 500)")
        ->type_name("MS");
    watch->add_option("--count", count, "rounds, then stop (default: until stopped)")
        ->type_name("N");
    auto* jsonFlag = watch->add_flag("--json", watchJson, "a JSON object a round");
    watch->add_flag("--csv", csv, "a CSV line a round")->excludes(jsonFlag);
    watch->add_option("SLOT", names, std::string(ZO_VALUE_NAMES));

    std::vector<std::string> expectations;
    CLI::App* check =
        app.add_subcommand("check", "the route, each slot's place and value; writes nothing");
    check
        ->add_option("--expect", expectations,
                     "values the device is known to hold: finds the map lines that give them")
        ->type_name("SLOT=TEXT");

    CLI::App* info = app.add_subcommand(
        "info", "the device's identification (function 43/14, else 17); writes nothing");

    std::string offset, length;
    CLI::App* dump = app.add_subcommand("dump", "a hex dump of LEN bytes from OFFSET");
    dump->add_option("OFFSET", offset, "the first byte")->required();
    dump->add_option("LEN", length, "how many bytes")->required();

    ScanArguments scanArguments;
    CLI::App* scan = scanArguments.add(app);

    try {
        // Comes before the parse so that a mistyped command gets the message listing the commands,
        // and inside the try so that its Usage is caught.
        refuseUnknownCommand(argc, argv);
        app.parse(argc, argv);
        if (*routesOption) {
            // An empty name would leave the route to $ZORIX_ROUTES or the built-in one.
            if (routes.empty()) throw Usage("--routes: an empty name names no routes file");
            // The last argument makes setenv overwrite, so the option wins over a ZORIX_ROUTES
            // already set.
            setenv("ZORIX_ROUTES", routes.c_str(), 1);
        }
        if (*traceOption) {
            if (trace.empty()) throw Usage("--trace: an empty name names no file");
            // Tried here, so that a file that cannot be written stops zorix before anything is
            // sent; the link opens it again from the environment, as for any program.
            if (!modbus::Trace::open(trace))
                throw Usage("--trace: cannot open " + trace +
                            " for writing: " + std::strerror(errno));
            setenv("ZORIX_TRACE", trace.c_str(), 1);
        }
        if (*read) return cli::readCommand(slotsNamed(names), json);
        // verify excludes dryRun at the parse, so the order of these two tests decides nothing.
        if (*write)
            return cli::writeCommand(assignmentsNamed(assignments), dryRun ? cli::WriteMode::DryRun
                                                                    : verify
                                                                        ? cli::WriteMode::Verify
                                                                        : cli::WriteMode::Send);
        if (*watch) {
            watchOptions.interval =
                std::chrono::milliseconds(number("--interval", interval, 1, 3600000));
            watchOptions.count = number("--count", count, 0, 1'000'000'000);
            watchOptions.format = watchJson ? cli::Format::Json
                                  : csv     ? cli::Format::Csv
                                            : cli::Format::Text;
            return cli::watchCommand(slotsNamed(names), watchOptions);
        }
        if (*check)
            return expectations.empty() ? cli::checkCommand()
                                        : cli::expectCommand(assignmentsNamed(expectations));
        if (*info) return cli::infoCommand();
        if (*scan) return cli::scanCommand(scanArguments.parsed());
        // OFFSET is read first because it limits LEN: the range must end within 131072 bytes. From
        // offset 0 up to 131072 bytes may be asked for, from 131071 just 1.
        const auto first = static_cast<int32_t>(number("OFFSET", offset, 0, 131071));
        const auto bytes = static_cast<int32_t>(number("LEN", length, 1, 131072 - first));
        return cli::dumpCommand(first, bytes);
    } catch (const CLI::ParseError& e) {
        // --help and --version are parse errors of status 0.
        if (e.get_exit_code() == 0) return app.exit(e);
        // CLI11's own exit codes are not passed on; every parse error that is not of status 0
        // becomes kBadArguments.
        std::fprintf(stderr, "zorix: %s (zorix --help says more)\n", e.what());
        return kBadArguments;
    } catch (const Usage& e) {
        std::fprintf(stderr, "zorix: %s\n", e.what());
        return kBadArguments;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // On POSIX a newly opened file gets the lowest free descriptor, so one opened while 0, 1 or 2
    // is closed would receive what is meant for the terminal. Hence this stands before run(),
    // which may open the trace file.
    posix::keepStandardStreamsOpen();
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorix: %s\n", e.what());
        return cli::kFailed;
    }
}
