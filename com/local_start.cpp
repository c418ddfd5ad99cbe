#include "com/local_start.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "com/local/proxy.h"
#include "posix/unique_fd.h"

extern char** environ;

namespace com {
namespace {

using wire::Clock;

// Starts the server on a socket pair and waits for it to be ready: the channel to it, or
// null with the reason.
std::shared_ptr<marshal::Channel> startServer(const Registration& entry, std::string& why) {
    const std::string program = entry.localServer.string();
    if (access(program.c_str(), X_OK) != 0) {
        why = program + ": local server program not found or not executable";
        return nullptr;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        why = std::string("socketpair: ") + strerror(errno);
        return nullptr;
    }
    posix::UniqueFd ours(pair[0]);
    posix::UniqueFd theirs(pair[1]);
    std::vector<std::string> args = {program, "--channel-fd", "3"};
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
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);  // dup2 clears close-on-exec
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Only the server holds its end now, so that its end reads as the end of file.
    theirs.reset();
    if (rc != 0) {
        why = program + ": cannot be started: " + strerror(rc);
        return nullptr;
    }
    // From here on the channel owns the child: it is stopped and reaped however this ends.
    auto channel = std::make_shared<marshal::Channel>(std::move(ours), pid);
    if (!channel->greeted(kServerStartBound, why)) {
        why = program + ": the local server did not start: " + why;
        return nullptr;
    }
    return channel;
}

}  // namespace

HResult createLocalInstance(const Registration& entry, const Guid& clsid, const Guid& iid,
                            void** object, std::string& why) {
    std::shared_ptr<marshal::Channel> channel = startServer(entry, why);
    if (!channel) return CO_E_SERVER_EXEC_FAILURE;
    const std::string program = entry.localServer.string();

    // The class's factory, then the object from it, as an in-process creation goes.
    wire::Writer w;
    w.value(wire::Message::GetClassObject);
    w.value(clsid);
    w.value(IID_IClassFactory);
    std::vector<uint8_t> answer;
    if (channel->transact(w, answer, marshal::kLayerCallBound) != marshal::Channel::Outcome::Ok) {
        why = program + ": " + channel->reason();
        return RPC_E_DISCONNECTED;
    }
    wire::Reader r(answer);
    HResult hr = r.value<HResult>();
    uint64_t id = r.value<uint64_t>();
    if (!r.atEnd() || succeeded(hr) != (id != 0)) {
        channel->breakOff("it garbled an answer");
        why = program + ": the local server garbled its answer";
        return RPC_E_DISCONNECTED;
    }
    if (failed(hr)) {
        why = program + ": class factory refused";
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
        why = program + ": object or interface refused (" + describe(hr) + ")";
        return failed(hr) ? hr : E_UNEXPECTED;
    }
    *object = created;
    return S_OK;
}

}  // namespace com
