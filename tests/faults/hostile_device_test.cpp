// The real component against a device that answers with malformed frames: every call gives up
// with a negative status within the route's timeout, and no byte lands outside the caller's
// buffer, or in it when the call failed.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/ZoRixDll_TLB.h"
#include "tests/support/device_memory.h"
#include "tests/support/fault_device.h"
#include "tests/support/routes_file.h"

namespace faultstest {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::FaultDevice;
using testsupport::FaultMode;
using testsupport::pattern;
using testsupport::routeLine;
using testsupport::RoutesFile;

constexpr int32_t G = ZO_INDEX_GROUP_MEMORY;
constexpr int kTimeoutMs = 400;
// A hang or a timeout per byte would take far longer; the margin only absorbs a busy machine.
constexpr int kMarginMs = 800;

enum class Call { Read, Write, ReadWrite, WriteMasked, ReadState, ReadDeviceId };

// One call: the window's kinds of Read and Write, and each further operation that talks to the
// device. `faultFrom` 2 lets the first request of a split call succeed, so a failure part-way
// is covered too.
struct Operation {
    const char* name;
    Call call;
    int32_t offset;  // what it reads or writes (ReadWrite: what it reads)
    int32_t length;
    int faultFrom;
};
const Operation kOperations[] = {
    {"ReadBool", Call::Read, 0, 1, 1},                    // one read of register 0
    {"ReadLReal", Call::Read, 12, 8, 1},                  // four registers
    {"ReadStringSecondPart", Call::Read, 100, 257, 2},    // 125 registers, then 4
    {"WriteInt", Call::Write, 2, 2, 1},                   // write multiple
    {"WriteBool", Call::Write, 0, 1, 1},                  // mask write of the low byte
    {"WriteStringSecondPart", Call::Write, 100, 257, 2},  // 123 registers, 5, then a mask write
    {"ReadWrite", Call::ReadWrite, 12, 8, 1},             // function 23
    {"WriteMasked", Call::WriteMasked, 20, 2, 1},         // function 22, never a fallback
    {"ReadState", Call::ReadState, 0, 0, 1},              // function 17
    {"ReadDeviceId", Call::ReadDeviceId, 0, 16, 1},       // function 17, its bytes
};
// What ReadWrite writes besides what it reads; the masks WriteMasked sends (the low byte set).
constexpr int32_t kReadWriteWriteOffset = 200;
constexpr int32_t kReadWriteWriteLength = 4;
constexpr uint16_t kAndMask = 0xFF00, kOrMask = 0x00A5;

bool fillsBuffer(const Operation& op) {
    return op.call == Call::Read || op.call == Call::ReadWrite;
}

// The device bytes the call may change: [first, end).
std::pair<int32_t, int32_t> written(const Operation& op) {
    switch (op.call) {
    case Call::Write:
    case Call::WriteMasked: return {op.offset, op.offset + op.length};
    case Call::ReadWrite:
        return {kReadWriteWriteOffset, kReadWriteWriteOffset + kReadWriteWriteLength};
    default: return {0, 0};
    }
}

struct Case {
    FaultMode fault;
    Operation op;
    ZoStatus expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << faultName(c.fault) << "/" << c.op.name; }

// What each fault is for the caller: an answer that does not match its request, however it
// fails to (its frame, its length, its fields), a protocol error as soon as it is in; a closed
// connection (on the retry, too) a lost connection; an exception the device's, whatever its
// code.
ZoStatus expectedStatus(FaultMode fault) {
    switch (fault) {
    case FaultMode::Correct: return ZO_OK;
    case FaultMode::CloseMidFrame: return ZO_E_NOT_CONNECTED;
    case FaultMode::ExceptionZero: return zoDeviceException(0);
    default: return ZO_E_PROTOCOL;
    }
}

// A write with a half register at either end: the only ones that send a mask write.
bool halfRegister(const Operation& op) { return op.offset % 2 || op.length % 2; }

bool applies(FaultMode fault, const Operation& op) {
    switch (fault) {
    // Only the answer to function 3 is given a byte count beyond its data.
    case FaultMode::ByteCountBeyondFrame: return op.call == Call::Read;
    // Function 3 with more registers, function 16 with a larger count.
    case FaultMode::CountBeyondRequest:
        return op.call == Call::Read || (op.call == Call::Write && op.length > 1);
    // Only writes are confirmed by an echo; only a half register goes through the fallback,
    // which WriteMasked never takes.
    case FaultMode::EchoOtherAddress:
    case FaultMode::EchoOtherValue: return op.call == Call::Write || op.call == Call::WriteMasked;
    case FaultMode::FallbackEchoOtherValue: return op.call == Call::Write && halfRegister(op);
    default: return true;
    }
}

std::vector<Case> allCases() {
    const FaultMode faults[] = {FaultMode::Correct,
                                FaultMode::WrongTransaction,
                                FaultMode::WrongFunction,
                                FaultMode::ShortFrame,
                                FaultMode::ByteCountBeyondFrame,
                                FaultMode::CountBeyondRequest,
                                FaultMode::ExceptionForOtherFunction,
                                FaultMode::Garbage,
                                FaultMode::CloseMidFrame,
                                FaultMode::WrongUnit,
                                FaultMode::ProtocolIdOne,
                                FaultMode::LongMbapLength,
                                FaultMode::EchoOtherAddress,
                                FaultMode::EchoOtherValue,
                                FaultMode::FallbackEchoOtherValue,
                                FaultMode::ForgedAfterAnswer,
                                FaultMode::ExceptionZero};
    std::vector<Case> cases;
    for (FaultMode f : faults)
        for (const Operation& op : kOperations)
            if (applies(f, op)) cases.push_back({f, op, expectedStatus(f)});
    return cases;
}

// The caller's buffer between two guard areas.
class GuardedBuffer {
public:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kGuardByte = 0xA5, kFillByte = 0xEE;
    explicit GuardedBuffer(size_t n) : bytes_(n + 2 * kGuard, kGuardByte), n_(n) {
        std::memset(data(), kFillByte, n);
    }
    uint8_t* data() { return bytes_.data() + kGuard; }
    std::vector<uint8_t> inside() const {
        return {bytes_.begin() + kGuard, bytes_.begin() + static_cast<long>(kGuard + n_)};
    }
    bool guardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (bytes_[i] != kGuardByte || bytes_[kGuard + n_ + i] != kGuardByte) return false;
        return true;
    }
    bool untouched() const { return inside() == std::vector<uint8_t>(n_, kFillByte); }

private:
    std::vector<uint8_t> bytes_;
    size_t n_;
};

