// `zorix-device --memory FILE -- zorix ...`: a memory file looked at and changed through the
// simulator, its texts against what the window's Read shows for the same bytes, its writes
// against what the window's Write sends for the same text.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../exchange/fakes.h"
#include "exchange/exchange.h"
#include "exchange/slots.h"
#include "runtime/convert.h"
#include "runtime/errors.h"
#include "tests/support/device_process.h"
#include "tests/support/locale_scope.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using exchange::testing::FakeLink;
using exchange::testing::FakeView;

// Large enough for every slot: the last, STRING, starts at 100 and takes 257 bytes, so it ends
// before 357. The bytes behind it let a test notice a write that runs too far.
constexpr size_t kMemory = 512;

// What the window shows after Read against a device holding `image`.
std::vector<std::string> windowReads(const Bytes& image) {
    // The fake link stands in for the device, so the window's own read code runs in this process
    // on the same bytes the simulator gets from its file. The expected texts come from that code
    // and are not spelled out here.
    com::Ref<FakeLink> link = FakeLink::make();
    link->memory = image;
    exchange::FormState state;
    state.rix = IZoRixSyncPtr::share(link.get());
    FakeView view;
    exchange::readCommand(state, view);
    return view.texts();
}

// What the window's Write sends to slot `index` (0..5) for `text`, the other fields holding
// texts it accepts; or the message it refuses the text with.
struct WindowWrite {
    // Filled when the window accepts the text; on a refusal it stays empty and `error` holds the
    // message.
    Bytes sent;
    std::string error;
};
WindowWrite windowWrites(size_t index, const std::string& text) {
    com::Ref<FakeLink> link = FakeLink::make();
    exchange::FormState state;
    state.rix = IZoRixSyncPtr::share(link.get());
    FakeView view;
    // One Write sends all six fields, so the other five need texts that pass, or their refusal
    // would be taken for that of the text under test.
    view.setTexts({u"False", u"0", u"0", u"0", u"0", u""});
    // The view's edits are numbered one higher than the slots: slot 0, BOOL, is `edits[1]`.
    view.edits[index + 1] = rtl::fromUtf8(text);
    try {
        exchange::writeCommand(state, view);
    } catch (const rtl::Exception& e) {
        return {{}, rtl::toUtf8(e.message())};
    }
    // The link records one call per field in slot order, so the call's index is the slot's. `at`
    // throws if fewer writes were made.
    return {link->calls.at(index).bytes, {}};
}

