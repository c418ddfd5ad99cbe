#include "modbus/tls_session.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>

namespace modbus {
namespace {

// The directory of the object (program or library) that holds this code.
std::string ownDirectory() {
    Dl_info info{};
    std::string path;
    if (::dladdr(reinterpret_cast<void*>(&loadTlsClient), &info) != 0 && info.dli_fname &&
        info.dli_fname[0] == '/')
        path = info.dli_fname;
    if (path.empty()) {
        char exe[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) path.assign(exe, static_cast<size_t>(n));
    }
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The module's entry, or null and why, looked for once: beside a library in lib/zorix, or
// in ../lib/zorix of a program.
TlsClientEntry* entry(std::string& why) {
    static std::once_flag once;
    static TlsClientEntry* found = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        const std::string dir = ownDirectory();
        for (const std::string& path :
             {dir + "/libzorixtls.so", dir + "/../lib/zorix/libzorixtls.so"}) {
            if (::access(path.c_str(), F_OK) != 0) continue;
            // Kept for the program's life: its sessions may outlive any one link.
            void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!module) {
                failure = ::dlerror();
                return;
            }
            found = reinterpret_cast<TlsClientEntry*>(::dlsym(module, kTlsClientEntry));
            if (!found) failure = path + " has no " + kTlsClientEntry;
            return;
        }
        failure = "libzorixtls.so is not in " + dir + " nor in " + dir + "/../lib/zorix";
    });
    if (!found) why = "TLS cannot be used: " + failure;
    return found;
}

}  // namespace

std::unique_ptr<TlsClient> loadTlsClient(const TlsPeer& peer, std::string& why) {
    TlsClientEntry* make = entry(why);
    return std::unique_ptr<TlsClient>(make ? make(peer, why) : nullptr);
}

}  // namespace modbus
