// libzorixtls.so: the TLS library behind one entry, loaded at the first TLS route
// (tls_session.h).
#include "modbus/tls.h"

extern "C" __attribute__((visibility("default"))) modbus::TlsClient* zorix_tls_client(
    const modbus::TlsPeer& peer, std::string& why) {
    try {
        return modbus::tls::makeClient(peer, why).release();
    } catch (const std::exception&) {
        why = "no memory for TLS";
        return nullptr;
    }
}
