#pragma once
// The commands of `zorix`. Each reaches the device as the window does, through CoZoClient
// and the link, with the window's slots, conversions and messages, except check --expect,
// which reads places the route does not name with the link's own route, transport and client
// (cli/expect.cpp). Each returns the program's exit status: 0 done, 1 a link failure or a
// refused text (the reason on standard error), 2 bad arguments.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "exchange/slots.h"

namespace cli {

inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kBadArguments = 2;

using Slots = std::vector<const exchange::Slot*>;
// Slots with a text each, as SLOT=TEXT gives them.
using Assignments = std::vector<std::pair<const exchange::Slot*, std::string>>;

enum class Format { Text, Json, Csv };

struct WatchOptions {
    std::chrono::milliseconds interval{500};
    long count = 0;  // rounds; 0 until stopped
    Format format = Format::Text;
};

int readCommand(const Slots& slots, bool json);
// How a write goes: sent; not sent, its requests shown (the reads it needs are made); sent,
// then read back and compared as the window shows the values.
enum class WriteMode { Send, DryRun, Verify };

// Converts every text first; a refused one sends nothing. Then writes the slots in the order
// given.
int writeCommand(const Assignments& writes, WriteMode mode = WriteMode::Send);
int watchCommand(const Slots& slots, const WatchOptions& options);
int dumpCommand(int32_t offset, int32_t length);
// Writes nothing: the route, and for each slot its place, its value or why it cannot be read
// with what to try, a number in each byte order, and how long a Read of all takes.
int checkCommand();
// Writes nothing: for each slot with the text of a value it is known to hold, the places near
// its own on the route that hold that value (a register and a bit either side, the other table,
// the byte orders), found by reads alone, and map lines for all six to paste under the route.
// Converts every text and checks that the route reaches each slot before anything is sent; 1
// also when a value was found nowhere.
int expectCommand(const Assignments& expected);
// Prints the device's identification (cli/info.h), one "name: value" line an object.
int infoCommand();

}  // namespace cli
