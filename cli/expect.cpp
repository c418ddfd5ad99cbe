// zorix check --expect: the places near a slot's own on its route that hold the value its user
// knows, found by reads alone, and the map lines that give them. It reaches the route's device
// with the link's own route, transport, client and placement, so that a line it prints reads
// there as the link will read it.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "cli/commands.h"
#include "cli/output.h"
#include "component/placement.h"
#include "component/reasons.h"
#include "component/zo_client.h"
#include "exchange/exchange.h"
#include "modbus/client.h"
#include "runtime/errors.h"

namespace cli {
namespace {

using component::ByteOrder;
using component::MapLine;
using component::Table;

void say(const std::string& line) { std::fputs(("zorix: " + line + "\n").c_str(), stderr); }
void print(const std::string& line) { std::printf("%s\n", line.c_str()); }

std::string padded(std::string text, size_t width) {
    text.resize(std::max(text.size() + 1, width), ' ');
    return text;
}

bool isRegister(Table t) { return t == Table::Holding || t == Table::Input; }

Table otherTable(Table t) {
    switch (t) {
    case Table::Holding: return Table::Input;
    case Table::Input: return Table::Holding;
    case Table::Coil: return Table::Discrete;
    default: return Table::Coil;
    }
}

ByteOrder swapped(ByteOrder o) {
    switch (o) {
    case ByteOrder::ABCD: return ByteOrder::BADC;
    case ByteOrder::BADC: return ByteOrder::ABCD;
    case ByteOrder::CDAB: return ByteOrder::DCBA;
    case ByteOrder::DCBA: break;
    }
    return ByteOrder::CDAB;
}

// A slot with the value its user knows.
struct Expected {
    const exchange::Slot* slot;
    std::string text;
    std::vector<uint8_t> bytes;  // as the window's Write would send them
    MapLine place;               // where the route has it
};

// The slot's place on the route as a map line: its own line; on a route without map lines
// the line that reads the slot's registers of the byte image as the image does (a BOOL's
// whole register, of which the image takes the low byte). Null where the route has no line.
std::optional<MapLine> routePlace(const component::Route& route, const exchange::Slot& slot) {
    if (!route.map.empty()) {
        for (const MapLine& m : route.map)
            if (m.offset == slot.offset) return m;
        return std::nullopt;
    }
    MapLine m{.offset = slot.offset,
              .type = slot.type,
              .table = Table::Holding,
              .address = slot.offset / 2};
    switch (slot.type) {
    case ZoValueType::Dint:
    case ZoValueType::Real:
    case ZoValueType::LReal: m.order = ByteOrder::CDAB; break;
    case ZoValueType::String:
        m.order = ByteOrder::BADC;
        m.size = ZO_STRING_CHARS;
        break;
    default: break;
    }
    return m;
}

// The places to try, the route's own first: one register and one bit either side, the other
// table of registers or of bits, and the byte orders a value of the type knows.
std::vector<MapLine> candidates(const MapLine& place) {
    std::vector<MapLine> out;
    const auto add = [&](MapLine m) {
        const int last = m.address + std::max(m.registers(), 1) - 1;
        if (m.address < 0 || last > 65535 || m.bit > 15) return;
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
    };
    std::vector<ByteOrder> orders{place.order};
    if (place.type == ZoValueType::Int || place.type == ZoValueType::String)
        orders.push_back(swapped(place.order));
    else if (place.type != ZoValueType::Bool)
        for (ByteOrder o : {ByteOrder::ABCD, ByteOrder::CDAB, ByteOrder::BADC, ByteOrder::DCBA})
            if (o != place.order) orders.push_back(o);
    std::vector<Table> tables{place.table, otherTable(place.table)};
    if (place.type == ZoValueType::Bool && isRegister(place.table))
        tables.insert(tables.end(), {Table::Coil, Table::Discrete});
    for (Table table : tables)
        for (int step : {0, -1, 1}) {
            MapLine m = place;
            m.table = table;
            m.address = place.address + step;
            if (!isRegister(table) || place.bit < 0) {
                m.bit = -1;
                for (ByteOrder o : orders) {
                    m.order = o;
                    add(m);
                }
                continue;
            }
            for (int bitStep : {0, -1, 1}) {
                m.bit = place.bit + bitStep;
                if (m.bit >= 0) add(m);
            }
        }
    return out;
}

// What came of one table's places around a slot: a value for each address read.
struct Window {
    std::map<int, uint16_t> values;  // a register, or a bit as 0 or 1
    std::string refused;             // the device's exception where a read was refused
};

// Reads `count` places of `table` from `first` into `w`. A device exception is kept as the
// reason; any other failure is the answer, and ends the search.
std::optional<modbus::Reply> readInto(modbus::Client& client, int timeoutMs, Table table, int first,
                                      int count, Window& w) {
    client.beginCall(modbus::Clock::now() + std::chrono::milliseconds(timeoutMs));
    const uint8_t function = component::readFunction(table);
    std::vector<uint16_t> regs(static_cast<size_t>(count));
    modbus::Reply r;
    if (isRegister(table)) {
        r = client.readRegisters(function, first, count, regs.data());
    } else {
        modbus::Pdu answer;
        r = client.transact(modbus::readRequest(function, first, count), answer);
        if (r.answered())
            for (int i = 0; i < count; ++i) regs[size_t(i)] = modbus::answerBit(answer, i);
    }
    if (r.answered()) {
        for (int i = 0; i < count; ++i) w.values[first + i] = regs[size_t(i)];
        return std::nullopt;
    }
    if (!r.exception) return r;
    if (w.refused.empty()) w.refused = component::replyText(r, timeoutMs);
    return std::nullopt;
}

// The slot's value at place `m`, read from `w`; null where not all of it came.
std::optional<std::vector<uint8_t>> valueAt(const MapLine& m, const Window& w) {
    const int count = std::max(m.registers(), 1);
    std::vector<uint16_t> regs;
    for (int a = m.address; a < m.address + count; ++a) {
        const auto found = w.values.find(a);
        if (found == w.values.end()) return std::nullopt;
        regs.push_back(found->second);
    }
    const component::Placement placement({m});
    const component::Reach reach = placement.read(m.offset, zoValueOf(m.type).length);
    std::vector<uint8_t> out(static_cast<size_t>(reach.length));
    placement.fromDevice(reach, regs.data(), count, out.data());
    return out;
}

// Whether `read` is the value expected: a BOOL as true or false, a STRING as its text, a
// number byte for byte as the window converts it.
bool fits(const Expected& e, const std::vector<uint8_t>& read) {
    switch (e.slot->type) {
    case ZoValueType::Bool: return (read[0] != 0) == (e.bytes[0] != 0);
    case ZoValueType::String:
        return zoTextLength(read.data(), read.size()) == e.bytes.size() - 1 &&
               std::equal(e.bytes.begin(), e.bytes.end() - 1, read.begin());
    default: return std::equal(e.bytes.begin(), e.bytes.end(), read.begin());
    }
}

std::string shown(const exchange::Slot& slot, const std::vector<uint8_t>& bytes) {
    std::string text = displayText({&slot, bytes});
    if (slot.type != ZoValueType::String) return text;
    if (text.size() > 40) text = text.substr(0, 40) + "...";
    return "\"" + text + "\"";
}

// A place without its order, for the lines of what was seen: "holding:2..3 (40003..40004)".
std::string placeOnly(const MapLine& m) {
    const std::string text = component::placeText(m);
    return text.substr(0, std::min(text.find(" order="), text.find(" size=")));
}

// What a slot found: the places that fit, the route's own first, and what the others hold.
struct Found {
    std::vector<MapLine> fitting;
    std::vector<std::string> seen;
    // The route as it stands reads the value at its own place. Without map lines it reads a
    // BOOL as the low byte of its register, where a map line takes the whole register.
    bool routeGives = false;
};

// Reads the places of `table` among `tried` into `w`: all in one read, or where the device
// refuses that (it may end inside them), each place alone. The reply that ends the search
// where the device could not be asked.
std::optional<modbus::Reply> readTable(modbus::Client& client, int timeoutMs, Table table,
                                       const std::vector<MapLine>& tried, Window& w) {
    std::vector<std::pair<int, int>> places;  // first and count
    for (const MapLine& m : tried) {
        const std::pair<int, int> place{m.address, std::max(m.registers(), 1)};
        if (m.table == table && std::find(places.begin(), places.end(), place) == places.end())
            places.push_back(place);
    }
    if (places.empty()) return std::nullopt;
    int low = 65535, high = 0;
    for (const auto& [first, count] : places) {
        low = std::min(low, first);
        high = std::max(high, first + count - 1);
    }
    if (auto failed = readInto(client, timeoutMs, table, low, high - low + 1, w)) return failed;
    if (w.refused.empty()) return std::nullopt;
    for (const auto& [first, count] : places)
        if (auto failed = readInto(client, timeoutMs, table, first, count, w)) return failed;
    return std::nullopt;
}

// Which of `tried` give the value, and what each place holds, one line a place with its
// orders side by side.
void judge(const Expected& e, const std::vector<MapLine>& tried,
           const std::map<Table, Window>& windows, bool mapped, Found& found) {
    std::string line;
    const MapLine* group = nullptr;
    for (const MapLine& m : tried) {
        const Window& w = windows.at(m.table);
        const auto value = valueAt(m, w);
        const bool fit = value && fits(e, *value);
        if (fit) found.fitting.push_back(m);
        if (m == e.place)
            found.routeGives = mapped || m.type != ZoValueType::Bool
                                   ? fit
                                   : value && fits(e, {uint8_t(w.values.at(m.address) & 0xFF)});
        const bool samePlace =
            group && m.table == group->table && m.address == group->address && m.bit == group->bit;
        if (!samePlace) {
            if (group) found.seen.push_back(line);
            group = &m;
            line = (m.bit >= 0 ? component::placeText(m) : placeOnly(m)) + ":";
            if (!value) line += " not read (" + w.refused + ")";
        }
        if (!value) continue;
        if (m.type != ZoValueType::Bool) (line += " ") += component::byteOrderName(m.order);
        line += " " + shown(*e.slot, *value);
    }
    if (group) found.seen.push_back(line);
}

// Reads each table's places around the slot once and decodes every candidate from them; the
// reply that ended the search where the device could not be asked.
std::optional<modbus::Reply> search(modbus::Client& client, int timeoutMs, const Expected& e,
                                    bool mapped, Found& found) {
    const std::vector<MapLine> tried = candidates(e.place);
    std::map<Table, Window> windows;
    for (Table table : {Table::Holding, Table::Input, Table::Coil, Table::Discrete})
        if (auto failed = readTable(client, timeoutMs, table, tried, windows[table])) return failed;
    judge(e, tried, windows, mapped, found);
    return std::nullopt;
}

// Why zorix cannot look for the slot on this route; empty when it can.
std::string unreachable(const Expected& e, const std::optional<MapLine>& place) {
    const std::string name(e.slot->name);
    if (!place)
        return "--expect " + name + ": the route has no map line for " + name +
               ", so there is no place to start from: add one (map " +
               std::to_string(e.slot->offset) + " " + name +
               " PLACE, the manual's address will do) and check again";
    if (place->table == Table::None)
        return "--expect " + name + ": " + component::mapLineName(*place) +
               " says the device has no such value";
    if (e.slot->type == ZoValueType::String && int(e.bytes.size()) - 1 > place->size)
        return "--expect " + name + ": " + std::to_string(e.bytes.size() - 1) +
               " characters, more than size=" + std::to_string(place->size) + " of " +
               component::mapLineName(*place) + " holds";
    return {};
}

// The line to paste for a slot, with what it is.
std::string pasteLine(const std::string& line, const std::string& comment) {
    return "  " + padded(line, 44) + "# " + comment;
}

// What a slot found: the places that give its value, or what those tried hold.
void printFound(const Expected& e, const Found& f, bool mapped) {
    const std::string value = shown(*e.slot, e.bytes);
    const std::string name = padded(std::string(e.slot->name), 8);
    if (f.fitting.empty()) {
        print(name + "expect " + value + ": no place tried gives it");
        for (const std::string& s : f.seen) print("        saw " + s);
        return;
    }
    print(name + "expect " + value);
    for (const MapLine& m : f.fitting) {
        std::string place = component::placeText(m);
        if (m.type == ZoValueType::String)
            place += " order=" + std::string(component::byteOrderName(m.order));
        if (m == e.place && !f.routeGives)
            place +=
                ", the route's register, but the route reads its low byte alone, which does "
                "not give it";
        else if (m == e.place)
            place += mapped ? ", the route's line" : ", the route's place";
        print("        fits " + place);
    }
}

// The line of a slot not looked for: the route's own, or without map lines one that reads it
// where the route has it now. Null, and said so, where the route has none.
std::optional<MapLine> printUnchecked(const component::Route& route, const exchange::Slot& slot) {
    const std::optional<MapLine> place = routePlace(route, slot);
    if (!place) {
        print("  # " + std::string(slot.name) + ": the route has no line for it");
        return std::nullopt;
    }
    std::string now = "the route's line";
    if (route.map.empty())
        now = slot.type == ZoValueType::Bool
                  ? "without a map, the low byte of " +
                        component::rangeText(Table::Holding, place->address, 1)
                  : "without a map, the same registers";
    print(pasteLine(component::mapLineText(*place, route.order.value_or(ByteOrder::ABCD)),
                    "not checked: " + now));
    return place;
}

// The lines of a slot looked for: the first place that gives its value, and the others as
// comments. Null, and said so, where none does.
std::optional<MapLine> printFitting(const component::Route& route, const Expected& e,
                                    const Found& found) {
    const std::string value = shown(*e.slot, e.bytes);
    if (found.fitting.empty()) {
        print("  # " + std::string(e.slot->name) + ": no place tried gives " + value +
              "; it still needs a line");
        return std::nullopt;
    }
    for (size_t i = 0; i < found.fitting.size(); ++i) {
        const MapLine& m = found.fitting[i];
        std::string comment = "gives " + value + (i ? " too" : "");
        if (!m.writable() && !m.skipWrite) comment += "; an input: a Write needs skip-write";
        const std::string line = component::mapLineText(m, route.order.value_or(ByteOrder::ABCD));
        print(pasteLine(i ? "# or " + line : line, comment));
    }
    return found.fitting.front();
}

// The map to paste under the route. A route with map lines reaches only what they name, so
// every slot gets its line: the one found, or for a slot not looked for the place the route
// has it now. Those still without one are named.
void printMap(const component::Route& route, const std::vector<Expected>& expected,
              const std::map<const exchange::Slot*, Found>& results) {
    print("");
    print(route.map.empty()
              ? "Map lines for the route, to paste under it; with them it reaches only what they "
                "name, so the slots not checked get the place they have now:"
              : "Map lines for the route, to paste under it in place of its own:");
    std::string missing;
    std::vector<MapLine> chosen;
    for (const exchange::Slot& slot : exchange::kSlots) {
        const auto e = std::find_if(expected.begin(), expected.end(),
                                    [&](const Expected& x) { return x.slot == &slot; });
        const std::optional<MapLine> line = e == expected.end()
                                                ? printUnchecked(route, slot)
                                                : printFitting(route, *e, results.at(&slot));
        if (line)
            chosen.push_back(*line);
        else
            missing += (missing.empty() ? "" : ", ") + std::string(slot.name);
    }
    const ByteOrder order = route.order.value_or(ByteOrder::ABCD);
    for (size_t i = 0; i < chosen.size(); ++i)
        for (size_t j = i + 1; j < chosen.size(); ++j)
            if (!component::mapConflict(chosen[i], chosen[j]).empty())
                print("  # " + component::mapLineText(chosen[i], order) + " and " +
                      component::mapLineText(chosen[j], order) +
                      " cannot stand together: take another place for one of them");
    if (!missing.empty())
        print("Still without a line: " + missing + " (a Read of the six stops at the first)");
}

}  // namespace

int expectCommand(const Assignments& expectations) {
    std::vector<Expected> expected;
    for (const auto& [slot, text] : expectations) {
        exchange::FormState state;
        try {
            exchange::convertText(state, *slot, rtl::fromUtf8(text), kPoint);
        } catch (const rtl::Exception&) {
            say(refusal(*slot, text));
            return kFailed;
        }
        expected.push_back({slot, text, exchange::variableBytes(state, *slot), {}});
    }
    component::FoundRoute found;
    if (component::findRoute(ZO_WINDOW_NET_ID, ZO_WINDOW_PORT, found) < 0) return kFailed;
    const component::Route& route = found.route;
    for (Expected& e : expected) {
        const std::optional<MapLine> place = routePlace(route, *e.slot);
        if (const std::string why = unreachable(e, place); !why.empty()) {
            say(why);
            return kFailed;
        }
        e.place = *place;
    }

    const size_t lines = route.map.size();
    modbus::Client client(component::transportFor(found), route.dialect);
    const auto cannot = [&](const std::string& why) {
        say(found.where + ": " + client.endpoint() + ": " + why);
        return kFailed;
    };
    client.beginCall(modbus::Clock::now() + std::chrono::milliseconds(route.timeoutMs));
    if (const modbus::Outcome o = client.open(); !o.ok())
        return cannot(component::outcomeText(o, route.timeoutMs));
    print("route   " + found.where + ": " + component::describe(route) +
          (lines ? ", " + std::to_string(lines) + (lines == 1 ? " map line" : " map lines") : ""));
    std::map<const exchange::Slot*, Found> results;
    for (const Expected& e : expected) {
        Found& f = results[e.slot];
        if (const auto failed = search(client, route.timeoutMs, e, lines > 0, f))
            return cannot(component::replyText(*failed, route.timeoutMs));
        printFound(e, f, lines > 0);
    }
    printMap(route, expected, results);
    for (const Expected& e : expected)
        if (results[e.slot].fitting.empty()) return kFailed;
    return kDone;
}

}  // namespace cli
