// `zorix-device show`: its six texts against what the window's Read shows for the same bytes,
// and its --set against what the window's Write sends for the same text, on a memory file and
// on a running simulator.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../exchange/fakes.h"
#include "exchange/exchange.h"
#include "exchange/slots.h"
#include "runtime/convert.h"
#include "runtime/errors.h"
#include "tests/device/modbus_client.h"
#include "tests/support/device_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using exchange::testing::FakeLink;
using exchange::testing::FakeView;

// Room for all six slots: the last, STRING, starts at byte 100 and takes 256 characters, so it
// ends before byte 356.
constexpr size_t kMemory = 512;

// What the window shows after Read against a device holding `image`.
std::vector<std::string> windowReads(const Bytes& image) {
    // The window's own read command runs in this process against a fake link that holds the image.
    // The expected texts thus come from the code the window uses and not from a second list kept
    // here.
    com::Ref<FakeLink> link = FakeLink::make();
    link->memory = image;
    exchange::FormState state;
    state.rix = IZoRixSyncPtr::share(link.get());
    FakeView view;
    exchange::readCommand(state, view);
    return view.texts();
}

// What the window's Write sends to slot `index` (0..5) for `text`, the other fields holding
// texts it accepts; or its error report.
struct WindowWrite {
    // The bytes written for the one slot asked about. They stay empty when the text is refused,
    // and error stays empty when it is accepted.
    Bytes sent;
    std::string error;
};
WindowWrite windowWrites(size_t index, const std::string& text) {
    com::Ref<FakeLink> link = FakeLink::make();
    exchange::FormState state;
    state.rix = IZoRixSyncPtr::share(link.get());
    FakeView view;
    // One text per slot, each valid, so that a refusal can come from nothing but the text under
    // test.
    view.setTexts({u"False", u"0", u"0", u"0", u"0", u""});
    // The edits are shifted by one against the slots: slot 3, the REAL, is edits[4].
    view.edits[index + 1] = rtl::fromUtf8(text);
    try {
        exchange::writeCommand(state, view);
    } catch (const rtl::Exception& e) {
        // The message is put through the same report formatting as in the window and turned into
        // UTF-8, so it can be compared with what the command prints.
        return {{}, rtl::toUtf8(rtl::reportText(e.message()))};
    }
    // The write command makes one call per slot in slot order, so the slot's index picks its call.
    // at() throws if there were fewer calls, which fails the test instead of reading past the end.
    return {link->calls.at(index).bytes, {}};
}