// A link through a fresh client for the test's route; empty when Connect failed.
IZoRixSyncPtr connectLink() {
    IZoClientPtr client = CoZoClient::Create();
    NemNetId id{{1, 2, 3, 4, 5, 6}};
    IZoRixSyncPtr rix;
    EXPECT_EQ(client->Connect(&id, 801, rix.put()), ZO_OK);
    return rix;
}

class HostileDeviceTest : public ::testing::TestWithParam<Case> {};

TEST_P(HostileDeviceTest, CallEndsWithinTheTimeoutAndTouchesNoMemoryItMustNot) {
    const Case& c = GetParam();
    FaultDevice device(c.fault, c.op.faultFrom);
    const std::vector<uint8_t> before = pattern(512, 0x31);
    device.setBytes(0, before);
    RoutesFile routes(routeLine(device.port(), kTimeoutMs));

    IZoRixSyncPtr rix = connectLink();
    ASSERT_TRUE(rix);

    GuardedBuffer buffer(static_cast<size_t>(c.op.length));
    const std::vector<uint8_t> data = pattern(static_cast<size_t>(c.op.length) + 4, 0xC7);
    int32_t cb = -12345;
    int32_t state = -12345;
    ZoStatus status = ZO_OK;
    const auto start = Clock::now();
    switch (c.op.call) {
    case Call::Read: status = rix->Read(G, c.op.offset, c.op.length, &cb, buffer.data()); break;
    case Call::Write: status = rix->Write(G, c.op.offset, c.op.length, data.data()); break;
    case Call::ReadWrite:
        status = rix->ReadWrite(G, c.op.offset, c.op.length, &cb, buffer.data(),
                                kReadWriteWriteOffset, kReadWriteWriteLength, data.data());
        break;
    case Call::WriteMasked: status = rix->WriteMasked(G, c.op.offset, kAndMask, kOrMask); break;
    case Call::ReadState: status = rix->ReadState(&state); break;
    case Call::ReadDeviceId: status = rix->ReadDeviceId(c.op.length, &cb, buffer.data()); break;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();

    EXPECT_EQ(status, c.expected);
    EXPECT_LT(ms, kTimeoutMs + kMarginMs);
    EXPECT_TRUE(buffer.guardsIntact()) << "bytes written outside the caller's buffer";
    const auto deviceBytes = device.bytes(0, 512);
    const auto [writtenFirst, writtenEnd] = written(c.op);
    if (c.fault == FaultMode::Correct) {
        EXPECT_GE(device.requests(), 1);
        // Exactly what the call writes changed on the device, neighbours included.
        std::vector<uint8_t> expected = before;
        if (c.op.call == Call::WriteMasked)
            expected[size_t(writtenFirst)] = kOrMask & 0xFF;
        else
            std::copy(data.begin(), data.begin() + (writtenEnd - writtenFirst),
                      expected.begin() + writtenFirst);
        EXPECT_EQ(deviceBytes, expected);
        if (fillsBuffer(c.op)) {
            EXPECT_EQ(cb, c.op.length);
            EXPECT_EQ(buffer.inside(),
                      std::vector<uint8_t>(before.begin() + c.op.offset,
                                           before.begin() + c.op.offset + c.op.length));
        }
        if (c.op.call == Call::ReadState) {
            EXPECT_EQ(state, ZO_STATE_RUNNING);
        }
        if (c.op.call == Call::ReadDeviceId) {
            // Server id 1, running; the rest of the buffer as it was.
            EXPECT_EQ(cb, 2);
            std::vector<uint8_t> expected(16, GuardedBuffer::kFillByte);
            expected[0] = 0x01;
            expected[1] = 0xFF;
            EXPECT_EQ(buffer.inside(), expected);
        }
        return;
    }
    EXPECT_LT(status, 0);
    EXPECT_TRUE(buffer.untouched()) << "a failed call changed the caller's buffer";
    EXPECT_EQ(cb, -12345) << "a failed call set the count";
    EXPECT_EQ(state, -12345) << "a failed call set the state";
    // A failed call never reaches device bytes outside what it writes.
    for (int i = 0; i < 512; ++i) {
        if (i < writtenFirst || i >= writtenEnd) {
            ASSERT_EQ(deviceBytes[size_t(i)], before[size_t(i)]) << "device byte " << i;
        }
    }
    // The link is not left waiting for a stale answer: a well-behaved device is served at once.
    device.setMode(FaultMode::Correct);
    GuardedBuffer again(8);
    EXPECT_EQ(rix->Read(G, 12, 8, &cb, again.data()), ZO_OK);
    EXPECT_EQ(again.inside(), device.bytes(12, 8));
}

// A forged answer that arrives after the real one, while no request is outstanding, is never
// taken for the answer to the next request: each read shows the device's memory.
TEST(ForgedAnswer, SentWhileNothingIsAskedIsNeverTakenForALaterAnswer) {
    FaultDevice device(FaultMode::ForgedLater, 1, std::chrono::milliseconds(20));
    const std::vector<uint8_t> memory = pattern(64, 0x52);
    device.setBytes(0, memory);
    RoutesFile routes(routeLine(device.port(), kTimeoutMs));
    IZoRixSyncPtr rix = connectLink();
    ASSERT_TRUE(rix);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        GuardedBuffer buffer(8);
        int32_t cb = 0;
        ASSERT_EQ(rix->Read(G, 12, 8, &cb, buffer.data()), ZO_OK);
        EXPECT_EQ(buffer.inside(), std::vector<uint8_t>(memory.begin() + 12, memory.begin() + 20));
        // The forgery is sent meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileDeviceTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(faultName(info.param.fault)) + "_" +
                                    info.param.op.name;
                         });

}  // namespace
}  // namespace faultstest
