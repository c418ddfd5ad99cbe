#pragma once
// Test support: certificates for Modbus/TCP Security, made by openssl at test time in a
// directory of the test's own.
#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

// What a certificate is made out for.
struct CertificateFor {
    std::string name = "localhost";  // CN, and a DNS name of the certificate
    std::string role;                // the Modbus role extension; empty: none
    bool expired = false;            // valid until a day before it was made
};

// A certificate authority (NAME.crt, NAME.key in `dir`) and the certificates it signs.
class Authority {
public:
    // Throws std::runtime_error with openssl's words when it fails.
    Authority(const TempDir& dir, std::string name);

    std::string certificate() const { return dir_.file(name_ + ".crt"); }
    // FILE.crt and FILE.key (mode 0600) signed by this authority; the certificate holds the
    // address 127.0.0.1 besides the name. Returns the certificate's path; the key's is key().
    std::string sign(const std::string& file, const CertificateFor& made = {}) const;
    std::string key(const std::string& file) const { return dir_.file(file + ".key"); }

private:
    const TempDir& dir_;
    std::string name_;
};

}  // namespace testsupport
