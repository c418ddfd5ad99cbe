#include "cli/commands.h"

#include <poll.h>
#include <unistd.h>

#include "cli/dry_run.h"
#include "cli/output.h"
#include "com/apartment.h"
#include "exchange/exchange.h"
#include "link/ZoRixDll_TLB.h"
#include "link/ZoRixRoute.h"
#include "posix/process.h"
#include "runtime/errors.h"
#include "runtime/ustring.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

void say(const std::string& line) { std::fputs(("zorix: " + line + "\n").c_str(), stderr); }

// A text the link's route interface gives; empty when it gives none.
template <class Call>
std::string routeText(Call call) {
    // The call gets the capacity, a place for the length and the buffer. Cutting the text to the
    // reported length removes the unused zero bytes, which would otherwise stay inside the string
    // when more text is appended.
    std::string text(1024, '\0');
    int32_t cb = 0;
    if (call(static_cast<int32_t>(text.size()), &cb, text.data()) < 0) return {};
    text.resize(static_cast<size_t>(cb));
    return text;
}

// The window's connection and variables, in an apartment of their own: the exchange's steps,
// one slot at a time.
struct Device {
    // Connects as the window does; on failure the link has said why on standard error.
    ZoStatus connect() {
        const char16_t* message = nullptr;
        return exchange::connect(state, message);
    }
    // What the link says of its route, or null when it does not.
    com::Ref<IZoRixRoute> route() const {
        com::Ref<IZoRixRoute> route;
        if (state.rix)
            state.rix->QueryInterface(IID_IZoRixRoute, reinterpret_cast<void**>(route.put()));
        return route;
    }
    // Why the link's last call, which came to `s`, failed: its own words where it runs in
    // this process, the status alone where it does not say.
    std::string reason(ZoStatus s) const {
        const com::Ref<IZoRixRoute> r = route();
        const std::string said =
            r ? routeText([&](int32_t n, int32_t* cb, void* b) { return r->LastFailure(n, cb, b); })
              : "";
        return said.empty() ? "status " + std::to_string(s) : said;
    }
    ZoStatus read(const exchange::Slot& slot, Value& value) {
        const exchange::Slot* one[] = {&slot};
        const ZoStatus s = exchange::readSlots(state, one);
        value = {&slot, exchange::variableBytes(state, slot)};
        return s;
    }

    com::ApartmentScope apartment;  // outlives the state, which releases the link
    exchange::FormState state;
};

// Reads the slots into `values` up to the first that fails; why that one failed, or "".
std::string readAll(Device& device, const Slots& slots, std::vector<Value>& values) {
    values.clear();
    for (const exchange::Slot* slot : slots) {
        Value value;
        if (const ZoStatus s = device.read(*slot, value); s < 0)
            return std::string(slot->name) + ": " + device.reason(s);
        values.push_back(std::move(value));
    }
    return {};
}

// A table that `watch` redraws in place on a terminal, with the values that changed since the
// round before in reverse video.
class Table {
public:
    explicit Table(const Slots& slots) : slots_(slots) {}
    // The values of a round, or null and why the round failed.
    void draw(const std::string& time, const std::vector<Value>* values, const std::string& error) {
        std::string out;
        if (drawn_) out += "\x1b[" + std::to_string(slots_.size() + 1) + "A";
        out += "\x1b[2K" + time + (values ? "" : "  error: " + error) + "\n";
        for (size_t i = 0; i < slots_.size(); ++i) {
            std::string text = "--";
            bool changed = false;
            if (values) {
                text = displayText((*values)[i]);
                changed = !last_.empty() && last_[i] != text;
            }
            std::string name(slots_[i]->name);
            name.resize(8, ' ');
            out += "\x1b[2K" + name + (changed ? "\x1b[7m" + text + "\x1b[0m" : text) + "\n";
        }
        if (values) {
            last_.clear();
            for (const Value& v : *values) last_.push_back(displayText(v));
        }
        drawn_ = true;
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
    }

private:
    const Slots& slots_;
    std::vector<std::string> last_;
    bool drawn_ = false;
};