// Stores a value in the byte order of the host. The copy through memcpy allows any offset, such as
// the double at byte 12, which is not a multiple of eight. The caller must keep offset plus size
// within the image.
template <class T>
void put(Bytes& image, size_t offset, T value) {
    std::memcpy(image.data() + offset, &value, sizeof value);
}
// Builds a floating-point value from its bit pattern, for the values that arithmetic or a literal
// would not give exactly. Both types must have the same size.
template <class T, class Bits>
T fromBits(Bits bits) {
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The memory, as a file or behind a running simulator; `show` is run against it.
class Memory {
public:
    Memory(bool overModbus, const Bytes& image) : path_(dir_.file("memory.bin")) {
        // The file must hold the image before the simulator starts, since the simulator takes its
        // memory from it.
        devicetest::writeFile(path_, image);
        if (overModbus)
            device_ = std::make_unique<testsupport::DeviceProcess>(
                std::vector<std::string>{"--size", std::to_string(kMemory), "--memory", path_});
    }
    testsupport::RunResult show(std::vector<std::string> args, const char* locale = "C.UTF-8") {
        // env sets the locale for the command alone, and the test's own process keeps its
        // settings.
        std::vector<std::string> argv{"/usr/bin/env", std::string("LC_ALL=") + locale,
                                      testsupport::devicePath(), "show"};
        // The two kinds of run differ in this option and nothing else, so a test can expect the
        // same output from both.
        if (device_) {
            argv.insert(argv.end(), {"--connect", "127.0.0.1:" + std::to_string(device_->port())});
        } else {
            argv.insert(argv.end(), {"--memory", path_});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runCommand(argv);
    }
    // What the slots hold now (a running simulator writes through to its file).
    Bytes bytes() const { return devicetest::readFile(path_); }

private:
    // The simulator is declared last and therefore ends first, while the directory object with its
    // file still exists.
    devicetest::TempDir dir_;
    std::string path_;
    std::unique_ptr<testsupport::DeviceProcess> device_;
};

// The text part of show's six slot lines.
std::vector<std::string> slotTexts(const std::string& out) {
    std::vector<std::string> texts;
    std::istringstream in(out);
    std::string line;
    // A slot's name is padded to eight columns and its text follows, as in "INT     1234". A line
    // with nothing after the padding gives an empty text. Fewer than six lines give a shorter
    // list, which then fails the comparison.
    for (int i = 0; i < 6 && std::getline(in, line); ++i)
        texts.push_back(line.size() > 8 ? line.substr(8) : "");
    return texts;
}

struct ReadCase {
    const char* what;
    Bytes image;
    // Where show's text differs from the window's on purpose: control characters escaped.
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
    // Nine bytes: four characters, the zero, and four more that must not appear, because the text
    // ends at the zero. Byte 0xE9 lies outside ASCII and so depends on the conversion to UTF-8.
    std::memcpy(b.data() + 100, "caf\xE9\0junk", 9);
    cases.push_back({"ordinary values", b, {}});

    Bytes c(kMemory, 0);
    put<uint8_t>(c, 0, 0x7F);
    put<int16_t>(c, 2, 32767);
    put<int32_t>(c, 4, INT32_MIN);
    put<float>(c, 8, fromBits<float>(uint32_t{0x7F800001}));  // signalling: shown, not trapped
    put<double>(c, 12, 0.00001);
    std::memset(c.data() + 100, 'A', 256);  // no zero in the slot's 256 characters
    // The slot covers bytes 100 to 355, so this byte is the first one after it. A read that ran on
    // in search of a zero would show the B.
    c[356] = 'B';
    cases.push_back({"limits, a signalling REAL, a string without a zero", c, {}});

    Bytes d(kMemory, 0);
    put<uint8_t>(d, 0, 0xFF);
    put<int16_t>(d, 2, -32768);
    put<int32_t>(d, 4, -1);
    put<float>(d, 8, -std::numeric_limits<float>::infinity());
    // All exponent bits set with a nonzero fraction: a NaN with the sign bit set, and signalling
    // because the top fraction bit is clear.
    put<double>(d, 12, fromBits<double>(uint64_t{0xFFF0000000000001}));
    std::memcpy(d.data() + 100, "\x80\x81\\\t.", 6);
    // Byte 0x80 is shown as the euro sign, while 0x81 and the tab become hex escapes. The
    // backslash is doubled, so that one from the memory cannot be taken for the start of an
    // escape.
    cases.push_back({"negative specials, code page bytes", d, "€\\x81\\\\\\x09."});

    Bytes e(kMemory, 0);
    put<float>(e, 8, fromBits<float>(uint32_t{1}));  // the least denormal
    put<double>(e, 12, -2.5);
    cases.push_back({"a denormal REAL", e, {}});
    return cases;
}

// Each test runs twice: with false on the memory file itself, with true over Modbus against a
// running simulator.
class Show : public ::testing::TestWithParam<bool> {
protected:
    // The decimal separator is a setting of the whole process, and one test changes it to a comma.
    // Setting it before and after each test keeps that change from reaching others, even when a
    // failed assertion leaves the test early.
    void SetUp() override { rtl::setFormatSettings({u'.'}); }
    void TearDown() override { rtl::setFormatSettings({u'.'}); }
};

TEST_P(Show, EachSlotReadsAsTheWindowsReadShowsIt) {
    for (const ReadCase& c : readCases()) {
        SCOPED_TRACE(c.what);
        Memory memory(GetParam(), c.image);
        testsupport::RunResult r = memory.show({});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> expected = windowReads(c.image);
        // STRING is the last slot, and its text is the one place where show may differ from the
        // window.
        if (c.shownString) expected[5] = *c.shownString;
        EXPECT_EQ(slotTexts(r.out), expected);
    }
}

TEST_P(Show, FollowsTheDecimalSeparatorOfTheLocaleAsTheWindowDoes) {
    Bytes image(kMemory, 0);
    put<float>(image, 8, 0.1f);
    Memory memory(GetParam(), image);
    // One command both writes and shows: the text with the comma must be accepted, and the slot
    // lines printed afterwards must already hold the new value.
    testsupport::RunResult r = memory.show({"--set", "LREAL=-2,25"}, "de_DE.UTF-8");
    ASSERT_EQ(r.status, 0) << r.err;
    // The command took its separator from its locale. The window's code runs in this process and
    // needs the comma set here before its texts are compared.
    rtl::setFormatSettings({u','});
    put<double>(image, 12, -2.25);
    EXPECT_EQ(slotTexts(r.out), windowReads(image));
    // A fixed text besides the comparison, so the test does not pass if both sides ignored the
    // comma in the same way.
    EXPECT_EQ(slotTexts(r.out)[4], "-2,25");
}

TEST_P(Show, SetWritesWhatTheWindowsWriteSends) {
    struct Case {
        const char* slot;
        size_t index;
        const char* text;
    };
    const Case cases[] = {
        {"BOOL", 0, "tRuE"},      {"bool", 0, "-3.5"},   {"BOOL", 0, "0.0"},
        {"INT", 1, "$7FFF"},      {"INT", 1, " -12"},    {"INT", 1, "x1F"},
        {"DINT", 2, "$FFFFFFFF"}, {"DINT", 2, "100000"}, {"REAL", 3, "1e-50"},
        {"REAL", 3, "0.1"},       {"LREAL", 4, "2.25"},  {"LREAL", 4, "-1E-310"},
        {"STRING", 5, ""},        {"STRING", 5, "abc"},  {"STRING", 5, "€ü"},
    };
    // The filler is not zero, so a stray zero written beside a slot shows up as a change.
    Memory memory(GetParam(), Bytes(kMemory, 0x5A));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.slot) + "=" + c.text);
        WindowWrite window = windowWrites(c.index, c.text);
        ASSERT_EQ(window.error, "");
        // The cases share one memory and each leaves its bytes behind, so the state is read again
        // before each write.
        const Bytes prior = memory.bytes();
        testsupport::RunResult r = memory.show({"--set", std::string(c.slot) + "=" + c.text});
        ASSERT_EQ(r.status, 0) << r.err;
        // Exactly the window's bytes at the slot; everything else (the bytes after a STRING's
        // zero included) as it was.
        Bytes expected = prior;
        // Just the bytes sent are replaced. For "abc" these are the three characters and the zero,
        // bytes 100 to 103, and the filler from 104 on must survive.
        std::copy(window.sent.begin(), window.sent.end(),
                  expected.begin() + exchange::kSlots[c.index].offset);
        EXPECT_EQ(memory.bytes(), expected);
    }
}

