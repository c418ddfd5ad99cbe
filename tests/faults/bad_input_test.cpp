// Hostile texts typed into each field of the real window, written through the real component
// to the simulator: each gives the documented value or the runtime's error in the error report,
// and a refused Write leaves every byte of the device as it was.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <sstream>

#include "tests/support/device_memory.h"
#include "tests/support/device_process.h"
#include "tests/support/window_driver.h"

namespace faultstest {
namespace {

using testsupport::Bytes;
using testsupport::DeviceMemory;

constexpr int kFields = 6;
// BOOL takes byte 0 only, leaving byte 1 as a gap; LREAL ends at byte 19 and the string starts at
// 100. A full string runs to byte 356, inside the 400 bytes compared.
constexpr int kOffsets[kFields] = {0, 2, 4, 8, 12, 100};
// The device bytes 0..399 cover every slot and their neighbours.
constexpr int kRegisters = 200;

// Valid texts in the other fields, and what they store.
const std::array<QString, 6> kBaseline{"True", "-2", "70000", "0.5", "2.25", "abc"};
// Must be changed together with kBaseline: 70000 is 0x00011170, low byte first 70 11 01 00.
const std::array<Bytes, 6> kBaselineBytes{
    Bytes{0xFF},
    Bytes{0xFE, 0xFF},
    Bytes{0x70, 0x11, 0x01, 0x00},
    Bytes{0x00, 0x00, 0x00, 0x3F},
    Bytes{0, 0, 0, 0, 0, 0, 0x02, 0x40},
    Bytes{0x61, 0x62, 0x63, 0x00},
};

struct Expect {
    enum Kind { Refused, Stores, TooLong } kind;
    Bytes bytes{};  // Stores: the slot's bytes
    int count = 0;  // TooLong: the length after conversion
};
const Expect R{Expect::Refused};
Expect stores(Bytes b) { return {Expect::Stores, std::move(b)}; }
Expect tooLong(int n) { return {Expect::TooLong, {}, n}; }

const Expect kTrue = stores({0xFF});
// kSeven and kOne hold five entries, BOOL to LREAL. The STRING result depends on the typed
// characters and not on the number, so each row gives it separately.
const Expect kSeven[] = {kTrue, stores({7, 0}), stores({7, 0, 0, 0}),
                         stores({0x00, 0x00, 0xE0, 0x40}), stores({0, 0, 0, 0, 0, 0, 0x1C, 0x40})};
const Expect kOne[] = {kTrue, stores({1, 0}), stores({1, 0, 0, 0}),
                       stores({0x00, 0x00, 0x80, 0x3F}), stores({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})};

struct Row {
    const char* name;
    QString text;
    std::array<Expect, 6> expect;  // BOOL, INT, DINT, REAL, LREAL, STRING
};

// The length is passed explicitly because a zero character inside the text would otherwise be
// taken as its end.
QString u16(const char16_t* s, qsizetype n) {
    return QString(reinterpret_cast<const QChar*>(s), n);
}

std::vector<Row> rows() {
    const QString longSpacesThenSeven = QString(99999, u' ') + u'7';
    const QString tenThousandDigitsOfOne = QString(9999, u'0') + u'1';
    return {
        {"Empty", "", {R, R, R, R, R, stores({0, 0})}},
        {"SpacesOnly", "   ", {R, R, R, R, R, stores({0x20, 0x20, 0x20, 0})}},
        {"LongLetters", QString(100000, u'x'), {R, R, R, R, R, tooLong(100000)}},
        {"LongSpacesThenDigit",
         longSpacesThenSeven,
         {kSeven[0], kSeven[1], kSeven[2], kSeven[3], kSeven[4], tooLong(100000)}},
        {"TabBeforeDigit", "\t1", {R, R, R, R, R, stores({0x09, 0x31, 0})}},
        {"LineEndAfterDigit", "1\r\n", {R, R, R, R, R, stores({0x31, 0x0D, 0x0A, 0})}},
        {"ControlCharacters", "\x01\x02\x1b\x7f", {R, R, R, R, R, stores({1, 2, 0x1B, 0x7F, 0})}},
        {"ZeroInside",
         u16(u"1\0"
             "2",
             3),
         {kOne[0], kOne[1], kOne[2], kOne[3], kOne[4], stores({0x31, 0})}},
        {"ZeroAlone", u16(u"\0", 1), {R, R, R, R, R, stores({0, 0})}},
        {"TenThousandNines", QString(10000, u'9'), {R, R, R, R, R, tooLong(10000)}},
        {"TenThousandDigitsOfOne",
         tenThousandDigitsOfOne,
         {kOne[0], kOne[1], kOne[2], kOne[3], kOne[4], tooLong(10000)}},
        {"LoneHighSurrogate", u16(u"\xD800", 1), {R, R, R, R, R, stores({0x3F, 0})}},
        {"LoneLowSurrogateAfterDigit",
         u16(u"1\xDC00", 2),
         {R, R, R, R, R, stores({0x31, 0x3F, 0})}},
        {"Cjk", QString::fromUtf8("数据"), {R, R, R, R, R, stores({0x3F, 0x3F, 0})}},
        {"Cyrillic",
         QString::fromUtf8("Привет"),
         {R, R, R, R, R, stores({0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0})}},
        // A Cyrillic capital Te in front of "rue": looks like True, is not.
        {"CyrillicLookalike",
         QString::fromUtf8("Тrue"),
         {R, R, R, R, R, stores({0x3F, 0x72, 0x75, 0x65, 0})}},
        {"Emoji", QString::fromUtf8("😀"), {R, R, R, R, R, stores({0x3F, 0})}},
        {"FullwidthDigits", QString::fromUtf8("１２"), {R, R, R, R, R, stores({0x3F, 0x3F, 0})}},
        // Inside the code page: converted, not replaced.
        {"CodePageLetters",
         QString::fromUtf8("Größe €5"),
         {R, R, R, R, R, stores({0x47, 0x72, 0xF6, 0xDF, 0x65, 0x20, 0x80, 0x35, 0})}},
    };
}

// The default error report's text for a refused text in a field.
QString reportFor(int field, const QString& text, const Expect& e) {
    // Fields count from 1. The report ends in a full stop that the exception's own message lacks.
    // Integer texts stand in doubled quotes, the BOOL and floating-point ones in single quotes.
    switch (field) {
    case 1: return "'" + text + "' ist kein gültiger boolescher Wert.";
    case 2:
    case 3: return "''" + text + "'' ist kein gültiger Integer-Wert.";
    case 4:
    case 5: return "'" + text + "' ist kein gültiger Gleitkommawert.";
    default:
        return QStringLiteral(
                   "The STRING text is %1 characters long after conversion; the STRING "
                   "slot holds at most 256 characters.")
            .arg(e.count);
    }
}

Bytes pattern() {
    Bytes out(2 * kRegisters);
    // The step 29 is odd, so any 256 bytes in a row are all different and neighbours never match:
    // byte 0 is 0x5B, byte 1 is 0x78. The cast keeps the low eight bits.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x5B + i * 29);
    return out;
}

// "same", or where two images first differ.
std::string difference(const Bytes& got, const Bytes& expected) {
    for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
        if (got[i] != expected[i]) {
            std::ostringstream s;
            s << "device byte " << i << " is " << int(got[i]) << ", expected " << int(expected[i]);
            return s.str();
        }
    }
    return got.size() == expected.size() ? "same" : "sizes differ";
}

// Shortened for the failure output: the long texts would bury it.
std::string shown(const QString& s) {
    return s.size() > 60 ? s.left(60).toStdString() + "... (" + std::to_string(s.size()) + " chars)"
                         : s.toStdString();
}

class BadInput : public ::testing::TestWithParam<int> {};

TEST_P(BadInput, EachHostileTextGivesItsValueOrItsErrorAndARefusalSendsNothing) {
    const int field = GetParam();
    testsupport::DeviceProcess device({"--size", "4096"});
    testsupport::WindowDriver session(device.port(), 2000);
    ASSERT_TRUE(session.dialogs.messages.empty());
    DeviceMemory memory(device.port());
    const Bytes before = pattern();

    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        const Expect& e = row.expect[size_t(field - 1)];
        memory.put(0, before);
        session.type(kBaseline);
        session.edit(field)->setText(row.text);
        // A field keeps its text up to the first zero character.
        const QString kept = row.text.left(row.text.indexOf(QChar(0)));
        ASSERT_EQ(session.edit(field)->text(), kept) << "the field did not take the text";
        session.dialogs.clear();

        session.clickWrite();

        const Bytes after = memory.bytes(0, 2 * kRegisters);
        EXPECT_TRUE(session.dialogs.messages.empty());
        if (e.kind == Expect::Stores) {
            EXPECT_TRUE(session.dialogs.errors.empty()) << shown(
                session.dialogs.errors.empty() ? QString() : session.dialogs.errors[0].second);
            Bytes expected = before;
            for (int f = 1; f <= kFields; ++f) {
                const Bytes& slot = f == field ? e.bytes : kBaselineBytes[size_t(f - 1)];
                std::copy(slot.begin(), slot.end(), expected.begin() + kOffsets[f - 1]);
            }
            EXPECT_EQ(difference(after, expected), "same");
        } else {
            ASSERT_EQ(session.dialogs.errors.size(), 1u) << "accepted";
            EXPECT_EQ(session.dialogs.errors[0].first, "Project1");
            const QString report = reportFor(field, kept, e);
            EXPECT_TRUE(session.dialogs.errors[0].second == report)
                << shown(session.dialogs.errors[0].second) << "\n  expected " << shown(report);
            EXPECT_EQ(difference(after, before), "same") << "a refused Write sent something";
        }
        // Write never rewrites the fields.
        EXPECT_EQ(session.edit(field)->text(), kept);
    }
}

