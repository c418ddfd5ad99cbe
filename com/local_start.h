#pragma once
// The caller's side of creating an object in a local server: start a server of the caller's
// own for the creation, on a socket pair, and ask it for the object through proxies.
#include <chrono>
#include <string>

#include "com/base/hresult.h"
#include "com/registration.h"

namespace com {

// How long a starting server may take to say it is ready.
inline constexpr std::chrono::seconds kServerStartBound{10};

// Creates an object of `clsid` in a new local server that `entry` names and hands back a
// proxy for `iid`. The server is a child of this process; it ends when the last proxy on it
// is released, or with this process. On failure `why` says what went wrong: a server that
// cannot be started (its own reason when it gave one), a refused creation.
HResult createLocalInstance(const Registration& entry, const Guid& clsid, const Guid& iid,
                            void** object, std::string& why);

}  // namespace com
