#include "com/create.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "com/apartment.h"
#include "com/local_start.h"
#include "com/registration.h"
#include "posix/stderr_line.h"

namespace com {
namespace fs = std::filesystem;

namespace {

thread_local std::string lastError;

HResult fail(HResult hr, std::string why) {
    lastError = std::move(why);
    return hr;
}

// The registration directory of the file that holds this code: "zorix/com" beside a shared
// library (lib/libzorix.so finds lib/zorix/com), "../lib/zorix/com" beside a program that
// has the code built in. Empty when neither is known, or when the loader named the library
// by a relative path, which would make the lookup depend on the working directory.
fs::path defaultRegistryDirectory() {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&defaultRegistryDirectory), &info,
                reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) &&
        map && map->l_name && map->l_name[0] != '\0') {
        const fs::path library(map->l_name);
        if (!library.is_absolute()) return {};
        return (library.parent_path() / "zorix" / "com").lexically_normal();
    }
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return (exe.parent_path() / ".." / "lib" / "zorix" / "com").lexically_normal();
}

// Servers stay loaded for the life of the process: objects and factories they made may still
// be referenced from anywhere, so unloading could leave code pointers dangling.
void* loadServer(const fs::path& file, std::string& error) {
    static std::mutex mutex;
    static std::map<std::string, void*> loaded;
    std::lock_guard lock(mutex);
    auto it = loaded.find(file.string());
    if (it != loaded.end()) return it->second;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        error = why ? why : "cannot be loaded";
        return nullptr;
    }
    loaded.emplace(file.string(), handle);
    return handle;
}

}  // namespace

std::string registryDirectory() {
    if (const char* dir = std::getenv("ZORIX_COM_REGISTRY")) return dir;
    return defaultRegistryDirectory().string();
}

const std::string& lastCreateError() { return lastError; }

void reportFailure(const char* call, const std::string& reason) noexcept {
    try {
        posix::writeStderr(std::string("zorixcom: ") + call + " failed: " + reason + "\n");
    } catch (...) {
        // Out of memory for the text: the failure code is what counts.
    }
}

HResult createInstance(const Guid& clsid, IUnknown* outer, unsigned context, const Guid& iid,
                       void** object) {
    if (!object) return fail(E_POINTER, "no place for the object");
    *object = nullptr;
    if (!inApartment()) return fail(CO_E_NOTINITIALIZED, "the thread has not joined an apartment");
    if (outer) return fail(CLASS_E_NOAGGREGATION, "aggregation is not supported");
    if (!(context & CLSCTX_SERVER))
        return fail(REGDB_E_CLASSNOTREG, "no server kind asked for (in-process or local)");

    // An empty directory name would make the lookup relative to the working directory, and
    // load whatever server a registration there names.
    const std::string directory = registryDirectory();
    if (directory.empty())
        return fail(REGDB_E_CLASSNOTREG,
                    "no registration directory (ZORIX_COM_REGISTRY is "
                    "empty, or the place of the program or its library is unknown)");
    Registration entry;
    std::string why;
    if (HResult hr = readRegistration(directory, clsid, entry, why); failed(hr))
        return fail(hr, why);
    const bool inproc = (context & CLSCTX_INPROC_SERVER) && !entry.inprocServer.empty();
    if (!inproc) {
        if (!(context & CLSCTX_LOCAL_SERVER))
            return fail(REGDB_E_CLASSNOTREG, entry.file.string() + ": no InprocServer entry");
        if (entry.localServer.empty())
            return fail(REGDB_E_CLASSNOTREG,
                        entry.file.string() + (context & CLSCTX_INPROC_SERVER
                                                   ? ": neither InprocServer nor LocalServer entry"
                                                   : ": no LocalServer entry"));
        HResult hr = createLocalInstance(entry, clsid, iid, object, why);
        if (failed(hr)) return fail(hr, why);
        lastError.clear();
        return S_OK;
    }

    // Absolute, so that dlopen loads the very file checked here and never searches the
    // library path for a bare name.
    const fs::path& file = entry.inprocServer;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return fail(CO_E_DLLNOTFOUND, file.string() + ": server file not found");

    std::string error;
    void* handle = loadServer(file, error);
    if (!handle) return fail(CO_E_DLLNOTFOUND, file.string() + ": " + error);
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(handle, kGetClassObjectSymbol));
    if (!getClassObject)
        return fail(CO_E_ERRORINDLL, file.string() + ": no " + kGetClassObjectSymbol);

    Ref<IClassFactory> factory;
    HResult hr = getClassObject(clsid, IID_IClassFactory, factory.putVoid());
    if (failed(hr) || !factory) {
        factory.detach();  // a failing server must not have handed anything back
        return fail(failed(hr) ? hr : E_UNEXPECTED, file.string() + ": class factory refused");
    }
    void* created = nullptr;
    hr = factory->CreateInstance(nullptr, iid, &created);
    if (failed(hr) || !created)
        return fail(failed(hr) ? hr : E_UNEXPECTED,
                    file.string() + ": object or interface refused");
    *object = created;
    lastError.clear();
    return S_OK;
}

}  // namespace com