// Pasted into the STRING field, "ab", a zero and "cd" leave "ab" in the field: Write sends those
// two and their end, and Read shows what was sent.
TEST(PastedText, AZeroCharacterEndsTheFieldsText) {
    testsupport::DeviceProcess device({"--size", "4096"});
    testsupport::WindowDriver session(device.port(), 2000);
    DeviceMemory memory(device.port());
    const Bytes before = pattern();
    memory.put(0, before);
    session.type(kBaseline);
    QLineEdit* field = session.edit(6);
    field->setFocus();
    field->selectAll();
    QGuiApplication::clipboard()->setText(u16(u"ab\0cd", 5));
    field->paste();
    EXPECT_EQ(field->text(), "ab");

    session.clickWrite();
    EXPECT_TRUE(session.dialogs.errors.empty());
    const Bytes after = memory.bytes(0, 2 * kRegisters);
    Bytes expected = before;
    for (int f = 1; f < kFields; ++f)
        std::copy(kBaselineBytes[size_t(f - 1)].begin(), kBaselineBytes[size_t(f - 1)].end(),
                  expected.begin() + kOffsets[f - 1]);
    const Bytes ab = {'a', 'b', 0};
    std::copy(ab.begin(), ab.end(), expected.begin() + kOffsets[5]);
    EXPECT_EQ(difference(after, expected), "same");

    field->clear();
    session.clickRead();
    EXPECT_EQ(field->text(), "ab");
}

std::string fieldName(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"Bool", "Int", "Dint", "Real", "LReal", "String"};
    return names[info.param - 1];
}

// Range leaves out its end value, so the + 1 brings in field 6.
INSTANTIATE_TEST_SUITE_P(Fields, BadInput, ::testing::Range(1, kFields + 1), fieldName);

}  // namespace
}  // namespace faultstest