TEST_P(Show, ARefusedTextGetsTheWindowsMessageAndChangesNothing) {
    struct Case {
        const char* slot;
        size_t index;
        const char* text;
    };
    const Case cases[] = {
        {"BOOL", 0, "yes"},   {"INT", 1, "12 "},     {"INT", 1, "40000"},
        {"DINT", 2, "abc"},   {"DINT", 2, ""},       {"REAL", 3, "1e39"},
        {"REAL", 3, "1.2.3"}, {"LREAL", 4, "1e400"}, {"LREAL", 4, "1,5"},
    };
    const Bytes before(kMemory, 0x5A);
    Memory memory(GetParam(), before);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.slot) + "=" + c.text);
        WindowWrite window = windowWrites(c.index, c.text);
        // Guards the comparison below: a text the window accepts would leave no message to compare
        // with.
        ASSERT_NE(window.error, "");
        // A good text before the bad one is not written either.
        testsupport::RunResult r =
            memory.show({"--set", "STRING=first", "--set", std::string(c.slot) + "=" + c.text});
        EXPECT_EQ(r.status, 1);
        // The whole error output is compared: the program's name, the window's message and nothing
        // more.
        EXPECT_EQ(r.err, "zorix-device: " + window.error + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(memory.bytes(), before);
    }
    // A STRING longer than the slot, as the window refuses it.
    const std::string longText(257, 'x');
    WindowWrite window = windowWrites(5, longText);
    testsupport::RunResult r = memory.show({"--set", "STRING=" + longText});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zorix-device: " + window.error + "\n");
    EXPECT_EQ(memory.bytes(), before);
}

