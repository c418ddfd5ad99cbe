// Reads the DINT value of the device that the routes file names for port 801 and, given a
// number, writes it there first:
//   read_write           prints DINT=<value>
//   read_write -100000   writes -100000, reads it back and prints DINT=-100000
// A failure prints the call and its status on standard error and exits with 1; bad
// arguments exit with 2.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "com/apartment.h"
#include "com/base/error.h"
#include "link/ZoRixDll_TLB.h"

namespace {

// The DINT slot: four bytes at offset 4 of the device's memory, least significant first.
constexpr int32_t kOffset = 4;
constexpr int32_t kLength = 4;

// Reports a failed link call; true when the call succeeded.
bool ok(const char* call, ZoStatus status) {
    if (status >= 0) return true;
    if (zoIsDeviceException(status))
        std::fprintf(stderr, "read_write: %s failed: device exception %d\n", call,
                     zoExceptionCode(status));
    else
        std::fprintf(stderr, "read_write: %s failed with status %d\n", call, status);
    return false;
}

bool parseDint(const char* text, int32_t& value) {
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX)
        return false;
    value = static_cast<int32_t>(parsed);
    return true;
}

int readWrite(IZoRixSync& rix, const int32_t* newValue) {
    unsigned char bytes[kLength] = {};
    if (newValue) {
        const auto bits = static_cast<uint32_t>(*newValue);
        for (int i = 0; i < kLength; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
        if (!ok("Write", rix.Write(ZO_INDEX_GROUP_MEMORY, kOffset, kLength, bytes))) return 1;
    }
    int32_t cbRead = 0;
    if (!ok("Read", rix.Read(ZO_INDEX_GROUP_MEMORY, kOffset, kLength, &cbRead, bytes))) return 1;
    if (cbRead != kLength) {
        std::fprintf(stderr, "read_write: Read returned %d bytes, not %d\n", cbRead, kLength);
        return 1;
    }
    uint32_t bits = 0;
    for (int i = kLength - 1; i >= 0; --i) bits = bits << 8 | bytes[i];
    std::printf("DINT=%d\n", static_cast<int32_t>(bits));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int32_t newValue = 0;
    if (argc > 2 || (argc == 2 && !parseDint(argv[1], newValue))) {
        std::fprintf(stderr, "usage: read_write [NEW_DINT_VALUE]\n");
        return 2;
    }
    // A thread joins an apartment before it creates the link, and leaves it after its last
    // reference is gone: `apartment` outlives `client` and `rix`.
    com::ApartmentScope apartment;
    IZoClientPtr client;
    try {
        client = CoZoClient::Create();
    } catch (const com::Error& e) {  // the reason is on standard error already
        std::fprintf(stderr, "read_write: %s\n", e.what());
        return 1;
    }
    // The routes file says which device network address 0.0.0.0.0.0, port 801 stands for.
    NemNetId netId{};
    IZoRixSyncPtr rix;
    if (!ok("Connect", client->Connect(&netId, 801, rix.put()))) return 1;
    return readWrite(*rix, argc == 2 ? &newValue : nullptr);
}
