#pragma once
// `zorix info`: who the device says it is. Read device identification (function 43/14),
// basic and, where the device's conformity level offers them, the regular objects; where the
// device has no function 43 (exception 1 or 2 to the first request), its report server id
// (function 17). Every answer passes the client's checks, and the objects of a stream of
// several answers must go on where the answer before left off.
#include <string>
#include <vector>

#include "modbus/client.h"

namespace cli {

struct Identification {
    std::vector<std::string> lines;  // "VendorName: zorix", or function 17's report
    std::string error;               // why it stopped, in the link's words; "" when it did not
};

// Asks `client`, each request within `timeoutMs`.
Identification identify(modbus::Client& client, int timeoutMs);

// Text as a device sent it, printable ASCII as it is; \n, \t, \r, \\ and \xNN for the rest.
std::string escapedText(const uint8_t* bytes, size_t count);

}  // namespace cli
