// zorix-device: a Modbus TCP and RTU device simulator over a little-endian memory image, on
// its own or while a command runs.
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "device/command.h"
#include "device/core/device.h"
#include "device/core/memory_file.h"
#include "device/core/request_log.h"
#include "device/options.h"
#include "device/page/change_feed.h"
#include "device/page/device_access.h"
#include "device/page/page_server.h"
#include "device/serve/rtu_front.h"
#include "device/serve/server.h"
#include "device/watchers.h"
#include "posix/host_port.h"
#include "posix/listener.h"
#include "posix/process.h"
#include "posix/unique_fd.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kDefaultMaxConnections = 16384;
// Descriptors kept for everything but clients: the listener, the memory file, each worker's
// epoll set and wake-up, standard streams.
constexpr std::size_t kReservedDescriptors = 64;
// How long the log's last lines may hold up the end: a standard error nobody reads must not
// keep a stopped simulator alive.
constexpr std::chrono::milliseconds kLogFlushTime{500};

// Every client is a descriptor: take as many as the system allows, and return how many.
std::size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

unsigned processorsAvailable() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The connection limit that the descriptors can carry: past it, a new client would be
// accepted by the kernel and never read.
std::size_t connectionLimit(std::size_t asked, unsigned threads, std::size_t descriptors) {
    const std::size_t reserve = kReservedDescriptors + 2 * std::size_t{threads};
    const std::size_t possible = descriptors > reserve + 1 ? descriptors - reserve : 1;
    if (asked == 0) return std::min(kDefaultMaxConnections, possible);
    if (asked > possible)
        std::fprintf(stderr,
                     "zorix-device: --max-connections %zu is more than the descriptor limit "
                     "(%zu) carries; serving at most %zu\n",
                     asked, descriptors, possible);
    return std::min(asked, possible);
}

void announcePage(const device::PageServer* page, const device::Options& options, std::FILE* out) {
    if (!page) return;
    if (!posix::resolvesToLoopback(options.httpHost))
        std::fputs(device::exposedWarning("serving the page", page->url()).c_str(), stderr);
    std::fprintf(out, "zorix-device: page at %s\n", page->url().c_str());
}

void announce(const device::RtuFront& line, const device::Options& options, std::FILE* out) {
    std::fprintf(out, "zorix-device: serving Modbus RTU on %s (unit %d, %zu bytes%s%s)\n",
                 line.description().c_str(), options.unit, options.size,
                 options.memoryFile.empty() ? "" : ", memory file ", options.memoryFile.c_str());
}

void announceTls(const posix::Listener& listener, const device::TlsOptions& tls, std::FILE* out) {
    std::string writers = "any client may write";
    if (!tls.writeRoles.empty()) {
        writers = "writes by role";
        for (size_t i = 0; i < tls.writeRoles.size(); ++i)
            writers += (i ? ", " : " ") + tls.writeRoles[i];
    }
    std::fprintf(out,
                 "zorix-device: serving Modbus/TCP Security on %s (client certificates of %s; "
                 "%s)\n",
                 listener.address().c_str(), tls.credentials.authority.c_str(), writers.c_str());
}

// TCP on this thread, the line on one of its own with the stop signals blocked; either ending
// ends both. A line that goes away ends the simulator with its reason.
int serveBoth(device::Server& server, device::RtuFront& line, const sigset_t& waitMask) {
    const posix::UniqueFd stopLine(eventfd(0, EFD_CLOEXEC));
    if (!stopLine) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    std::string lineError;
    std::thread lineThread([&] {
        try {
            line.serve(nullptr, stopLine.get());
        } catch (const std::exception& e) {
            lineError = e.what();
            kill(getpid(), SIGTERM);  // ends the TCP side's wait
        }
    });
    server.serve(waitMask);
    uint64_t one = 1;
    (void)!write(stopLine.get(), &one, sizeof one);
    lineThread.join();
    if (!lineError.empty()) {
        std::fprintf(stderr, "zorix-device: %s\n", lineError.c_str());
        return kExitFailure;
    }
    return 0;
}

// Serves while the command runs, routed to the listener; the command's status. A serial line
// that goes away sends the command SIGTERM and ends the simulator with its reason.
int serveCommand(device::Server& server, device::RtuFront* line, const posix::Listener& listener,
                 const device::Options& options, const sigset_t& waitMask,
                 const device::InheritedSignals& inherited) {
    const device::RoutesFile routes(listener.address(), options.unit);
    device::Command command(options.command, routes.path(), inherited);
    int served = 0;
    if (line)
        served = serveBoth(server, *line, waitMask);
    else
        server.serve(waitMask);
    const int status = command.finish();
    return served != 0 ? served : status;
}

