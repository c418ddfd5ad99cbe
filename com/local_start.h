#pragma once
// The caller's side of creating an object in a local server: reach the server of this user
// for the class, or start it, and ask it for the object through proxies.
#include <string>

#include "com/base/hresult.h"
#include "com/registration.h"

namespace com {

// How long a starting server may take to say it is ready.
inline constexpr std::chrono::seconds kServerStartBound{10};

// Creates an object of `clsid` in the local server `entry` names and hands back a proxy for
// `iid`. On failure `why` says what went wrong: no runtime directory, a server that cannot be
// started (its own reason when it gave one), a peer of another user, a refused creation.
HResult createLocalInstance(const Registration& entry, const Guid& clsid, const Guid& iid,
                            void** object, std::string& why);

}  // namespace com
