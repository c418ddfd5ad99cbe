// What zorix prints, without a device: the window's texts escaped, JSON numbers that read
// back to the same bits whatever the locale, CSV fields quoted, and the hex dump.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>

#include "cli/output.h"

namespace cli {
namespace {

// The type must be the slot's own: `uint8_t`, `int16_t`, `int32_t`, `float` and `double` for slots
// 0 to 4. The buffer has the slot's length and the copy the size of `T`, so a larger type would
// write past its end.
template <class T>
Value valueOf(int slot, T v) {
    Value value{&exchange::kSlots[static_cast<size_t>(slot)],
                std::vector<uint8_t>(static_cast<size_t>(exchange::kSlots[size_t(slot)].length))};
    std::memcpy(value.bytes.data(), &v, sizeof v);
    return value;
}

Value text(const char* s) {
    // 256 characters and a terminating zero. The buffer starts zeroed, so copying `strlen(s)`
    // bytes leaves the text terminated as long as `s` has at most 256.
    Value value{&exchange::kSlots[5], std::vector<uint8_t>(257, 0)};
    std::memcpy(value.bytes.data(), s, std::strlen(s));
    return value;
}

TEST(CliOutput, JsonIsOneObjectOfTheSixValues) {
    // BOOL is given as 0xFF to show that a byte other than 1 also becomes true.
    const std::vector<Value> six = {valueOf(0, uint8_t{0xFF}),   valueOf(1, int16_t{-1234}),
                                    valueOf(2, int32_t{100000}), valueOf(3, 3.5f),
                                    valueOf(4, -2.25),           text("Hallo")};
    EXPECT_EQ(
        jsonLine(six, nullptr),
        R"({"BOOL":true,"INT":-1234,"DINT":100000,"REAL":3.5,"LREAL":-2.25,"STRING":"Hallo"})");
    const std::string time = "2026-12-26T13:50:00.125Z";
    EXPECT_EQ(jsonLine({six[1]}, &time), R"({"time":"2026-12-26T13:50:00.125Z","INT":-1234})");
    // The values read before a slot failed, and why it did.
    EXPECT_EQ(
        jsonLine({six[0], six[1]}, &time, "DINT: timed out"),
        R"({"time":"2026-12-26T13:50:00.125Z","BOOL":true,"INT":-1234,"error":"DINT: timed out"})");
    EXPECT_EQ(jsonLine({}, nullptr, "cannot connect: no route"),
              R"({"error":"cannot connect: no route"})");
}

TEST(CliOutput, NumbersAreTheShortestTextOfTheirBitsInAnyLocale) {
    // This changes the locale of the whole process, so it is set back at the end for the tests
    // that follow.
    std::setlocale(LC_ALL, "de_DE.UTF-8");  // a decimal comma must not reach the JSON
    const float f = 0.1f;
    // Infinities and NaN are expected as quoted strings because JSON has no numbers for them.
    // Negative zero keeps its sign, as -0 and 0 differ in their bits.
    const struct {
        Value value;
        const char* json;
    } cases[] = {
        {valueOf(3, f), "0.1"},  // not 0.10000000149011612, the float's double
        {valueOf(4, 0.1), "0.1"},
        {valueOf(3, 1e-45f), "1e-45"},
        {valueOf(4, 1.7976931348623157e308), "1.7976931348623157e+308"},
        {valueOf(4, -0.0), "-0"},
        {valueOf(3, std::numeric_limits<float>::infinity()), "\"INF\""},
        {valueOf(4, -std::numeric_limits<double>::infinity()), "\"-INF\""},
        {valueOf(4, std::numeric_limits<double>::quiet_NaN()), "\"NAN\""},
        {valueOf(3, std::numeric_limits<float>::signaling_NaN()), "\"NAN\""},
        {valueOf(0, uint8_t{1}), "true"},
        {valueOf(0, uint8_t{0}), "false"},
        {valueOf(1, int16_t{-32768}), "-32768"},
        {text("a\"b\\c\n"), R"("a\"b\\c\n")"},
    };
    // `EXPECT_EQ` lets the loop go on after a mismatch, so the locale is restored below in that
    // case too.
    for (const auto& c : cases) EXPECT_EQ(jsonValue(c.value), c.json) << c.json;
    std::setlocale(LC_ALL, "C");
}

TEST(CliOutput, ControlCharactersAreEscapedInText) {
    EXPECT_EQ(assignment(text("Hallo")), "STRING=Hallo");
    // With the backslash doubled, an escape can't be confused with the same characters in the text
    // itself.
    EXPECT_EQ(assignment(text("a\tb\nc\rd\\e\x01\x7f")), "STRING=a\\tb\\nc\\rd\\\\e\\x01\\x7f");
    EXPECT_EQ(assignment(valueOf(1, int16_t{-1234})), "INT=-1234");
    // Code page bytes that become C1 controls, and one that is a letter.
    EXPECT_EQ(assignment(text("a\x81\x9d\xe4")), "STRING=a\\u0081\\u009d\xc3\xa4");
}

// The last argument of `csvLine` is the number of value columns. A failed round has no values, so
// with 2 it leaves both empty: time, two empty fields, error, which lines up with the header. A
// good round ends in a comma, its error field being empty.
TEST(CliOutput, CsvQuotesWhatNeedsItAndFailedRoundsKeepTheColumns) {
    const std::vector<const exchange::Slot*> slots = {&exchange::kSlots[1], &exchange::kSlots[5]};
    EXPECT_EQ(csvHeader(slots), "time,INT,STRING,error");
    // The comma and the quotes make the field need quoting, and each quote inside is doubled:
    // a,"b" becomes "a,""b""".
    EXPECT_EQ(csvLine("T", {valueOf(1, int16_t{7}), text("a,\"b\"")}, "", 2),
              "T,7,\"a,\"\"b\"\"\",");
    EXPECT_EQ(csvLine("T", {}, "rix.Read(...) failed!", 2), "T,,,rix.Read(...) failed!");
    // A device's control characters reach no terminal raw: escaped as in text.
    EXPECT_EQ(csvLine("T", {text("a\x1b[2Jb\x07\rc\nd")}, "", 1), "T,a\\x1b[2Jb\\x07\\rc\\nd,");
    EXPECT_EQ(plainLine("T", {valueOf(1, int16_t{7})}, ""), "T INT=7");
    EXPECT_EQ(plainLine("T", {}, "rix.Read(...) failed!"), "T error: rix.Read(...) failed!");
}

TEST(CliOutput, TimesAreUtcWithMilliseconds) {
    using namespace std::chrono;
    // Counted from the start of 1970 in UTC: 359 days after 1 January 2026 come to 26 December,
    // and the remaining 49800 seconds to 13:50.
    const system_clock::time_point t{seconds(1798293000) + milliseconds(125)};
    EXPECT_EQ(isoTime(t), "2026-12-26T13:50:00.125Z");
}

TEST(CliOutput, HexDumpShowsOffsetsBytesAndText) {
    // 17 bytes, one more than a row holds. The rows start at 100 = 0x64 and 116 = 0x74, and the
    // short one is padded so that its text stays in the same column.
    const std::vector<uint8_t> bytes = {'H', 'a', 'l', 'l', 'o', 0, 1,  2,   3,
                                        4,   5,   6,   7,   8,   9, 10, 0xFF};
    EXPECT_EQ(hexDump(100, bytes),
              "00000064  48 61 6c 6c 6f 00 01 02 03 04 05 06 07 08 09 0a  Hallo...........\n"
              "00000074  ff                                               .\n");
}

}  // namespace
}  // namespace cli
