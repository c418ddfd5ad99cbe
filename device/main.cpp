// zorix-device: a Modbus TCP device simulator over a little-endian memory image.
#include <sys/resource.h>

#include <cstdio>
#include <memory>

#include "event_loop.h"
#include "listener.h"
#include "memory_file.h"
#include "options.h"
#include "server.h"
#include "show.h"
#include "stop_signals.h"

namespace {

constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

// Every client is a descriptor: take as many as the system allows.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    device::Options options;
    try {
        options = device::parseOptions(argc, argv);
    } catch (const device::UsageError& e) {
        std::fprintf(stderr, "zorix-device: %s\nTry 'zorix-device --help'.\n", e.what());
        return exitUsage;
    }
    if (options.help) {
        std::fputs(device::usageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(device::versionText().c_str(), stdout);
        return 0;
    }
    if (options.show) return device::runShow(options.showOptions, stdout, stderr);

    sigset_t waitMask = device::installStopSignals();
    raiseDescriptorLimit();
    try {
        std::unique_ptr<device::MemoryFile> file;
        if (!options.memoryFile.empty())
            file = std::make_unique<device::MemoryFile>(options.memoryFile, options.size);
        device::Server server(options.unit, options.size / 2, std::move(file));
        device::Listener listener(options.host, options.port);
        if (!device::isLoopbackHost(options.host))
            std::fputs(device::exposedWarning("listening", listener.address()).c_str(), stderr);

        std::printf("zorix-device: listening on %s (unit %d, %zu bytes%s%s)\n",
                    listener.address().c_str(), options.unit, options.size,
                    options.memoryFile.empty() ? "" : ", memory file ",
                    options.memoryFile.c_str());
        std::fflush(stdout);
        device::serve(listener, server, waitMask);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorix-device: %s\n", e.what());
        return exitFailure;
    }
    return 0;
}
