// zorix-surrogate: hosts an in-process server library out of process, so that a fault inside
// it (a crash, an abort, a hang) ends or stops this process and never its caller's.
// Started by the component layer for a registration whose LocalServer is this program and
// whose SurrogateLibrary names the library (see com/local/local_server.h for the command line).
#include <dlfcn.h>

#include <string>

#include "com/local/local_server.h"
#include "link/ZoRixDll_marshal.h"

int main(int argc, char** argv) {
    com::LocalServerOptions options;
    std::string why;
    if (!com::parseLocalServerArguments(argc, argv, options, why))
        return com::refuseToServe(options, why);
    if (options.library.empty() || options.library[0] != '/')
        return com::refuseToServe(options,
                                  "--library must name the hosted library by an absolute path");

    // The interfaces this surrogate can carry: the layer's own and the link's.
    registerLinkInterfaces();

    void* library = dlopen(options.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // dlerror() names the file itself.
        const char* error = dlerror();
        return com::refuseToServe(options, error ? error : options.library + ": cannot be loaded");
    }
    auto getClassObject =
        reinterpret_cast<com::GetClassObjectFn>(dlsym(library, com::kGetClassObjectSymbol));
    if (!getClassObject)
        return com::refuseToServe(options, options.library + ": no " + com::kGetClassObjectSymbol);
    // The library stays loaded until the process ends: objects it made may live until then.
    return com::serveLocal(options, getClassObject);
}