// Serves until a stop signal, or until the serial line goes away, or with a command until
// it ends; the exit status.
int serve(const device::Options& options, const sigset_t& waitMask, std::size_t descriptors,
          const device::InheritedSignals& inherited) {
    const bool withCommand = !options.command.empty();
    // A command's standard output is its own: the simulator's lines go to standard error.
    std::FILE* const out = withCommand ? stderr : stdout;
    std::unique_ptr<device::MemoryFile> file;
    if (!options.memoryFile.empty())
        file = std::make_unique<device::MemoryFile>(options.memoryFile, options.size);
    device::Device memory(options.unit, options.size / 2, std::move(file));
    // The line is taken before anything is announced: whoever reads the lines may use it.
    std::optional<device::RtuFront> line;
    if (options.rtuLine) line.emplace(memory, *options.rtuLine, options.unit);

    // The page reaches the memory directly, beside the Modbus clients.
    device::ChangeFeed changes;
    std::optional<device::MemoryAccess> pageMemory;
    std::unique_ptr<device::PageServer> page;
    if (options.http) {
        pageMemory.emplace(memory, changes);
        page = std::make_unique<device::PageServer>(*pageMemory, options.size, changes,
                                                    options.httpHost, options.httpPort);
    }
    device::Watchers watchers(options.log, page ? &changes : nullptr);
    const bool watched = page || options.log != device::LogLevel::Off;
    if (line && watched)
        line->setWatch(
            [&watchers, name = line->description()](const device::RequestSummary& summary) {
                watchers.lineRequest(name, summary);
            });

    if (line && !options.listenGiven && !options.tls && !withCommand) {
        announce(*line, options, out);
        announcePage(page.get(), options, out);
        std::fflush(out);
        line->serve(&waitMask);
        return 0;
    }
    posix::Listener listener(options.host, options.port);
    device::ServerOptions serverOptions;
    serverOptions.threads = options.threads ? options.threads : processorsAvailable();
    serverOptions.maxConnections =
        connectionLimit(options.maxConnections, serverOptions.threads, descriptors);
    if (watched) serverOptions.observer = &watchers;
    device::TlsService tls;
    modbus::tls::Context tlsContext;
    std::optional<posix::Listener> tlsListener;
    if (options.tls) {
        std::string why;
        tlsContext =
            modbus::tls::makeContext(modbus::tls::Side::Server, options.tls->credentials, why);
        if (!tlsContext) throw std::runtime_error("--tls: " + why);
        tls = {tlsContext.get(), options.tls->writeRoles, options.tls->credentials.authority};
        tlsListener.emplace(options.tls->host, options.tls->port);
        serverOptions.tlsListener = &*tlsListener;
        serverOptions.tls = &tls;
    }
    // Started before the announcement: whoever reads it may connect at once.
    device::Server server(memory, listener, serverOptions);
    // Judged by the address bound, so a name that resolves to both kinds is judged by the one
    // actually served.
    if (!listener.loopback())
        std::fputs(device::exposedWarning("listening", listener.address()).c_str(), stderr);
    std::fprintf(out, "zorix-device: listening on %s (unit %d, %zu bytes%s%s)\n",
                 listener.address().c_str(), options.unit, options.size,
                 options.memoryFile.empty() ? "" : ", memory file ", options.memoryFile.c_str());
    if (tlsListener) announceTls(*tlsListener, *options.tls, out);
    if (line) announce(*line, options, out);
    announcePage(page.get(), options, out);
    std::fflush(out);
    if (withCommand)
        return serveCommand(server, line ? &*line : nullptr, listener, options, waitMask,
                            inherited);
    if (!line) {
        server.serve(waitMask);
        return 0;
    }
    return serveBoth(server, *line, waitMask);
}

}  // namespace

int main(int argc, char** argv) {
    const device::InheritedSignals inherited = device::inheritedSignals();
    // A stream left closed would lend its number to the memory file, and the announcement
    // would be written into the memory.
    if (!posix::keepStandardStreamsOpen()) return kExitFailure;
    device::Options options;
    try {
        options = device::parseOptions(argc, argv);
    } catch (const device::UsageError& e) {
        std::fprintf(stderr, "zorix-device: %s\nTry 'zorix-device --help'.\n", e.what());
        return kExitUsage;
    }
    if (!options.help.empty()) {
        std::fputs(options.help.c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(device::versionText().c_str(), stdout);
        return 0;
    }

    sigset_t waitMask = posix::installStopSignals();
    if (!options.command.empty()) waitMask = device::forwardStopSignals(waitMask);
    const std::size_t descriptors = raiseDescriptorLimit();
    try {
        const int status = serve(options, waitMask, descriptors, inherited);
        device::flushLog(kLogFlushTime);
        return status;
    } catch (const device::CommandError& e) {
        device::flushLog(kLogFlushTime);
        std::fprintf(stderr, "zorix-device: %s\n", e.what());
        return e.status();
    } catch (const std::exception& e) {
        device::flushLog(kLogFlushTime);
        std::fprintf(stderr, "zorix-device: %s\n", e.what());
        return kExitFailure;
    }
}