// Copies the value in the host's byte order. Going through `memcpy` allows offsets that don't suit
// the type's alignment, such as a double at 12. Nothing checks the range: `offset + sizeof value`
// must lie within the image.
template <class T>
void put(Bytes& image, size_t offset, T value) {
    std::memcpy(image.data() + offset, &value, sizeof value);
}
// Takes the bit pattern as it is, where a numeric conversion would give another value: bits 1
// become the least denormal, not 1.0f. `T` and `Bits` must have the same size, because `sizeof
// value` bytes are read from `bits`.
template <class T, class Bits>
T fromBits(Bits bits) {
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A memory file, and zorix run against it through a simulator of its own.
class MemoryFile {
public:
    explicit MemoryFile(const Bytes& image) : size_(image.size()) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a simulator opens it.
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
    }
    // Runs env, which sets the locale, then the simulator on the file, which in turn runs zorix
    // with `args` after the `--`. Each call starts a new simulator, so what one call writes
    // reaches the next only through the file.
    testsupport::RunResult zorix(std::vector<std::string> args,
                                 const char* locale = "C.UTF-8") const {
        std::vector<std::string> argv{"/usr/bin/env",
                                      std::string("LC_ALL=") + locale,
                                      testsupport::devicePath(),
                                      "--memory",
                                      path_,
                                      "--size",
                                      std::to_string(size_),
                                      "--",
                                      ZORIX_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runCommand(argv, 10000);
    }
    // Read afresh on each call, so the result shows what the last run left in the file.
    Bytes bytes() const {
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    const std::string& path() const { return path_; }

private:
    testsupport::TempDir dir_{"zorix-cli"};
    // Built from `dir_`, which therefore has to be declared first: members are initialised in the
    // order of their declaration.
    std::string path_ = dir_.file("memory.bin");
    std::size_t size_;
};

// The texts of `zorix read`'s SLOT=TEXT lines, in order.
std::vector<std::string> texts(const std::string& out) {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        found.push_back(line.substr(line.find('=') + 1));
    return found;
}

// `image` serves twice, as the simulator's file and as the fake link's memory. `shownString`
// replaces only the window's STRING text, the other five must agree.
struct ReadCase {
    const char* what;
    Bytes image;
    // Where the terminal's text differs from the window's on purpose: control characters
    // escaped.
    std::optional<std::string> shownString;
};

std::vector<ReadCase> readCases() {
    std::vector<ReadCase> cases;
    cases.push_back({"all zero", Bytes(kMemory, 0), {}});

    Bytes b(kMemory, 0);
    put<uint8_t>(b, 0, 0x01);
    put<int16_t>(b, 2, -2);
    put<int32_t>(b, 4, 100000);
    put<float>(b, 8, 0.1f);
    put<double>(b, 12, 1e15);
    // Nine bytes, counting the zero in the middle: the text ends at that zero, and "junk" behind
    // it must not be shown.
    std::memcpy(b.data() + 100, "caf\xE9\0junk", 9);
    cases.push_back({"ordinary values", b, {}});

    Bytes c(kMemory, 0);
    put<uint8_t>(c, 0, 0x7F);
    put<int16_t>(c, 2, 32767);
    put<int32_t>(c, 4, INT32_MIN);
    put<float>(c, 8, fromBits<float>(uint32_t{0x7F800001}));  // signalling: shown, not trapped
    put<double>(c, 12, 0.00001);
    std::memset(c.data() + 100, 'A', 256);  // no zero in the slot's 256 characters
    // Byte 356 is 100 + 256, the slot's 257th and last byte, where a terminating zero would
    // otherwise stand.
    c[356] = 'B';
    cases.push_back({"limits, a signalling REAL, a string without a zero", c, {}});

    Bytes d(kMemory, 0);
    put<uint8_t>(d, 0, 0xFF);
    put<int16_t>(d, 2, -32768);
    put<int32_t>(d, 4, -1);
    put<float>(d, 8, -std::numeric_limits<float>::infinity());
    // Exponent all ones and a fraction of 1 with the quiet bit clear: a signalling NaN with its
    // sign set, as the REAL in the case before is one without a sign.
    put<double>(d, 12, fromBits<double>(uint64_t{0xFFF0000000000001}));
    // Five characters and the literal's own zero. 0x80 comes out as the euro sign, while 0x01, the
    // backslash and the tab are escaped.
    std::memcpy(d.data() + 100, "\x80\x01\\\t.", 6);
    cases.push_back({"negative specials, code page and control bytes", d, "€\\x01\\\\\\t."});

    Bytes e(kMemory, 0);
    put<float>(e, 8, fromBits<float>(uint32_t{1}));  // the least denormal
    put<double>(e, 12, -2.5);
    cases.push_back({"a denormal REAL", e, {}});
    return cases;
}

class MemoryThroughZorix : public ::testing::Test {
protected:
    // The window's code runs in this process and formats by its locale, so that is fixed here. The
    // zorix runs get theirs separately, through LC_ALL.
    const testsupport::LocaleScope locale{"C"};
};

TEST_F(MemoryThroughZorix, EachSlotReadsAsTheWindowsReadShowsIt) {
    for (const ReadCase& c : readCases()) {
        SCOPED_TRACE(c.what);
        const MemoryFile memory(c.image);
        const testsupport::RunResult r = memory.zorix({"read"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> expected = windowReads(c.image);
        // Index 5 is STRING, the only slot whose text may differ from the window's.
        if (c.shownString) expected[5] = *c.shownString;
        EXPECT_EQ(texts(r.out), expected);
        EXPECT_EQ(memory.bytes(), c.image) << "reading changed the file";
    }
}

// A point in every locale, where the window follows the locale's separator.
TEST_F(MemoryThroughZorix, KeepsAPointInEveryLocale) {
    Bytes image(kMemory, 0);
    put<float>(image, 8, 0.1f);
    const MemoryFile memory(image);
    ASSERT_EQ(memory.zorix({"write", "LREAL=-2.25"}, "de_DE.UTF-8").status, 0);
    const testsupport::RunResult r = memory.zorix({"read"}, "de_DE.UTF-8");
    ASSERT_EQ(r.status, 0) << r.err;
    const testsupport::LocaleScope c("C");
    // The file was made before this, so the expected image has to be given the value zorix has
    // just written.
    put<double>(image, 12, -2.25);
    EXPECT_EQ(texts(r.out), windowReads(image));
    // Spelled out as well, so that the test doesn't rest on the window's formatting alone: a comma
    // on both sides would pass the line above.
    EXPECT_EQ(texts(r.out)[4], "-2.25");
}

TEST_F(MemoryThroughZorix, WriteStoresWhatTheWindowsWriteSends) {
    struct Case {
        const char* slot;
        size_t index;
        const char* text;
    };
    // Slot names are taken in either case of letters. 1e-50 is below the least REAL, about
    // 1.4e-45, and -1E-310 is a denormal LREAL; here too the window's bytes decide what is right.
    const Case cases[] = {
        {"BOOL", 0, "tRuE"},      {"bool", 0, "-3.5"},   {"BOOL", 0, "0.0"},
        {"INT", 1, "$7FFF"},      {"INT", 1, " -12"},    {"INT", 1, "x1F"},
        {"DINT", 2, "$FFFFFFFF"}, {"DINT", 2, "100000"}, {"REAL", 3, "1e-50"},
        {"REAL", 3, "0.1"},       {"LREAL", 4, "2.25"},  {"LREAL", 4, "-1E-310"},
        {"STRING", 5, ""},        {"STRING", 5, "abc"},  {"STRING", 5, "€ü"},
    };
    // The filling isn't zero, so a stray zero written outside a slot would be noticed. One file
    // serves all cases and keeps their writes, which is why `prior` is read anew before each.
    const MemoryFile memory(Bytes(kMemory, 0x5A));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.slot) + "=" + c.text);
        const WindowWrite window = windowWrites(c.index, c.text);
        // A refused text leaves `sent` empty, and the comparison below would then ask only that
        // nothing changed.
        ASSERT_EQ(window.error, "");
        const Bytes prior = memory.bytes();
        const testsupport::RunResult r =
            memory.zorix({"write", std::string(c.slot) + "=" + c.text});
        ASSERT_EQ(r.status, 0) << r.err;
        // Exactly the window's bytes at the slot; everything else (the bytes after a STRING's
        // zero included) as it was.
        Bytes expected = prior;
        std::copy(window.sent.begin(), window.sent.end(),
                  expected.begin() + exchange::kSlots[c.index].offset);
        EXPECT_EQ(memory.bytes(), expected);
    }
}

// What the window refuses zorix refuses, said once in its own line.
TEST_F(MemoryThroughZorix, ARefusedTextIsSaidOnceAndChangesNothing) {
    struct Case {
        const char* slot;
        size_t index;
        std::string text;
    };
    // The numbers lie just outside their slots: 40000 is above 32767, 1e39 above the largest REAL
    // of about 3.4e38, 1e400 above the largest LREAL of about 1.8e308, and 257 characters are one
    // more than STRING takes. A space after a number is refused, though one before it is accepted.
    const Case cases[] = {
        {"BOOL", 0, "yes"},   {"INT", 1, "12 "},
        {"INT", 1, "40000"},  {"DINT", 2, "abc"},
        {"DINT", 2, ""},      {"REAL", 3, "1e39"},
        {"REAL", 3, "1.2.3"}, {"LREAL", 4, "1e400"},
        {"LREAL", 4, "1,5"},  {"STRING", 5, std::string(257, 'x')},
    };
    const Bytes before(kMemory, 0x5A);
    const MemoryFile memory(before);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.slot) + "=" + c.text);
        const WindowWrite window = windowWrites(c.index, c.text);
        ASSERT_NE(window.error, "");
        // A good text before the bad one is not written either.
        const std::string good = c.index == 5 ? "BOOL=True" : "STRING=first";
        const testsupport::RunResult r =
            memory.zorix({"write", good, std::string(c.slot) + "=" + c.text});
        EXPECT_EQ(r.status, 1);
        // After the simulator's own line, the one of zorix.
        const auto said = r.err.find("\nzorix: " + std::string(c.slot) + ": ");
        EXPECT_NE(said, std::string::npos) << r.err;
        // The first "zorix: " in the output is the one found above, and the next check wants the
        // line's end to be the end of the output. Together they rule out a second message before
        // or after it.
        EXPECT_EQ(r.err.find("zorix: "), said + 1) << r.err;
        EXPECT_EQ(r.err.find('\n', said + 1), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(memory.bytes(), before);
    }
}

