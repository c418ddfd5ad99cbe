// Stands in for Project1 inside an installed tree: creates the link component by class
// identifier through whatever registration the component layer finds, and tells which
// library file the component was really loaded from, so the test can tell an installed
// component from one that leaked in from the build tree.
//
//   install_probe EXPECTED_LIBRARY [--exchange]
//
// EXPECTED_LIBRARY "none": the component must not be loaded here (it runs in a local server).
// --exchange also connects (netId 0.0.0.0.0.0, port 801, through the routes in force) and
// writes the DINT slot (offset 4) with 0x11223344, then reads it back.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "com/apartment.h"
#include "com/base/error.h"
#include "com/create.h"
#include "link/ZoRixDll_TLB.h"

namespace fs = std::filesystem;

namespace {

// The file the running process mapped libzorixlink.so from, or empty.
std::string loadedComponentPath() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        if (fs::path(path).filename() == "libzorixlink.so") return path;
    }
    return {};
}

int exchange(IZoClient& client) {
    NemNetId netId{};
    IZoRixSyncPtr rix;
    if (ZoStatus s = client.Connect(&netId, 801, rix.put()); s < 0) {
        std::fprintf(stderr, "probe: Connect failed with status %d\n", s);
        return 1;
    }
    const unsigned char sent[4] = {0x44, 0x33, 0x22, 0x11};
    if (ZoStatus s = rix->Write(ZO_INDEX_GROUP_MEMORY, 4, 4, sent); s < 0) {
        std::fprintf(stderr, "probe: Write failed with status %d\n", s);
        return 1;
    }
    unsigned char back[4] = {};
    int32_t cbRead = -1;
    if (ZoStatus s = rix->Read(ZO_INDEX_GROUP_MEMORY, 4, 4, &cbRead, back); s < 0) {
        std::fprintf(stderr, "probe: Read failed with status %d\n", s);
        return 1;
    }
    if (cbRead != 4 || std::memcmp(sent, back, 4) != 0) {
        std::fprintf(stderr, "probe: read back %d bytes %02x %02x %02x %02x\n", cbRead, back[0],
                     back[1], back[2], back[3]);
        return 1;
    }
    std::printf("probe: exchanged DINT 0x11223344 at offset 4\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--exchange") != 0)) {
        std::fprintf(stderr, "usage: install_probe EXPECTED_LIBRARY [--exchange]\n");
        return 2;
    }
    com::ApartmentScope apartment;
    std::printf("probe: registry %s\n", com::registryDirectory().c_str());
    IZoClientPtr client;
    try {
        client = CoZoClient::Create();
    } catch (const com::Error& e) {
        std::fprintf(stderr, "probe: CoZoClient.Create() failed: %s (%s)\n", e.what(),
                     com::lastCreateError().c_str());
        return 1;
    }
    const std::string loaded = loadedComponentPath();
    if (std::strcmp(argv[1], "none") == 0) {
        // A local server's component lives in the server's process, never in this one.
        if (!loaded.empty()) {
            std::fprintf(stderr, "probe: expected no component in this process, found %s\n",
                         loaded.c_str());
            return 1;
        }
        std::printf("probe: component in a local server\n");
    } else {
        std::error_code ec;
        const fs::path expected = fs::canonical(argv[1], ec);
        std::printf("probe: component loaded from %s\n", loaded.c_str());
        if (ec || loaded.empty() || fs::canonical(loaded, ec) != expected) {
            std::fprintf(stderr, "probe: expected the component from %s\n", argv[1]);
            return 1;
        }
    }
    int rc = 0;
    if (argc == 3) rc = exchange(*client);
    client.reset();
    return rc;
}
