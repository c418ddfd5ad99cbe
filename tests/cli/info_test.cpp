// `zorix info`'s way through a device's answers, over a transport that gives the answers a
// case scripts: streams over several answers, what makes it fall back to function 17, and the
// answers it refuses.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "cli/info.h"

namespace {

using modbus::Pdu;
using Bytes = std::vector<uint8_t>;

// The copy has no length check, so a scripted answer must fit in the fixed storage of `p.bytes`;
// `size` then marks how much of that storage counts.
Pdu pdu(const Bytes& bytes) {
    Pdu p;
    std::copy(bytes.begin(), bytes.end(), p.bytes.begin());
    p.size = bytes.size();
    return p;
}

// Answers each request with the next of `answers`, and records the requests.
class Scripted final : public modbus::Transport {
public:
    // The list is copied into a deque because `exchange` takes answers from its front, one for
    // each request.
    explicit Scripted(std::vector<Bytes> answers) : answers_(answers.begin(), answers.end()) {}
    // Owned by the test, since the transport itself moves into the client and can't be asked
    // afterwards. It has to be set before the first exchange, which dereferences it unchecked, and
    // the vector must outlive the client.
    std::vector<Bytes>* requests = nullptr;

    modbus::Outcome open(modbus::Deadline) override {
        open_ = true;
        return {};
    }
    void close() noexcept override { open_ = false; }
    bool isOpen() const noexcept override { return open_; }
    const std::string& endpoint() const noexcept override { return endpoint_; }
    modbus::Outcome exchange(const Pdu& request, Pdu& answer, modbus::Deadline) override {
        // Recorded before the script is looked at, so a request that gets no answer is listed too:
        // the case "no answer" still expects `kBasicFrom0`. Only the first `size` bytes are kept,
        // or the unused rest of the PDU would spoil the comparison.
        requests->emplace_back(request.bytes.begin(), request.bytes.begin() + request.size);
        // A script that has run out acts as a silent device. A request beyond those a case
        // foresees therefore ends in a timeout and shows up as an extra entry in `requests`.
        if (answers_.empty()) return {modbus::Failure::TimedOut};
        answer = pdu(answers_.front());
        answers_.pop_front();
        return {};
    }

private:
    std::deque<Bytes> answers_;
    bool open_ = false;
    std::string endpoint_ = "scripted";
};

// An answer to 43/14 by `code` with the conformity level, more follows and next object, and
// objects of one-letter texts ('a' + id).
Bytes identification(uint8_t code, uint8_t conformity, bool more, uint8_t next,
                     std::vector<uint8_t> objects) {
    // `identification(1, 0x81, false, 0, {0, 1})` gives 2b 0e 01 81 00 00 02, then 00 01 61 and 01
    // 01 62: seven bytes of header, the last one the object count, then id, length and text of
    // each object.
    Bytes a{0x2B,
            14,
            code,
            conformity,
            static_cast<uint8_t>(more ? 0xFF : 0),
            next,
            static_cast<uint8_t>(objects.size())};
    for (uint8_t id : objects) a.insert(a.end(), {id, 1, static_cast<uint8_t>('a' + id)});
    return a;
}

// `lines` and `error` can both be filled: what was read before a failure stays, and the error is
// told beside it. `requests` is the complete list in order, so a request too many fails a case as
// much as one missing.
struct Case {
    const char* what;
    std::vector<Bytes> answers;
    std::vector<std::string> lines;
    std::string error;
    std::vector<Bytes> requests;
};

const Bytes kBasicFrom0{0x2B, 14, 1, 0};
// Starts at object 3 because the basic stream has already brought objects 0 to 2.
const Bytes kRegularFrom3{0x2B, 14, 2, 3};
const Bytes kReport{0x11};
const std::vector<std::string> kBasicLines{"VendorName: a", "ProductCode: b",
                                           "MajorMinorRevision: c"};

// Function 17 is tried only when the very first request gets exception 1 or 2. Exception 3, a
// malformed answer, a timeout or an exception later in a stream ends the run with an error. The
// regular stream is asked for after conformity 0x82 or 0x83, but not after 0x81 or 0x01.
TEST(Info, FollowsTheStreamsAndFallsBackOnlyWhereFunction43IsMissing) {
    // Where an answer says more follows, its next object id becomes the start of the following
    // request: next 5 in a regular answer leads to 2b 0e 02 05. In the case refused whole, object
    // 0 is well formed, but object 1 claims 9 bytes and has one, so not even object 0 gives a
    // line. Run indicator positions count from 1 after the byte count: in 01 ff 7a the ff is byte
    // 2.
    const Case cases[] = {
        {"basic in one answer",
         {identification(1, 0x81, false, 0, {0, 1, 2})},
         kBasicLines,
         "",
         {kBasicFrom0}},
        {"basic, one object an answer",
         {identification(1, 0x01, true, 1, {0}), identification(1, 0x01, true, 2, {1}),
          identification(1, 0x01, false, 0, {2})},
         kBasicLines,
         "",
         {kBasicFrom0, {0x2B, 14, 1, 1}, {0x2B, 14, 1, 2}}},
        {"regular offered, from object 3 on",
         {identification(1, 0x82, false, 0, {0, 1, 2}), identification(2, 0x82, true, 5, {3, 4}),
          identification(2, 0x82, false, 0, {5, 6})},
         {"VendorName: a", "ProductCode: b", "MajorMinorRevision: c", "VendorUrl: d",
          "ProductName: e", "ModelName: f", "UserApplicationName: g"},
         "",
         {kBasicFrom0, kRegularFrom3, {0x2B, 14, 2, 5}}},
        {"regular restarted at 0: the basic objects are not taken twice",
         {identification(1, 0x83, false, 0, {0, 1, 2}),
          {0x2B, 14, 2, 0x83, 0, 0, 2, 0, 1, 'X', 4, 0}},
         {"VendorName: a", "ProductCode: b", "MajorMinorRevision: c", "ProductName: "},
         "",
         {kBasicFrom0, kRegularFrom3}},
        {"exception 1: function 17",
         {{0xAB, 1}, {0x11, 3, 0x01, 0xFF, 'z'}},
         {"function 43/14: device exception 1 (illegal function); function 17 reports:",
          "bytes: 01 ff 7a", "text: \\x01\\xffz", "run indicator: on (byte 2)"},
         "",
         {kBasicFrom0, kReport}},
        {"exception 2: function 17, its run indicator last",
         {{0xAB, 2}, {0x11, 4, 'P', 'y', '\n', 0x00}},
         {"function 43/14: device exception 2 (illegal data address); function 17 reports:",
          "bytes: 50 79 0a 00", "text: Py\\n\\x00", "run indicator: off (byte 4)"},
         "",
         {kBasicFrom0, kReport}},
        {"function 17 without a run indicator",
         {{0xAB, 1}, {0x11, 2, 'o', 'k'}},
         {"function 43/14: device exception 1 (illegal function); function 17 reports:",
          "bytes: 6f 6b", "text: ok", "run indicator: none found (no byte 0x00 or 0xff)"},
         "",
         {kBasicFrom0, kReport}},
        {"function 17 refused as well",
         {{0xAB, 1}, {0x91, 1}},
         {"function 43/14: device exception 1 (illegal function); function 17 reports:"},
         "device exception 1 (illegal function)",
         {kBasicFrom0, kReport}},
        {"exception 3: no fall back",
         {{0xAB, 3}},
         {},
         "device exception 3 (illegal data value)",
         {kBasicFrom0}},
        {"exception 1 in the middle of a stream: no fall back",
         {identification(1, 0x81, true, 1, {0}), {0xAB, 1}},
         {"VendorName: a"},
         "device exception 1 (illegal function)",
         {kBasicFrom0, {0x2B, 14, 1, 1}}},
        {"regular refused: the basic objects stand, the status fails",
         {identification(1, 0x82, false, 0, {0, 1, 2}), {0xAB, 2}},
         kBasicLines,
         "device exception 2 (illegal data address)",
         {kBasicFrom0, kRegularFrom3}},
        {"a malformed answer is refused whole",
         {{0x2B, 14, 1, 0x81, 0, 0, 2, 0, 1, 'a', 1, 9, 'b'}},
         {},
         "answer did not match (object length)",
         {kBasicFrom0}},
        {"a malformed answer does not lead to function 17",
         {{0x2B, 14, 2, 0x81, 0, 0, 0}},
         {},
         "answer did not match (read device id code)",
         {kBasicFrom0}},
        {"an answer that goes back to objects already had",
         {identification(1, 0x81, true, 2, {0, 1}), identification(1, 0x81, false, 0, {0, 1, 2})},
         {"VendorName: a", "ProductCode: b"},
         "answer did not match (object id: before the one asked for)",
         {kBasicFrom0, {0x2B, 14, 1, 2}}},
        {"no answer", {}, {}, "timed out after 200 ms", {kBasicFrom0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> requests;
        auto transport = std::make_unique<Scripted>(c.answers);
        // Must come before the move below, after which `transport` is empty.
        transport->requests = &requests;
        modbus::Client client(std::move(transport));
        // The 200 is the timeout in milliseconds that the case "no answer" finds again in its
        // error text.
        const cli::Identification got = cli::identify(client, 200);
        EXPECT_EQ(got.lines, c.lines);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(requests, c.requests);
    }
}

// A device's text reaches a terminal with no control character in it.
TEST(Info, ControlCharactersAreEscaped) {
    // Bytes from 0x7F up are escaped one by one, so the UTF-8 pair c3 a4 appears as two escapes
    // and not as a letter. The backslash is doubled, which keeps a device's own `\x1b` in plain
    // characters apart from an escaped ESC.
    const Bytes text{'a', 0x1B, '[', '2', 'J', '\t', '\r', '\\', 0x7F, 0xC3, 0xA4};
    EXPECT_EQ(cli::escapedText(text.data(), text.size()), "a\\x1b[2J\\t\\r\\\\\\x7f\\xc3\\xa4");
    std::vector<Bytes> requests;
    // Written out by hand, as `identification` makes only one-letter texts: object 0 with length
    // 3, holding a, 07 and a line feed.
    auto transport = std::make_unique<Scripted>(
        std::vector<Bytes>{{0x2B, 14, 1, 0x81, 0, 0, 1, 0, 3, 'a', 0x07, '\n'}});
    transport->requests = &requests;
    modbus::Client client(std::move(transport));
    EXPECT_EQ(cli::identify(client, 200).lines,
              (std::vector<std::string>{"VendorName: a\\x07\\n"}));
}

}  // namespace