// Sleeps until `until`, taking the stop signals only meanwhile; false once one came.
bool sleepUntil(Clock::time_point until, const sigset_t& waitMask) {
    while (!posix::stopRequested()) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) return true;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec pause{static_cast<time_t>(ns / 1'000'000'000), ns % 1'000'000'000};
        ppoll(nullptr, 0, &pause, &waitMask);
    }
    return false;
}

// The most registers a request (at most 125) with which the slot reads whole in requests of
// that many; 0 when no count reads it. Without the route's interface, the slot is taken to be
// where a route without map lines puts it.
int32_t largestRequest(IZoRixSync& rix, IZoRixRoute* route, const exchange::Slot& slot) {
    const int32_t first = slot.offset / 2 * 2;
    const int32_t end = slot.offset + slot.length;
    std::vector<uint8_t> buffer(static_cast<size_t>(end - first));
    int32_t cb = 0;
    for (int32_t n = std::min<int32_t>(125, (end - first + 1) / 2); n >= 1; --n) {
        bool whole = true;
        if (route)
            whole = route->ReadInRequestsOf(n, slot.offset, slot.length, &cb, buffer.data()) >= 0;
        else
            for (int32_t at = first; at < end && whole; at += 2 * n)
                whole = rix.Read(ZO_INDEX_GROUP_MEMORY, at, std::min(2 * n, end - at), &cb,
                                 buffer.data()) >= 0;
        if (whole) return n;
    }
    return 0;
}

// What to try when a slot cannot be read; `largest` is largestRequest's count, or -1 where it
// was not looked for.
std::string hint(ZoStatus s, bool mapped, int32_t largest) {
    const std::string maxRegisters =
        "add max-registers=" + std::to_string(largest) + " to the route";
    switch (zoExceptionCode(s)) {
    case 1:
        return mapped ? "the device has no such function: map the slot to another table "
                        "(input:, coil:)"
                      : "the device has no such function: add a map line that puts the slot "
                        "in another table (input:, coil:)";
    case 2:
        return mapped ? "the device has no such address: check the map line's address, or "
                        "size= of a STRING"
                      : "the device has no such address: its memory ends before the slot does; "
                        "add a map line that puts the slot where it has registers";
    case 3:
        if (largest > 0) return "the device takes fewer registers a request: " + maxRegisters;
        return "the device refuses these registers however few a request asks: " +
               std::string(mapped ? "check the map line" : "add a map line for the slot");
    case 10:
    case 11: return "nothing answers at that unit behind the gateway: check unit=";
    default: break;
    }
    switch (s) {
    case ZO_E_TIMEOUT: return "no answer in time: check unit=, the address and timeout=";
    case ZO_E_PROTOCOL:
        return "the answer did not match: check unit=" +
               (largest > 0 ? ", or " + maxRegisters : std::string());
    case ZO_E_BAD_ARGUMENT:
        return mapped ? "no map line for it: add one (map OFFSET TYPE PLACE)" : "refused";
    case ZO_E_NOT_SUPPORTED: return "refused by the route";
    default: return "the device cannot be reached: check the route's endpoint";
    }
}

// The link's reason lines held back for as long as it lives: the caller says why itself.
class QuietReasons {
public:
    explicit QuietReasons(IZoRixRoute* route) : route_(route) {
        if (route_) route_->QuietReasons(1);
    }
    ~QuietReasons() {
        if (route_) route_->QuietReasons(0);
    }
    QuietReasons(const QuietReasons&) = delete;
    QuietReasons& operator=(const QuietReasons&) = delete;

private:
    IZoRixRoute* route_;
};

// Pads to a column of 8 but keeps at least one space: INT gets five, and a name of 8 characters
// becomes 9 long instead of touching the text after it.
std::string padded(std::string_view text) {
    std::string out(text);
    out.resize(std::max<size_t>(out.size() + 1, 8), ' ');
    return out;
}

