#include "com/local_start.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "com/local/local_socket.h"
#include "com/local/proxy.h"
#include "posix/unique_fd.h"
#include "posix/wait.h"

extern char** environ;

namespace com {
namespace {

using wire::Clock;

// Holds the start lock of one server for a scope.
class StartLock {
public:
    StartLock(const std::string& path, std::string& why) {
        fd_.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd_) {
            why = path + ": " + strerror(errno);
            return;
        }
        // Another caller holds it only while it starts the server, which is bounded.
        const auto deadline = Clock::now() + kServerStartBound + std::chrono::seconds(2);
        while (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK || Clock::now() > deadline) {
                why = path + ": cannot be locked: another caller keeps it";
                fd_.reset();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool held() const { return static_cast<bool>(fd_); }

private:
    posix::UniqueFd fd_;
};

// Reads the server's one line from the ready pipe until `deadline`.
std::string readReadyLine(int fd, Clock::time_point deadline) {
    std::string line;
    for (;;) {
        const posix::Ready ready = posix::waitReady(fd, POLLIN, deadline);
        if (ready == posix::Ready::TimedOut) return line.empty() ? "(no answer)" : line;
        if (ready == posix::Ready::Failed) return line;
        char buf[256];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return line;
        line.append(buf, static_cast<size_t>(got));
        if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
        if (line.size() > 4096) return line;
    }
}

// Starts the server and waits for it to be ready; false with the reason.
bool startServer(const Registration& entry, const std::string& socket, std::string& why) {
    const std::string program = entry.localServer.string();
    if (access(program.c_str(), X_OK) != 0) {
        why = program + ": local server program not found or not executable";
        return false;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    posix::UniqueFd readEnd(pipeFds[0]);
    posix::UniqueFd writeEnd(pipeFds[1]);
    std::vector<std::string> args = {program, "--socket", socket, "--ready-fd", "3"};
    if (!entry.surrogateLibrary.empty()) {
        args.push_back("--library");
        args.push_back(entry.surrogateLibrary.string());
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 3);  // dup2 clears close-on-exec
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Only the server may hold the write end now, so that its end reads as the end of file.
    writeEnd.reset();
    if (rc != 0) {
        why = program + ": cannot be started: " + strerror(rc);
        return false;
    }
    std::string line = readReadyLine(readEnd.get(), Clock::now() + kServerStartBound);
    readEnd.reset();
    if (line != "ready") kill(pid, SIGKILL);  // still starting after the time limit, or failed
    // The first process ends as soon as the server has detached (or failed).
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (line == "ready") return true;
    why = program + ": the local server did not start: " +
          (line.empty() ? std::string("it ended without saying why") : line);
    return false;
}

// A connection to this user's server for the socket, started when none runs.
posix::UniqueFd reachServer(const Registration& entry, const std::string& socket,
                            std::string& why) {
    StartLock lock(startLockPath(socket), why);
    if (!lock.held()) return {};
    posix::UniqueFd fd(connectTo(socket));
    if (fd) return fd;
    if (errno != ENOENT && errno != ECONNREFUSED) {
        why = socket + ": " + strerror(errno);
        return {};
    }
    // A socket nobody listens on is left from a server that ended without removing it.
    unlink(socket.c_str());
    if (!startServer(entry, socket, why)) return {};
    fd.reset(connectTo(socket));
    if (!fd) why = socket + ": the started server cannot be reached: " + strerror(errno);
    return fd;
}

}  // namespace

HResult createLocalInstance(const Registration& entry, const Guid& clsid, const Guid& iid,
                            void** object, std::string& why) {
    const std::string socket = localServerSocket(clsid, why);
    if (socket.empty()) return CO_E_SERVER_EXEC_FAILURE;
    posix::UniqueFd fd = reachServer(entry, socket, why);
    if (!fd) return CO_E_SERVER_EXEC_FAILURE;
    uid_t uid = 0;
    pid_t pid = 0;
    if (!peerUser(fd.get(), uid) || uid != geteuid() || !peerProcess(fd.get(), pid)) {
        why = socket + ": the server there runs as another user";
        return E_ACCESSDENIED;
    }
    auto channel = std::make_shared<marshal::Channel>(std::move(fd), pid);

    // The class's factory, then the object from it, as an in-process creation goes.
    wire::Writer w;
    w.value(wire::Message::GetClassObject);
    w.value(clsid);
    w.value(IID_IClassFactory);
    std::vector<uint8_t> answer;
    if (channel->transact(w, answer, marshal::kLayerCallBound) != marshal::Channel::Outcome::Ok) {
        why = socket + ": the local server did not answer";
        return RPC_E_DISCONNECTED;
    }
    wire::Reader r(answer);
    HResult hr = r.value<HResult>();
    uint64_t id = r.value<uint64_t>();
    if (!r.atEnd() || succeeded(hr) != (id != 0)) {
        channel->breakOff();
        why = socket + ": the local server garbled its answer";
        return RPC_E_DISCONNECTED;
    }
    if (failed(hr)) {
        why = entry.localServer.string() + ": class factory refused";
        return hr;
    }
    const marshal::InterfaceInfo& factoryInfo = *marshal::findInterface(IID_IClassFactory);
    auto* factory = static_cast<IClassFactory*>(factoryInfo.makeProxy(channel, id, factoryInfo));
    if (!factory) {
        channel->releaseObject(id);
        return E_OUTOFMEMORY;
    }
    void* created = nullptr;
    hr = factory->CreateInstance(nullptr, iid, &created);
    factory->Release();
    if (failed(hr) || !created) {
        if (created) static_cast<IUnknown*>(created)->Release();
        why = entry.localServer.string() + ": object or interface refused (" + describe(hr) + ")";
        return failed(hr) ? hr : E_UNEXPECTED;
    }
    *object = created;
    return S_OK;
}

}  // namespace com
