#include "modbus/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "posix/wait.h"

namespace modbus::tls {
namespace {

struct ObjectFree {
    void operator()(ASN1_OBJECT* o) const noexcept { ::ASN1_OBJECT_free(o); }
};
struct Utf8Free {
    void operator()(ASN1_UTF8STRING* s) const noexcept { ::ASN1_UTF8STRING_free(s); }
};
struct BioFree {
    void operator()(BIO* b) const noexcept { ::BIO_free(b); }
};

// The peer's certificate that the handshake on this thread refused, with its issuer: a
// server keeps no certificate of a client it refused.
thread_local std::string refusedSubject;

int noteRefused(int ok, X509_STORE_CTX* store) {
    X509* leaf = ::X509_STORE_CTX_get0_cert(store);
    if (!ok && refusedSubject.empty() && leaf) {
        const std::unique_ptr<BIO, BioFree> out(::BIO_new(::BIO_s_mem()));
        if (out) ::X509_NAME_print_ex(out.get(), ::X509_get_issuer_name(leaf), 0, XN_FLAG_RFC2253);
        char* text = nullptr;
        const long length = out ? ::BIO_get_mem_data(out.get(), &text) : 0;
        refusedSubject = subject(leaf) + ", issued by " +
                         (length > 0 ? std::string(text, static_cast<size_t>(length)) : "?");
    }
    return ok;
}

// A key protected by a passphrase is refused rather than asked for on the terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

// Why the key file is not fit to use, or empty. Its contents are never read here.
std::string keyFileProblem(const std::string& key) {
    struct stat st {};
    if (::stat(key.c_str(), &st) != 0)
        return "cannot read the key " + key + " (" + std::strerror(errno) + ")";
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "the key " + key + " is open to others (mode " + mode + "): make it readable by its " +
           "owner only (chmod 600 " + key + ")";
}

// Whether an error is an alert the peer sent about our certificate.
bool refusedOurCertificate(int reason) {
    switch (reason) {
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED: return true;
    default: return false;
    }
}

bool notTls(int reason) {
    return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
           reason == SSL_R_RECORD_LENGTH_MISMATCH || reason == SSL_R_HTTP_REQUEST ||
           reason == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

std::string errorText() {
    const unsigned long e = ::ERR_get_error();
    ::ERR_clear_error();
    if (e == 0) return {};
    const char* reason = ::ERR_reason_error_string(e);
    return reason ? reason : "error " + std::to_string(e);
}

Context makeContext(Side side, const Credentials& c, std::string& why) {
    why = keyFileProblem(c.key);
    if (!why.empty()) return {};
    ::ERR_clear_error();
    Context context(
        ::SSL_CTX_new(side == Side::Client ? ::TLS_client_method() : ::TLS_server_method()));
    SSL_CTX* ctx = context.get();
    if (!ctx) {
        why = "cannot set up TLS (" + errorText() + ")";
        return {};
    }
    ::SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    ::SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // A record of the TLS layer itself (a session ticket) ends a read without data, so that a
    // read never waits for more than the peer sent.
    ::SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    // A write resumed after the socket was full may come from a buffer that moved.
    ::SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A record comes in one receive, not its header first.
    ::SSL_CTX_set_read_ahead(ctx, 1);
    ::SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
    if (::SSL_CTX_use_certificate_chain_file(ctx, c.certificate.c_str()) != 1) {
        why = "cannot use the certificate " + c.certificate + " (" + errorText() + ")";
        return {};
    }
    const bool keyTaken = ::SSL_CTX_use_PrivateKey_file(ctx, c.key.c_str(), SSL_FILETYPE_PEM) == 1;
    if (!keyTaken && ERR_GET_REASON(::ERR_peek_error()) != X509_R_KEY_VALUES_MISMATCH) {
        why = "cannot use the key " + c.key + " (" + errorText() +
              "): a PEM key without a passphrase";
        return {};
    }
    if (!keyTaken || ::SSL_CTX_check_private_key(ctx) != 1) {
        ::ERR_clear_error();
        why = "the key " + c.key + " does not fit the certificate " + c.certificate +
              ": give the key the certificate was made for";
        return {};
    }
    const int trusted = c.authority.empty()
                            ? ::SSL_CTX_set_default_verify_paths(ctx)
                            : ::SSL_CTX_load_verify_locations(ctx, c.authority.c_str(), nullptr);
    if (trusted != 1) {
        why = "cannot use the authority " +
              (c.authority.empty() ? std::string("store of the system") : c.authority) + " (" +
              errorText() + ")";
        return {};
    }
    int verify = SSL_VERIFY_PEER;
    if (side == Side::Server) {
        verify |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        // Every connection is a full handshake: no ticket goes out after it.
        ::SSL_CTX_set_num_tickets(ctx, 0);
        ::SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        if (!c.authority.empty())
            ::SSL_CTX_set_client_CA_list(ctx, ::SSL_load_client_CA_file(c.authority.c_str()));
    }
    ::SSL_CTX_set_verify(ctx, verify, noteRefused);
    ::ERR_clear_error();
    return context;
}

std::optional<std::string> role(X509* certificate) {
    if (!certificate) return std::nullopt;
    const std::unique_ptr<ASN1_OBJECT, ObjectFree> oid(::OBJ_txt2obj(kRoleOid, 1));
    if (!oid) return std::nullopt;
    const int at = ::X509_get_ext_by_OBJ(certificate, oid.get(), -1);
    if (at < 0) return std::nullopt;
    const ASN1_OCTET_STRING* data = ::X509_EXTENSION_get_data(::X509_get_ext(certificate, at));
    const unsigned char* p = ::ASN1_STRING_get0_data(data);
    const long length = ::ASN1_STRING_length(data);
    const unsigned char* const end = p + length;
    const std::unique_ptr<ASN1_UTF8STRING, Utf8Free> text(
        ::d2i_ASN1_UTF8STRING(nullptr, &p, length));
    // Anything but one UTF8String is no role.
    if (!text || p != end) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(::ASN1_STRING_get0_data(text.get())),
                       static_cast<size_t>(::ASN1_STRING_length(text.get())));
}

std::string subject(X509* certificate) {
    const std::unique_ptr<BIO, BioFree> out(::BIO_new(::BIO_s_mem()));
    if (!out || !certificate) return "?";
    ::X509_NAME_print_ex(out.get(), ::X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    char* text = nullptr;
    const long length = ::BIO_get_mem_data(out.get(), &text);
    return length > 0 ? std::string(text, static_cast<size_t>(length)) : "?";
}

std::string handshakeFailure(SSL* session, const std::string& peer, const std::string& authority) {
    const bool server = ::SSL_is_server(session) == 1;
    const long verify = ::SSL_get_verify_result(session);
    const int reason = ERR_GET_REASON(::ERR_peek_error());
    const std::string text = errorText();
    const std::string trust = server              ? "--tls-ca " + authority
                              : authority.empty() ? "the system's store"
                                                  : "ca=" + authority;
    std::string refused;
    refused.swap(refusedSubject);
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED && verify != X509_V_OK) {
        const std::string who =
            peer + "'s certificate" + (refused.empty() ? "" : " (" + refused + ")");
        switch (verify) {
        case X509_V_ERR_CERT_HAS_EXPIRED: return who + " has expired: " + peer + " needs a new one";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return who + " is not valid yet: check the clocks of both sides";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return who +
                   " does not hold the name asked for: set server-name= to a name it holds, or "
                   "connect by that name";
        default:
            return who + " does not verify against " + trust + " (" +
                   ::X509_verify_cert_error_string(verify) + "): " +
                   (server ? "the client needs a certificate signed by that authority"
                           : "ca= must name the authority that signed it");
        }
    }
    if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
        return peer + " sent no certificate: it needs one signed by " + trust;
    if (refusedOurCertificate(reason))
        return peer + " refused our certificate (" + text +
               "): " + (server ? "--tls-cert" : "cert=") + " must be signed by an authority " +
               peer + " trusts";
    if (text.empty() || notTls(reason))
        return peer + " does not speak TLS here (" +
               (text.empty() ? std::string("it closed the connection during the handshake")
                             : text) +
               "): is this a plain Modbus/TCP port? Modbus/TCP Security is served on its own "
               "port, 802 by default";
    if (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION)
        return peer + " offers no TLS 1.2 or later (" + text + ")";
    return "the TLS handshake failed (" + text + ")";
}

namespace {

// The socket BIO's write, by send() with MSG_NOSIGNAL in place of write().
int sendNoSignal(BIO* bio, const char* data, int size) {
    ::BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(static_cast<int>(::BIO_get_fd(bio, nullptr)), data,
                             static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && ::BIO_sock_should_retry(-1)) ::BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

// The socket BIO's methods but its write; made once, kept for the program's life.
const BIO_METHOD* noSignalSocket() {
    static BIO_METHOD* const method = [] {
        const BIO_METHOD* socket = ::BIO_s_socket();
        BIO_METHOD* m = ::BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        if (m && (::BIO_meth_set_write(m, sendNoSignal) != 1 ||
                  ::BIO_meth_set_read(m, ::BIO_meth_get_read(socket)) != 1 ||
                  ::BIO_meth_set_puts(m, ::BIO_meth_get_puts(socket)) != 1 ||
                  ::BIO_meth_set_ctrl(m, ::BIO_meth_get_ctrl(socket)) != 1 ||
                  ::BIO_meth_set_create(m, ::BIO_meth_get_create(socket)) != 1 ||
                  ::BIO_meth_set_destroy(m, ::BIO_meth_get_destroy(socket)) != 1)) {
            ::BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

}  // namespace

BIO* socketBio(int fd) {
    const BIO_METHOD* method = noSignalSocket();
    BIO* bio = method ? ::BIO_new(method) : nullptr;
    if (bio) ::BIO_set_fd(bio, fd, BIO_NOCLOSE);
    return bio;
}

namespace {

bool isAddress(const std::string& host) {
    in6_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

bool wouldBlock(int error) { return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE; }

class ClientSession final : public TlsSession {
public:
    ClientSession(Session session, int fd, std::string authority)
        : session_(std::move(session)), fd_(fd), authority_(std::move(authority)) {}

    Outcome handshake(Deadline deadline) override;
    Outcome send(const uint8_t* bytes, size_t size, Deadline deadline) override;
    Outcome receive(uint8_t* into, size_t room, Deadline deadline, size_t& got) override;
    bool pending() const override { return ::SSL_has_pending(session_.get()) == 1; }
    Outcome takeUnasked(uint8_t* into, size_t room, Deadline deadline, size_t& got) override;

    // Called by OpenSSL before each receive and send on the socket: bounds it by the deadline
    // of the call under way, and past it makes it say it would block. One TLS call may
    // receive many times, each waiting up to the socket's timeout: a device that sends a byte
    // at a time would hold it past the deadline.
    static long boundIo(BIO* bio, int oper, const char* data, size_t length, int argi, long argl,
                        int ret, size_t* processed);

private:
    // What a failed TLS call (its result `rc`) means for the exchange.
    Outcome failure(int rc, bool unsent);

    Session session_;
    int fd_;
    std::string authority_;  // ca=, for the reasons
    Deadline deadline_{};    // of the call under way
    // The socket's receive (send) timeout in force; zero: none set yet, or it ran out.
    Clock::duration receiveTimeout_{};
    Clock::duration sendTimeout_{};
    std::string reason_;  // the detail of the last Security failure
};

Outcome ClientSession::handshake(Deadline deadline) {
    deadline_ = deadline;
    SSL* s = session_.get();
    while (true) {
        const auto now = Clock::now();
        if (now >= deadline) return {Failure::TimedOut, "during the TLS handshake"};
        if (!posix::boundSocketTimeout(fd_, SO_RCVTIMEO, receiveTimeout_, now, deadline) ||
            !posix::boundSocketTimeout(fd_, SO_SNDTIMEO, sendTimeout_, now, deadline))
            return {Failure::Unreachable, nullptr, errno};
        ::ERR_clear_error();
        const int rc = ::SSL_connect(s);
        if (rc == 1) return {};
        if (wouldBlock(::SSL_get_error(s, rc))) {
            receiveTimeout_ = sendTimeout_ = Clock::duration::zero();
            continue;
        }
        reason_ = handshakeFailure(s, "the device", authority_);
        return {Failure::Security, reason_.c_str()};
    }
}

long ClientSession::boundIo(BIO* bio, int oper, const char*, size_t, int, long, int ret, size_t*) {
    if (oper & BIO_CB_RETURN) return ret;
    const bool read = oper == BIO_CB_READ;
    if (!read && oper != BIO_CB_WRITE) return 1;
    auto* t = reinterpret_cast<ClientSession*>(::BIO_get_callback_arg(bio));
    const auto now = Clock::now();
    if (now >= t->deadline_) {
        ::BIO_clear_retry_flags(bio);
        if (read)
            ::BIO_set_retry_read(bio);
        else
            ::BIO_set_retry_write(bio);
        errno = EAGAIN;
        return -1;
    }
    const bool bounded =
        read ? posix::boundSocketTimeout(t->fd_, SO_RCVTIMEO, t->receiveTimeout_, now, t->deadline_)
             : posix::boundSocketTimeout(t->fd_, SO_SNDTIMEO, t->sendTimeout_, now, t->deadline_);
    return bounded ? 1 : -1;
}

Outcome ClientSession::failure(int rc, bool unsent) {
    const int error = ::SSL_get_error(session_.get(), rc);
    if (error == SSL_ERROR_ZERO_RETURN) return {Failure::Lost, nullptr, 0, unsent};
    if (error == SSL_ERROR_SYSCALL) return {Failure::Lost, nullptr, errno, unsent};
    const int reason = ERR_GET_REASON(::ERR_peek_error());
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ::ERR_clear_error();
        return {Failure::Lost, nullptr, 0, unsent};
    }
    // An alert: in TLS 1.3 the device judges our certificate after our side of the handshake
    // is done, and says so at the first read. A device that refused it took no request.
    reason_ = handshakeFailure(session_.get(), "the device", authority_);
    return {Failure::Security, reason_.c_str(), 0, unsent || reason >= SSL_AD_REASON_OFFSET};
}

Outcome ClientSession::send(const uint8_t* bytes, size_t size, Deadline deadline) {
    deadline_ = deadline;
    const size_t total = size;
    while (size > 0) {
        const auto now = Clock::now();
        if (now >= deadline) return {Failure::TimedOut};
        if (!posix::boundSocketTimeout(fd_, SO_SNDTIMEO, sendTimeout_, now, deadline))
            return {Failure::Lost, nullptr, errno};
        ::ERR_clear_error();
        const int n = ::SSL_write(session_.get(), bytes, static_cast<int>(size));
        if (n > 0) {
            bytes += n;
            size -= static_cast<size_t>(n);
        } else if (wouldBlock(::SSL_get_error(session_.get(), n))) {
            sendTimeout_ = Clock::duration::zero();
        } else {
            // A record that did not wholly leave cannot be opened: the device has nothing.
            return failure(n, size == total);
        }
    }
    return {};
}

Outcome ClientSession::receive(uint8_t* into, size_t room, Deadline deadline, size_t& got) {
    deadline_ = deadline;
    while (true) {
        const auto now = Clock::now();
        if (now >= deadline) return {Failure::TimedOut};
        if (!posix::boundSocketTimeout(fd_, SO_RCVTIMEO, receiveTimeout_, now, deadline))
            return {Failure::Lost, nullptr, errno};
        ::ERR_clear_error();
        const int n = ::SSL_read(session_.get(), into, static_cast<int>(room));
        if (n > 0) {
            got = static_cast<size_t>(n);
            return {};
        }
        // The receive timeout ran out, or a record of TLS itself came: read on.
        if (!wouldBlock(::SSL_get_error(session_.get(), n))) return failure(n, false);
        receiveTimeout_ = Clock::duration::zero();
    }
}

Outcome ClientSession::takeUnasked(uint8_t* into, size_t room, Deadline deadline, size_t& got) {
    deadline_ = deadline;
    got = 0;
    const auto now = Clock::now();
    if (now >= deadline) return {Failure::TimedOut, nullptr, 0, true};
    if (!posix::boundSocketTimeout(fd_, SO_RCVTIMEO, receiveTimeout_, now, deadline))
        return {Failure::Lost, nullptr, errno, true};
    ::ERR_clear_error();
    const int n = ::SSL_read(session_.get(), into, static_cast<int>(room));
    if (n > 0) {
        got = static_cast<size_t>(n);
        return {};
    }
    if (::SSL_get_error(session_.get(), n) != SSL_ERROR_WANT_READ) return failure(n, true);
    return {};
}

class Client final : public TlsClient {
public:
    Client(Context context, std::string authority)
        : context_(std::move(context)), authority_(std::move(authority)) {}

    std::unique_ptr<TlsSession> session(int fd, const std::string& name,
                                        std::string& why) override {
        Session s(::SSL_new(context_.get()));
        BIO* bio = s ? socketBio(fd) : nullptr;
        if (!bio) {
            why = "no memory for a TLS session";
            return nullptr;
        }
        ::SSL_set_bio(s.get(), bio, bio);  // the session owns it now
        // The device's certificate must hold this name; a name, not an address, also goes
        // out for a server with several certificates.
        const bool named =
            isAddress(name)
                ? ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(s.get()), name.c_str()) == 1
                : ::SSL_set1_host(s.get(), name.c_str()) == 1 &&
                      ::SSL_set_tlsext_host_name(s.get(), name.c_str()) == 1;
        if (!named) {
            why = "no memory for a TLS session";
            return nullptr;
        }
        auto session = std::make_unique<ClientSession>(std::move(s), fd, authority_);
        ::BIO_set_callback_arg(bio, reinterpret_cast<char*>(session.get()));
        ::BIO_set_callback_ex(bio, ClientSession::boundIo);
        return session;
    }

private:
    Context context_;
    std::string authority_;
};

}  // namespace

std::unique_ptr<TlsClient> makeClient(const TlsPeer& peer, std::string& why) {
    Context context = makeContext(Side::Client, peer.credentials, why);
    if (!context) return nullptr;
    return std::make_unique<Client>(std::move(context), peer.credentials.authority);
}

}  // namespace modbus::tls
