#pragma once
// Creation of a component by class identifier.
//
// Registration: a directory holds one text file per class, named after the class identifier
// in registry form with the suffix ".server" ("{...}.server"); com/registration.h describes
// its keys. "InprocServer" names the server's shared library, relative to the file's own
// directory unless absolute; the library is always loaded by its absolute path.
//
// The directory is $ZORIX_COM_REGISTRY when that is set. Else it is found from the file this
// layer runs from: "zorix/com" beside the shared library libzorix.so, or "../lib/zorix/com"
// beside a program that has the layer built in. Both hold for the build tree and for an
// installed tree alike, wherever it was moved, and neither depends on the working directory.
// An empty $ZORIX_COM_REGISTRY names no directory: creation then fails.
#include <string>

#include "com/base/guid.h"
#include "com/base/hresult.h"
#include "com/base/ref.h"
#include "com/base/unknown.h"

namespace com {

enum ClassContext : unsigned {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
};

// The registration directory in force now; empty when there is none.
std::string registryDirectory();

// Creates an object of class `clsid` and asks it for `iid`. The in-process server is used
// when the context allows it and the entry names one; otherwise the entry's local server,
// when the context allows that (com/local_start.h): the object then lives in the server's
// process and what comes back is a proxy. Every failure comes back as a failure code with
// *object cleared: not in an apartment, not registered, server file missing or not loadable,
// no factory symbol, a local server that cannot be started or reached, factory or interface
// refused.
HResult createInstance(const Guid& clsid, IUnknown* outer, unsigned context, const Guid& iid,
                       void** object);

template <class T>
HResult createInstance(const Guid& clsid, unsigned context, Ref<T>& out) {
    return createInstance(clsid, nullptr, context, InterfaceId<T>::value, out.putVoid());
}

// Why the last failed creation on this thread failed, in words (file and reason), for
// diagnostics; empty after a success.
const std::string& lastCreateError();

// Writes "zorixcom: CALL failed: REASON" on standard error, as one line.
void reportFailure(const char* call, const std::string& reason) noexcept;

}  // namespace com
