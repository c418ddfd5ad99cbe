// Writes reach the device whole and once: a text is never left torn between two requests, and
// a write that may have been applied is never sent again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/component/link_fixture.h"

namespace componenttest {
namespace {

constexpr int32_t G = ZO_INDEX_GROUP_MEMORY;
using Bytes = std::vector<uint8_t>;

// A text and its closing zero, as a caller writes them: of odd or even length.
Bytes textOf(const char* text) { return Bytes(text, text + std::strlen(text) + 1); }

std::string textOn(const FaultDevice& device) {
    const Bytes b = device.bytes(100, 40);
    return std::string(reinterpret_cast<const char*>(b.data()));
}

// Two bytes or more that fit one request go as one write, the register at a ragged edge
// read first; nothing goes by mask write.
TEST(Writes, AShortTextReplacesALongerOneInOneRequest) {
    FaultDevice device(FaultMode::Correct);
    RoutesFile routes(routeLine(device.port()));
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    ASSERT_EQ(c.rix->Write(G, 100, 13, textOf("START PUMP 1").data()), ZO_OK);
    for (int i = 0; i < 20; ++i) {
        const int before = device.requests();
        ASSERT_EQ(c.rix->Write(G, 100, 5, textOf("STOP").data()), ZO_OK);
        EXPECT_EQ(device.requests() - before, 2);
        EXPECT_EQ(textOn(device), "STOP");
        ASSERT_EQ(c.rix->Write(G, 100, 13, textOf("START PUMP 1").data()), ZO_OK);
    }
    EXPECT_EQ(device.requests(0x16), 0);
}

// The device stops between the requests of a write: what it holds is the old text, whole,
// not the new one's start over the old one's end.
TEST(Writes, ADeviceThatStopsInTheMiddleOfAWriteKeepsAWholeText) {
    FaultDevice device(FaultMode::Deaf, 2 + 2);  // from the second request of the second write
    RoutesFile routes(routeLine(device.port(), 300));
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    ASSERT_EQ(c.rix->Write(G, 100, 13, textOf("START PUMP 1").data()), ZO_OK);
    EXPECT_EQ(c.rix->Write(G, 100, 5, textOf("STOP").data()), ZO_E_TIMEOUT);
    EXPECT_EQ(textOn(device), "START PUMP 1");
}

TEST(Writes, AWriteThatMayHaveBeenAppliedIsNeverSentAgain) {
    FaultDevice device(FaultMode::AppliesThenHangsUp);
    RoutesFile routes(routeLine(device.port()));
    Connection c = connectTo();
    ASSERT_EQ(c.status, ZO_OK);
    const uint8_t on = 0xFF;
    const bool local = getenv("ZORIX_TEST_COM_FORM") != nullptr;
    if (!local) ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.rix->Write(G, 0, 1, &on), ZO_E_NOT_CONNECTED);
    if (!local) {
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("the write may have been applied"), std::string::npos) << err;
    }
    EXPECT_EQ(device.requests(0x16), 1);  // fired once
    EXPECT_EQ(device.bytes(0, 1), Bytes{0xFF});

    // A read is asked again on a new connection.
    device.setMode(FaultMode::Correct);
    Bytes out(2);
    int32_t cb = 0;
    EXPECT_EQ(c.rix->Read(G, 0, 2, &cb, out.data()), ZO_OK);
}

}  // namespace
}  // namespace componenttest