TEST_P(Show, HexDumpsAnyRangeAndRefusesOneBeyondTheMemory) {
    Bytes image(kMemory, 0);
    // The pattern differs from byte to byte, so a dump from the wrong place shows: byte 0x62 is
    // 98, and 98 times 7 modulo 256 is 0xAE.
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
    std::memcpy(image.data() + 100, "Hi!", 3);
    Memory memory(GetParam(), image);
    // Start and length may be hexadecimal or decimal. The range covers bytes 98 to 115, so the
    // first row holds sixteen bytes from the address asked for, with no rounding down to a
    // multiple of 16, and the second holds two.
    testsupport::RunResult r = memory.show({"--hex", "0x62", "18"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string dump = r.out.substr(r.out.find("00000062"));
    EXPECT_EQ(dump,
              "00000062  ae b5 48 69 21 d1 d8 df e6 ed f4 fb 02 09 10 17  ..Hi!...........\n"
              "00000072  1e 25                                            .%\n");

    // 500 and 13 make 513, a single byte more than the memory has.
    r = memory.show({"--hex", "500", "13"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("beyond the memory"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(ShowOnASmallMemory, ShowsTheSlotsItHoldsAndMarksTheOthers) {
    devicetest::TempDir dir;
    const std::string path = dir.file("memory.bin");
    // 64 bytes hold the numeric slots, the last of which ends at byte 20, but not STRING at byte
    // 100.
    Bytes image(64, 0);
    put<int16_t>(image, 2, 1234);
    devicetest::writeFile(path, image);
    // Both rounds use the same file. The refused write at the end of the first must leave INT at
    // 1234, or the second round would show another value.
    for (bool overModbus : {false, true}) {
        SCOPED_TRACE(overModbus ? "Modbus" : "file");
        std::unique_ptr<testsupport::DeviceProcess> device;
        std::vector<std::string> argv{"/usr/bin/env", "LC_ALL=C.UTF-8", testsupport::devicePath(),
                                      "show"};
        if (overModbus) {
            device = std::make_unique<testsupport::DeviceProcess>(
                std::vector<std::string>{"--size", "64", "--memory", path});
            argv.insert(argv.end(), {"--connect", "127.0.0.1:" + std::to_string(device->port())});
        } else {
            argv.insert(argv.end(), {"--memory", path});
        }
        testsupport::RunResult r = testsupport::runCommand(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  "BOOL    False\nINT     1234\nDINT    0\nREAL    0\nLREAL   0\n"
                  "STRING  (beyond the memory)\n");
        // A text for that slot is refused before anything is written.
        argv.insert(argv.end(), {"--set", "INT=5", "--set", "STRING=x"});
        r = testsupport::runCommand(argv);
        EXPECT_EQ(r.status, 1);
        // The text "x" needs two bytes with its zero, hence 100 to 101. INT=5 comes first on the
        // command line and is valid by itself.
        EXPECT_NE(r.err.find("STRING: bytes 100 to 101 lie beyond the memory"), std::string::npos)
            << r.err;
    }
}

// Names the two runs File and Modbus in the test output in place of 0 and 1.
INSTANTIATE_TEST_SUITE_P(OnAMemoryFileAndOverModbus, Show, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Modbus" : "File"; });

TEST(ShowOnAFile, RefusesTheFileOfARunningSimulatorAndAMissingOne) {
    devicetest::TempDir dir;
    const std::string path = dir.file("memory.bin");
    // The simulator stays alive to the end of the test and keeps the file in use, which the first
    // command has to notice.
    testsupport::DeviceProcess device({"--size", "512", "--memory", path});
    testsupport::RunResult r = testsupport::runCommand(
        {testsupport::devicePath(), "show", "--memory", path, "--set", "INT=5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
    // The file the simulator made is still all zero, so the refused command did not write its 5.
    EXPECT_EQ(devicetest::readFile(path), Bytes(512, 0));

    r = testsupport::runCommand({testsupport::devicePath(), "show", "--memory", dir.file("none")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
    // Opening for reading does not create a file, so this check cannot bring about what it looks
    // for.
    EXPECT_FALSE(std::ifstream(dir.file("none")).good()) << "looking created the file";
}

}  // namespace
