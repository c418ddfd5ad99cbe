#pragma once
// What the TCP transport needs of TLS, without the TLS library: how a connection is secured,
// and a session over a connected socket. The sessions come from libzorixtls.so, which holds
// the TLS library and is loaded at the first TLS route, so that a program that reaches no
// device over TLS never loads it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "modbus/transport.h"

namespace modbus {
namespace tls {

inline constexpr int kPort = 802;  // Modbus/TCP Security
// The extension of a client's certificate that names its role, a UTF8String.
inline constexpr const char* kRoleOid = "1.3.6.1.4.1.50316.802.1";

// What one side presents and whom it trusts.
struct Credentials {
    std::string certificate;  // PEM, the chain after the side's own certificate
    std::string key;          // PEM, readable by its owner only
    std::string authority;    // PEM: who signs the peer's certificate; empty: the system's store

    friend bool operator==(const Credentials&, const Credentials&) = default;
};

}  // namespace tls

// How a connection to a Modbus/TCP Security device is secured.
struct TlsPeer {
    tls::Credentials credentials;
    std::string serverName;  // the name the device's certificate must hold; empty: the host

    friend bool operator==(const TlsPeer&, const TlsPeer&) = default;
};

// The client's side of one TLS session over a connected socket, which it does not close.
// Each call is bounded by its deadline, every receive and send of the socket within it too.
// A failure's detail lives as long as the session.
class TlsSession {
public:
    virtual ~TlsSession() = default;
    // The handshake: nothing else is sent before it succeeds.
    virtual Outcome handshake(Deadline deadline) = 0;
    virtual Outcome send(const uint8_t* bytes, size_t size, Deadline deadline) = 0;
    // Some bytes of the stream into `into`, `got` of them.
    virtual Outcome receive(uint8_t* into, size_t room, Deadline deadline, size_t& got) = 0;
    // Whether bytes of a record already read wait to be taken.
    virtual bool pending() const = 0;
    // Takes a record that came while nothing was asked: data (got > 0), or a record of TLS
    // itself (got == 0, the stream still good).
    virtual Outcome takeUnasked(uint8_t* into, size_t room, Deadline deadline, size_t& got) = 0;
};

// The client's TLS context: its certificate, its key and whom it trusts.
class TlsClient {
public:
    virtual ~TlsClient() = default;
    // A session over `fd` with a device whose certificate must hold `name`; null and `why`
    // without memory.
    virtual std::unique_ptr<TlsSession> session(int fd, const std::string& name,
                                                std::string& why) = 0;
};

// The context for `peer`, from libzorixtls.so beside the code that calls it; null, and `why`
// says what to do, when the module cannot be loaded, a file cannot be read, the key is
// readable by others or does not fit the certificate.
std::unique_ptr<TlsClient> loadTlsClient(const TlsPeer& peer, std::string& why);

// The module's one entry, a function of C linkage by this name: what loadTlsClient returns,
// made there.
using TlsClientEntry = TlsClient*(const TlsPeer& peer, std::string& why);
inline constexpr const char* kTlsClientEntry = "zorix_tls_client";

}  // namespace modbus
