/*
 * Probes each unit of an endpoint with a one-register read and prints a route line on standard
 * output for each that answers; everything else goes to standard error. scanCommand turns the
 * options into a base route, targetsOf spreads it over the line settings to try, and Scan asks all
 * units at one target after the other. A Tally lives for one target and ends in report, while
 * Scan's own counts run over all targets and end in finish. statusSoFar carries the result to the
 * signal handler, which may end the process at any point.
 */
#include "cli/scan.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "cli/commands.h"
#include "component/reasons.h"
#include "component/route_text.h"
#include "component/routes.h"
#include "component/zo_client.h"
#include "link/ZoRixValues.h"
#include "modbus/client.h"
#include "modbus/codes.h"
#include "posix/host_port.h"
#include "posix/process.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;
using component::Route;
using component::RouteKind;

constexpr int kLastUnit = 247;
// The read each unit is asked: holding register 0, one register.
constexpr int kProbedRegister = 0;

void say(const std::string& line) { std::fputs(("zorix: " + line + "\n").c_str(), stderr); }

// The pieces between commas, empty ones too.
std::vector<std::string_view> items(std::string_view text) {
    // An empty text gives one empty item and "1," gives "1" and "", so the parsers get to see a
    // gap. The views point into the caller's text and must not outlive it.
    std::vector<std::string_view> out;
    while (true) {
        const size_t comma = text.find(',');
        out.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

// "1-5,17" for 1, 2, 3, 4, 5, 17 (ascending).
std::string unitsText(const std::vector<int>& units) {
    // Needs the units ascending and without duplicates, as parseUnits leaves them. For 1, 2, 3, 5
    // the first run stops at index 2 and gives "1-3", then 5 stands alone: "1-3,5".
    std::string out;
    for (size_t i = 0; i < units.size();) {
        size_t j = i;
        while (j + 1 < units.size() && units[j + 1] == units[j] + 1) ++j;
        out += (out.empty() ? "" : ",") + std::to_string(units[i]);
        if (j > i) out += "-" + std::to_string(units[j]);
        i = j + 1;
    }
    return out;
}

// "0.4 s", "25 s", "6 min 11 s"
std::string durationText(Clock::duration d) {
    // Rounding comes before the split into minutes, so "60 s" cannot appear: 59.5 s is 595 tenths,
    // which rounds to 60 and prints as "1 min 0 s". Below 100 tenths the tenth is kept.
    const auto tenths = std::chrono::round<std::chrono::duration<long, std::deci>>(d).count();
    if (tenths < 100) return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
    const long s = (tenths + 5) / 10;
    if (s < 60) return std::to_string(s) + " s";
    return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
}

// "unit 3", "units 1-5,17"
std::string unitsNamed(const std::vector<int>& units) {
    return (units.size() == 1 ? "unit " : "units ") + unitsText(units);
}

// "9600 8E1"
std::string settingText(const modbus::SerialLine& line) {
    return std::to_string(line.baud) + " " + std::to_string(line.dataBits) + line.parity +
           std::to_string(line.stopBits);
}

// Leaves out a serial line's rate and parity, which change from target to target; settingText adds
// them where they matter.
std::string endpointText(const Route& route) {
    switch (route.kind) {
    case RouteKind::Serial: return "rtu:" + route.serial.device;
    case RouteKind::RtuOverTcp: return "rtu-tcp:" + posix::joinHostPort(route.host, route.tcpPort);
    case RouteKind::Tls: return "tls:" + posix::joinHostPort(route.host, route.tcpPort);
    case RouteKind::Tcp: break;
    }
    return posix::joinHostPort(route.host, route.tcpPort);
}

// The route of an endpoint given on the command line, with the defaults of a routes file.
std::string endpointRoute(const std::string& endpoint, Route& out) {
    // The endpoint is pasted into a line of routes text below, where a blank would split it into
    // further fields and # starts a remark, as in the lines printRoute writes.
    if (endpoint.find_first_of(" \t#") != std::string::npos)
        return "expected one word: HOST:PORT, rtu:DEVICE or rtu-tcp:HOST:PORT";
    // Going through the routes parser gives the endpoint the syntax and defaults of a routes file.
    // unit=1 only completes the line: Scan::ask sets the unit for each question.
    const component::RouteTable table =
        component::parseRoutes(component::toString(ZO_WINDOW_NET_ID) + " " +
                                   std::to_string(ZO_WINDOW_PORT) + " " + endpoint + " unit=1",
                               "ENDPOINT");
    if (!table.ok()) return table.errors.front().reason;
    out = table.routes.front();
    return {};
}

// The scan's exit status so far: every route line found is out already.
volatile sig_atomic_t statusSoFar = kFailed;

// A stop signal ends the scan at once, also in the middle of a unit's wait. What the process
// leaves goes with it: its connection closes, and a serial line's watcher gives the line back.
void onStopSignal(int) {
    // Only async-signal-safe calls are allowed here, hence write and _exit in place of stdio and
    // exit. _exit does not flush stdout, so a route line has to be flushed when it is printed. The
    // - 1 leaves out the terminating zero.
    constexpr char kStopped[] = "zorix: stopped\n";
    (void)!write(STDERR_FILENO, kStopped, sizeof kStopped - 1);
    _exit(statusSoFar);
}

// Sets these two codes apart from other exceptions, which askUnit takes as proof that a device is
// there.
bool saysNoDevice(uint8_t code) {
    return code == modbus::exception::kGatewayPathUnavailable ||
           code == modbus::exception::kGatewayTargetFailed;
}

// What the units of one endpoint, or of a line at one setting, said.
struct Tally {
    // Units that answered with data or with an exception of their own. A unit that timed out is in
    // none of these lists.
    std::vector<int> devices;
    std::vector<int> noDevice;  // exception 10 or 11: a gateway's "nothing there"
    // Each code once, in the order first seen.
    std::vector<uint8_t> noDeviceCodes;
    std::vector<int> mismatched;
    std::string mismatch;     // the first one's, in the link's words
    std::vector<int> closed;  // the connection ended unanswered
};

// The notes on a tally, after its route lines.
void report(const std::string& where, const Tally& t, size_t asked) {
    // Three cases, from the strongest finding down: all units asked gave a gateway exception; some
    // did and the rest brought no device; or some did while others are devices, so the gateway is
    // real and only those units are absent.
    if (!t.noDevice.empty()) {
        std::string codes;
        for (uint8_t c : t.noDeviceCodes)
            codes += (codes.empty() ? "exception " : " or ") + std::to_string(c) + " (" +
                     modbus::exceptionName(c) + ")";
        const bool one = t.noDevice.size() == 1;
        if (t.noDevice.size() == asked)
            say(where + " answers every unit asked with " + codes +
                ": a gateway with no device behind it at these units");
        else if (t.devices.empty())
            say(where + ": " + unitsNamed(t.noDevice) + (one ? " answers " : " answer ") + codes +
                ": a gateway with no device behind it there");
        else
            say(unitsNamed(t.noDevice) + (one ? " answers " : " answer ") + codes +
                (one ? ": it is" : ": they are") +
                " behind a gateway that answers for absent units");
    }
    // With a single unit asked, an answer from all of them would mean nothing.
    if (asked > 1 && t.devices.size() == asked)
        say("every unit asked answered: this may be one device that takes any unit id, and "
            "one of these route lines is enough");
    if (!t.mismatched.empty())
        say(unitsNamed(t.mismatched) + ": " + t.mismatch + ", no route line");
    if (!t.closed.empty()) say(unitsNamed(t.closed) + ": the connection ended without an answer");
}

}  // namespace

// Leaves `out` untouched when the text is refused. Ranges may overlap and come in any order:
// "5,1-3,2" gives 1, 2, 3, 5.
std::string parseUnits(std::string_view text, std::vector<int>& out) {
    std::vector<int> units;
    for (std::string_view item : items(text)) {
        const size_t dash = item.find('-');
        // The limit lies far above 247 so that 0 or 300 still parses and reaches the loop below,
        // which has a message of its own for each.
        const auto first = component::decimal(item.substr(0, dash), 0, 1'000'000);
        const auto last = dash == std::string_view::npos
                              ? first
                              : component::decimal(item.substr(dash + 1), 0, 1'000'000);
        if (!first || !last)
            return "--units: expected units and ranges such as 1-10,17, got '" + std::string(text) +
                   "'";
        // Both ends are checked before the range is expanded, so one item adds at most 247 units.
        for (long unit : {*first, *last}) {
            if (unit == 0)
                return "--units: unit 0 is the broadcast address, which no device answers";
            if (unit > kLastUnit)
                return "--units: unit " + std::to_string(unit) +
                       " is beyond 247, the last unit a device may have";
        }
        if (*first > *last) return "--units: '" + std::string(item) + "' runs backwards";
        for (long unit = *first; unit <= *last; ++unit) units.push_back(static_cast<int>(unit));
    }
    // std::unique drops only neighbouring duplicates, so the sort must come first. unitsText
    // relies on the order, and report compares its counts with the number of units, which
    // duplicates would distort.
    std::sort(units.begin(), units.end());
    units.erase(std::unique(units.begin(), units.end()), units.end());
    out = std::move(units);
    return {};
}

// modbus::setLineSetting decides what counts as a rate, on a scratch line of which only the rate
// is used. Duplicates are dropped but the given order stays, since it is the order of trying:
// "19200,9600,19200" gives 19200, 9600. `out` changes only on success.
std::string parseBauds(std::string_view text, std::vector<int>& out) {
    std::vector<int> bauds;
    for (std::string_view item : items(text)) {
        modbus::SerialLine line;
        if (std::string why = modbus::setLineSetting(line, "baud", item); !why.empty())
            return "--baud: '" + std::string(item) + "': " + why;
        if (std::find(bauds.begin(), bauds.end(), line.baud) == bauds.end())
            bauds.push_back(line.baud);
    }
    out = std::move(bauds);
    return {};
}

// Works as parseBauds does, comparing the parity that was parsed and not the text of the item.
std::string parseParities(std::string_view text, std::vector<char>& out) {
    std::vector<char> parities;
    for (std::string_view item : items(text)) {
        modbus::SerialLine line;
        if (std::string why = modbus::setLineSetting(line, "parity", item); !why.empty())
            return "--parity: '" + std::string(item) + "': " + why;
        if (std::find(parities.begin(), parities.end(), line.parity) == parities.end())
            parities.push_back(line.parity);
    }
    out = std::move(parities);
    return {};
}

namespace {

// The routes the units are asked at: one a line setting on a serial line, each rate with each
// parity, its stop bits following the parity as in a route; the route itself elsewhere.
std::vector<Route> targetsOf(const Route& base, const ScanOptions& options) {
    // Anywhere but on a serial line there is no setting to vary, so the route itself is the one
    // target. scanCommand has refused rates and parities for such a route before this is called.
    if (base.kind != RouteKind::Serial) return {base};
    const std::vector<int> bauds =
        options.bauds.empty()
            ? std::vector<int>(std::begin(kDefaultScanBauds), std::end(kDefaultScanBauds))
            : options.bauds;
    const std::vector<char> parities =
        options.parities.empty()
            ? std::vector<char>(std::begin(kDefaultScanParities), std::end(kDefaultScanParities))
            : options.parities;
    std::vector<Route> targets;
    // The defaults give 5 rates times 3 parities, 15 targets, with all parities tried at one rate
    // before the next rate.
    for (int baud : bauds)
        for (char parity : parities) {
            // A rate, parity or stop bits that the base route brings are replaced; its other
            // settings, such as the data bits, stay.
            Route r = base;
            r.serial.baud = baud;
            r.serial.parity = parity;
            r.serial.stopBits = modbus::defaultStopBits(parity);
            targets.push_back(r);
        }
    return targets;
}

// The scan of one endpoint: its units at each target in turn, a route line for each device.
class Scan {
public:
    // `options` is kept by reference and must outlive the scan. `line` tells whether the endpoint
    // is a serial line, so that notes name the setting.
    Scan(const ScanOptions& options, std::string endpoint, bool line,
         std::shared_ptr<const modbus::Trace> trace)
        : options_(options),
          endpoint_(std::move(endpoint)),
          line_(line),
          trace_(std::move(trace)) {}

    // Asks every unit at `target`; false when the endpoint cannot be reached (said once).
    bool ask(const Route& target) {
        // Fresh for each target, so that report compares the answers at one setting with the units
        // asked there. When askUnit gives up, the tally is dropped without notes, but its route
        // lines are printed already.
        Tally tally;
        for (int unit : options_.units) {
            Route r = target;
            r.unit = unit;
            if (!askUnit(r, tally)) return false;
        }
        report(line_ ? endpoint_ + " at " + settingText(target.serial) : endpoint_, tally,
               options_.units.size());
        return true;
    }

    // The closing lines; the exit status.
    int finish(Clock::duration took) const {
        // Meant for after the last target. A unit listed twice answered at two line settings; away
        // from a serial line there is one target, so each unit has one entry at most.
        for (const auto& [unit, settings] : settingsOf_) {
            if (settings.size() < 2) continue;
            std::string list;
            for (const std::string& w : settings) list += (list.empty() ? "" : ", ") + w;
            say("unit " + std::to_string(unit) +
                " answered at more than one line setting: " + list);
        }
        const std::string in = " in " + durationText(took);
        // Units, whereas found_ counts route lines. Unit 3 answering at 9600 8E1 and at 9600 8N1
        // makes found_ 2 and devices 1, which prints "1 device found" together with the advice to
        // keep one line.
        const size_t devices = settingsOf_.size();
        if (found_ == 0) say("no device found" + in);
        if (found_ == 1) say("1 device found" + in);
        if (found_ > 1)
            say(std::to_string(devices) + (devices == 1 ? " device found" : " devices found") + in +
                "; the window reaches one: keep one of these route lines");
        return status();
    }

    // Also the result of a scan that broke off: a route line printed before the break still counts
    // as success.
    int status() const { return found_ > 0 ? kDone : kFailed; }

private:
    // Asks one unit; false when the endpoint cannot be reached (said).
    bool askUnit(const Route& r, Tally& tally) {
        // A client of its own for each unit: a unit that did not answer leaves nothing that
        // the next one's conversation must get in step with.
        modbus::Client client(component::transportFor({r, "", trace_}), r.dialect);
        // Set once, before both the opening and the read.
        client.beginCall(Clock::now() + std::chrono::milliseconds(options_.timeoutMs));
        // A failed opening concerns the endpoint and not the unit, so it ends the whole scan: the
        // false passes through ask to scanCommand.
        if (const modbus::Outcome o = client.open(); !o.ok()) {
            say(endpoint_ + ": " + component::outcomeText(o, options_.timeoutMs) +
                (o.failure == modbus::Failure::TimedOut ? ": a longer --timeout may help" : ""));
            return false;
        }
        uint16_t word = 0;
        const modbus::Reply reply = client.readRegisters(modbus::function::kReadHoldingRegisters,
                                                         kProbedRegister, 1, &word);
        const modbus::Failure failure = reply.outcome.failure;
        // Tested before ok(), because a reply can be ok and still carry an exception. In the other
        // order a gateway's "nothing there" would be printed as a device.
        if (reply.exception && saysNoDevice(reply.code)) {
            tally.noDevice.push_back(r.unit);
            auto& codes = tally.noDeviceCodes;
            if (std::find(codes.begin(), codes.end(), reply.code) == codes.end())
                codes.push_back(reply.code);
        } else if (reply.outcome.ok()) {
            // Any other exception counts as found too: a unit that refuses register 0 is still a
            // unit that answered.
            tally.devices.push_back(r.unit);
            printRoute(r, reply);
        } else if (failure == modbus::Failure::Mismatch) {
            // Only the first text is kept; report gives it for all mismatched units together.
            if (tally.mismatched.empty())
                tally.mismatch = component::outcomeText(reply.outcome, options_.timeoutMs);
            tally.mismatched.push_back(r.unit);
        } else if (failure == modbus::Failure::Lost) {
            // Does not end the scan, since the next unit opens a connection of its own.
            tally.closed.push_back(r.unit);
        } else if (failure != modbus::Failure::TimedOut) {
            // Opening again a connection that broke: the endpoint has gone.
            say(endpoint_ + ": " + component::replyText(reply, options_.timeoutMs));
            return false;
        }
        // A silent unit ends up here too, with nothing recorded: a timeout is the ordinary answer
        // of an absent unit.
        return true;
    }

    void printRoute(const Route& r, const modbus::Reply& reply) {
        ++found_;
        statusSoFar = kDone;
        // Recorded for every kind of route, so that the size of the map is the number of units
        // found.
        settingsOf_[r.unit].push_back(settingText(r.serial));
        const std::string answer =
            reply.exception ? "exception " + std::to_string(reply.code) + " (" +
                                  modbus::exceptionName(reply.code) + ")"
                            : "a read of holding register " + std::to_string(kProbedRegister);
        // Starts with the window's address and port, as the line endpointRoute builds does; what
        // the unit answered follows as a remark after #.
        std::printf("%s %d %s  # answers %s\n", component::toString(ZO_WINDOW_NET_ID).c_str(),
                    ZO_WINDOW_PORT, component::describe(r).c_str(), answer.c_str());
        // Into a pipe or a file stdout is fully buffered, and onStopSignal would lose the line by
        // leaving through _exit.
        std::fflush(stdout);
    }

    const ScanOptions& options_;
    const std::string endpoint_;
    const bool line_;
    const std::shared_ptr<const modbus::Trace> trace_;    // null: none
    size_t found_ = 0;                                    // route lines printed
    std::map<int, std::vector<std::string>> settingsOf_;  // each unit found: its line settings
};

}  // namespace

int scanCommand(const ScanOptions& options) {
    // Installed before anything is opened. Until the first device is found, a stop gives kFailed.
    posix::handleStopSignals(onStopSignal);
    component::FoundRoute found;
    std::string from;
    if (options.endpoint.empty()) {
        if (component::findRoute(ZO_WINDOW_NET_ID, ZO_WINDOW_PORT, found) < 0) return kFailed;
        from =
            found.route.line == 0 ? " (the built-in route)" : " (the route of " + found.where + ")";
    } else if (std::string why = endpointRoute(options.endpoint, found.route); !why.empty()) {
        say("ENDPOINT '" + options.endpoint + "': " + why);
        return kBadArguments;
    } else if (!component::traceFromEnvironment(found.trace)) {
        return kFailed;
    }
    const Route& base = found.route;
    const bool line = base.kind == RouteKind::Serial;
    const std::string endpoint = endpointText(base);
    // Refused and not ignored, as the user would otherwise believe the setting was tried. With
    // both options given, the message names --baud.
    if (!line && (!options.bauds.empty() || !options.parities.empty())) {
        say(std::string(options.bauds.empty() ? "--parity" : "--baud") + ": " + endpoint +
            " is no serial line" +
            (base.kind == RouteKind::RtuOverTcp ? ": the serial server sets its line" : ""));
        return kBadArguments;
    }
    const std::vector<Route> targets = targetsOf(base, options);

    // The longest course, with each unit using up its time at each target. With the defaults on a
    // serial line, 247 units and no connectPause, that is 247 * 15 * 100 ms = 370.5 s, shown as "6
    // min 11 s".
    const auto silentScan =
        (std::chrono::milliseconds(options.timeoutMs) + base.dialect.connectPause) *
        static_cast<long>(options.units.size() * targets.size());
    std::string settings;
    if (line)
        settings = targets.size() == 1 ? " at " + settingText(targets.front().serial)
                                       : " at " + std::to_string(targets.size()) + " line settings";
    say(std::string(options.units.size() == 1 ? "asking unit " : "asking units ") +
        unitsText(options.units) + (line ? " on " : " of ") + endpoint + from + settings + ", " +
        std::to_string(options.timeoutMs) + " ms each: about " + durationText(silentScan) +
        " if none answers");

    const auto start = Clock::now();
    Scan scan(options, endpoint, line, found.trace);
    for (const Route& target : targets) {
        // With a single target the opening line has named the setting already.
        if (targets.size() > 1) say("at " + settingText(target.serial));
        // The reason has been said by askUnit, so finish and its "no device found" are skipped.
        if (!scan.ask(target)) return scan.status();
    }
    return scan.finish(Clock::now() - start);
}

}  // namespace cli
