#pragma once
// Modbus/TCP Security: the MBAP frames of Modbus TCP inside TLS 1.2 or later, on port 802,
// with a certificate on both sides. The client's certificate may carry a role (a UTF8String
// in the extension kRoleOid) that the server maps to what the client may do. Both sides
// refuse renegotiation; neither falls back to plain TCP.
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

#include "modbus/tls_session.h"

namespace modbus::tls {

struct ContextFree {
    void operator()(SSL_CTX* c) const noexcept { ::SSL_CTX_free(c); }
};
struct SessionFree {
    void operator()(SSL* s) const noexcept { ::SSL_free(s); }
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;
using Session = std::unique_ptr<SSL, SessionFree>;

enum class Side { Client, Server };

// A context for `side` that presents `credentials` and requires a certificate of the peer
// that `credentials.authority` signed. Empty, and `why` says what to do, when a file cannot
// be read, the key is readable by others or does not fit the certificate. Never names what
// the key holds.
Context makeContext(Side side, const Credentials& credentials, std::string& why);

// The role the certificate names, or none.
std::optional<std::string> role(X509* certificate);

// The certificate's subject, one line ("CN=plc-hall-2").
std::string subject(X509* certificate);

// Why the handshake of `session` failed, in words that say what to do; `peer` names the
// other side ("the device", "the client") and `authority` the file that should have signed
// its certificate (empty: the system's store). Empties the thread's error queue.
std::string handshakeFailure(SSL* session, const std::string& peer, const std::string& authority);

// The client's context for `peer` (makeContext's), whose sessions check the device's
// certificate against its authority and the name asked for.
std::unique_ptr<TlsClient> makeClient(const TlsPeer& peer, std::string& why);

// A socket BIO on `fd`, which it does not close, whose writes never raise SIGPIPE: a
// connection the device reset must not end the program the link runs in. Null without memory.
BIO* socketBio(int fd);

// The first reason in the thread's error queue ("unexpected eof while reading"), or empty;
// the queue is emptied.
std::string errorText();

}  // namespace modbus::tls