TEST_F(MemoryThroughZorix, DumpShowsAnyRangeAndRefusesOneBeyondTheMemory) {
    Bytes image(kMemory, 0);
    // The product is cut to its low byte: at offset 98, 98 * 7 = 686 leaves 174, the ae that opens
    // the dump.
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
    std::memcpy(image.data() + 100, "Hi!", 3);
    const MemoryFile memory(image);
    // 0x62 is 98, so an offset may be given in hex. 18 bytes make one full row of 16 and a row of
    // 2, which starts at 0x72.
    testsupport::RunResult r = memory.zorix({"dump", "0x62", "18"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "00000062  ae b5 48 69 21 d1 d8 df e6 ed f4 fb 02 09 10 17  ..Hi!...........\n"
              "00000072  1e 25                                            .%\n");

    // 500 + 13 = 513, one byte more than the memory has. Nothing is printed, not even the 12 bytes
    // that exist.
    r = memory.zorix({"dump", "500", "13"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("illegal data address"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// In 64 bytes LREAL still fits, ending at 20, while STRING at 100 lies outside. The five values
// read are printed all the same, and the status of 1 tells that one is missing.
TEST(MemoryThroughZorixOnASmallMemory, ReadsTheSlotsItHoldsAndSaysWhyNotTheOthers) {
    Bytes image(64, 0);
    put<int16_t>(image, 2, 1234);
    const MemoryFile memory(image);
    const testsupport::RunResult r = memory.zorix({"read"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "BOOL=False\nINT=1234\nDINT=0\nREAL=0\nLREAL=0\n");
    EXPECT_NE(r.err.find("device exception 2 (illegal data address)"), std::string::npos) << r.err;
}

TEST(MemoryThroughZorixInUse, TheFileOfARunningSimulatorIsRefusedAndZorixNotRun) {
    testsupport::TempDir dir;
    const std::string path = dir.file("memory.bin");
    // Has to stay alive through the checks below, since it is what keeps the file in use.
    testsupport::DeviceProcess running({"--size", "512", "--memory", path});
    const testsupport::RunResult r =
        testsupport::runCommand({testsupport::devicePath(), "--memory", path, "--size", "512", "--",
                                 ZORIX_CLI, "write", "INT=5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    std::ifstream in(path, std::ios::binary);
    // Had zorix run, INT=5 would have changed the bytes at offset 2.
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), Bytes(512, 0));
}

}  // namespace
