// The stub's side of a call: a request whose buffer is not exactly as long as its length
// parameter says never reaches the method, which would run off the buffer's end.
#include <gtest/gtest.h>

#include <vector>

#include "com/local/call_codec.h"

namespace {

using com::marshal::CallFrame;

struct IBuffers : com::IUnknown {
    virtual int32_t Put(int32_t length, const void* data) = 0;
    virtual int32_t Get(int32_t length, void* into) = 0;

protected:
    ~IBuffers() = default;
};

}  // namespace

template <>
struct com::marshal::Methods<IBuffers> {
    static constexpr auto list = std::tuple{&IBuffers::Put, &IBuffers::Get};
};

namespace {

constexpr auto& kMethods = com::marshal::kMethodTable<IBuffers>;

// A request for method `index` as a caller could forge it: the length parameter, then the
// buffer with the length it says it carries, and the bytes of an in buffer.
std::vector<uint8_t> request(size_t index, int64_t lengthParameter, uint32_t bufferLength) {
    com::wire::Writer w;
    w.value(lengthParameter);
    w.value<uint8_t>(1);
    w.value(bufferLength);
    if (index == 0) w.bytes(std::vector<uint8_t>(bufferLength, 0x5A).data(), bufferLength);
    std::vector<uint8_t>& frame = w.frame();
    return {frame.begin() + 4, frame.end()};
}

struct LengthCase {
    const char* name;
    size_t method;  // 0: an in buffer, 1: an out buffer
    int64_t lengthParameter;
    uint32_t bufferLength;
    bool accepted;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class StubBufferLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(StubBufferLength, OnlyABufferOfTheSaidLengthIsDecoded) {
    const LengthCase& c = GetParam();
    const std::vector<uint8_t> body = request(c.method, c.lengthParameter, c.bufferLength);
    com::wire::Reader in(body);
    CallFrame frame;
    EXPECT_EQ(com::marshal::decodeArguments(kMethods[c.method], in, frame), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(frame.buffers[1].size(), c.bufferLength);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, StubBufferLength,
                         ::testing::Values(LengthCase{"InExact", 0, 8, 8, true},
                                           LengthCase{"InShorterThanSaid", 0, 64, 8, false},
                                           LengthCase{"InLongerThanSaid", 0, 8, 64, false},
                                           LengthCase{"OutExact", 1, 16, 16, true},
                                           LengthCase{"OutShorterThanSaid", 1, 4096, 4, false},
                                           LengthCase{"OutWithANegativeLength", 1, -1, 0, true},
                                           LengthCase{"OutEmptyButSaidLong", 1, 100, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