// Writes the slots one at a time through a link that sends no write, and prints each request
// it would send under the slot's name; a slot whose write sends nothing says so.
int dryRun(Device& device, const Slots& slots) {
    std::string current;
    bool sent = false;
    auto shown = [&](const std::string& request, const std::string& frame) {
        std::printf("%s%s\n%sframe %s\n", padded(current).c_str(), request.c_str(),
                    padded("").c_str(), frame.c_str());
        sent = true;
    };
    if (connectDryRun(device.state, shown) < 0) return kFailed;
    for (const exchange::Slot* slot : slots) {
        current = slot->name;
        sent = false;
        const exchange::Slot* one[] = {slot};
        if (exchange::writeSlots(device.state, one) < 0) return kFailed;
        if (!sent) std::printf("%ssends nothing\n", padded(current).c_str());
    }
    std::fflush(stdout);
    return kDone;
}

}  // namespace

int checkCommand() {
    Device device;
    if (device.connect() < 0) return kFailed;
    const com::Ref<IZoRixRoute> route = device.route();
    auto print = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
    const std::string described =
        route
            ? routeText([&](int32_t n, int32_t* cb, void* b) { return route->Describe(n, cb, b); })
            : "(the link does not describe it: it runs in another process)";
    print("route   " + described);
    int32_t mapLines = 0;
    const bool mapped = route && route->MapLines(&mapLines) >= 0 && mapLines > 0;
    // The window's Read, timed, before anything else is asked. The table says why a slot
    // failed: the link's reason lines would say it again.
    std::vector<Value> values(exchange::kSlots.size());
    std::vector<ZoStatus> statuses;
    std::vector<std::string> reasons;
    const auto start = Clock::now();
    {
        const QuietReasons quiet(route.get());
        for (size_t i = 0; i < values.size(); ++i) {
            statuses.push_back(device.read(exchange::kSlots[i], values[i]));
            reasons.push_back(statuses.back() < 0 ? device.reason(statuses.back()) : "");
        }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    bool all = true;
    std::string_view firstFailed;
    for (size_t i = 0; i < values.size(); ++i) {
        const exchange::Slot& slot = exchange::kSlots[i];
        if (route)
            print(padded(slot.name) + routeText([&](int32_t n, int32_t* cb, void* b) {
                      return route->DescribePlace(slot.offset, slot.length, n, cb, b);
                  }));
        else
            print(padded(slot.name));
        const ZoStatus s = statuses[i];
        if (s < 0) {
            if (all) firstFailed = slot.name;
            all = false;
            // A smaller count helps only when the request's size was refused.
            int32_t largest = -1;
            if (zoExceptionCode(s) == 3 || s == ZO_E_PROTOCOL) {
                const QuietReasons quiet(route.get());
                largest = largestRequest(*device.state.rix, route.get(), slot);
            }
            print("        cannot be read (" + reasons[i] + "): " + hint(s, mapped, largest));
            continue;
        }
        std::string line = "        value " + displayText(values[i]);
        const bool number = slot.type != ZoValueType::Bool && slot.type != ZoValueType::String;
        std::vector<uint8_t> orders(4 * static_cast<size_t>(slot.length));
        int32_t cb = 0;
        if (number && route &&
            route->ReadOrders(slot.offset, slot.length, &cb, orders.data()) >= 0) {
            const char* names[] = {"ABCD", "CDAB", "BADC", "DCBA"};
            line += "; as";
            for (size_t i = 0; i < 4; ++i) {
                const auto* first = orders.data() + i * static_cast<size_t>(slot.length);
                line += std::string(" ") + names[i] + " " +
                        displayText({&slot, std::vector<uint8_t>(first, first + slot.length)});
            }
        }
        print(line);
    }
    if (all)
        print("a Read of the six took " + std::to_string(ms.count()) + " ms");
    else
        print("a Read of the six stops at " + std::string(firstFailed));
    return all ? kDone : kFailed;
}

int readCommand(const Slots& slots, bool json) {
    Device device;
    if (device.connect() < 0) return kFailed;
    std::vector<Value> values;
    const std::string error = readAll(device, slots, values);
    if (json) {
        std::printf("%s\n", jsonLine(values, nullptr, error).c_str());
    } else {
        for (const Value& v : values) std::printf("%s\n", assignment(v).c_str());
    }
    return error.empty() ? kDone : kFailed;
}

int writeCommand(const Assignments& writes, WriteMode mode) {
    Device device;
    Slots slots;
    std::vector<Value> written;
    for (const auto& [slot, text] : writes) {
        try {
            exchange::convertText(device.state, *slot, rtl::fromUtf8(text), kPoint);
        } catch (const rtl::Exception&) {
            say(refusal(*slot, text));
            return kFailed;
        }
        slots.push_back(slot);
        written.push_back({slot, exchange::variableBytes(device.state, *slot)});
    }
    if (mode == WriteMode::DryRun) return dryRun(device, slots);
    if (device.connect() < 0) return kFailed;
    if (exchange::writeSlots(device.state, slots) < 0) return kFailed;
    if (mode != WriteMode::Verify) return kDone;
    // A text compares as the window shows it, up to its end; a number by its bits.
    int status = kDone;
    for (const Value& value : written) {
        Value back;
        if (device.read(*value.slot, back) < 0) return kFailed;
        const bool asShown =
            value.slot->type == ZoValueType::String || value.slot->type == ZoValueType::Bool;
        if (asShown ? displayText(value) == displayText(back) : value.bytes == back.bytes) continue;
        say(std::string(value.slot->name) + ": reads back '" + displayText(back) +
            "' after writing '" + displayText(value) + "'");
        status = kFailed;
    }
    return status;
}

int watchCommand(const Slots& slots, const WatchOptions& options) {
    const sigset_t waitMask = posix::installStopSignals();
    Device device;
    const bool table = options.format == Format::Text && isatty(STDOUT_FILENO);
    Table drawn(slots);
    if (options.format == Format::Csv) std::printf("%s\n", csvHeader(slots).c_str());
    std::vector<Value> values;
    bool lastOk = false;
    auto next = Clock::now();
    for (long round = 0; options.count == 0 || round < options.count; ++round) {
        if (round > 0) {
            next += options.interval;
            // A round that overran skips the ticks it missed rather than drifting.
            while (next <= Clock::now()) next += options.interval;
            if (!sleepUntil(next, waitMask)) break;
        }
        const std::string time = isoTime(std::chrono::system_clock::now());
        ZoStatus connected = device.state.rix ? ZO_OK : device.connect();
        // A routes file that does not parse or names no route will not mend itself.
        if (connected == ZO_E_ROUTES_FILE || connected == ZO_E_UNKNOWN_ROUTE) return kFailed;
        values.clear();
        const std::string error = connected < 0 ? "cannot connect: " + device.reason(connected)
                                                : readAll(device, slots, values);
        lastOk = error.empty();
        if (table) {
            drawn.draw(time, lastOk ? &values : nullptr, error);
            continue;
        }
        std::string line;
        switch (options.format) {
        case Format::Json: line = jsonLine(values, &time, error); break;
        case Format::Csv: line = csvLine(time, values, error, slots.size()); break;
        case Format::Text: line = plainLine(time, values, error); break;
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    return lastOk ? kDone : kFailed;
}

int dumpCommand(int32_t offset, int32_t length) {
    Device device;
    if (device.connect() < 0) return kFailed;
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    int32_t cb = 0;
    if (!device.state.rix ||
        device.state.rix->Read(ZO_INDEX_GROUP_MEMORY, offset, length, &cb, bytes.data()) < 0)
        return kFailed;
    std::fputs(hexDump(offset, bytes).c_str(), stdout);
    return kDone;
}

}  // namespace cli
