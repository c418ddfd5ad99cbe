/*
 * Drives the openssl command line to make a self-signed authority and the certificates it signs.
 * The Authority constructor writes the authority's key and certificate into the directory; sign()
 * then writes a key, a signing request and an extension file there and has the authority's key
 * sign the request. The keys are on P-256 and unencrypted, and a run of openssl that fails throws.
 */
#include "tests/support/certificates.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "modbus/tls_session.h"
#include "tests/support/device_process.h"

namespace testsupport {
namespace {

void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    const RunResult r = runCommand(args, 20000);
    // The program now sits at args[0], so args[1] is the subcommand, such as req or x509.
    if (r.status != 0) throw std::runtime_error("openssl " + args[1] + ": " + r.out + r.err);
}

}  // namespace

Authority::Authority(const TempDir& dir, std::string name) : dir_(dir), name_(std::move(name)) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-days", "2", "-subj", "/CN=" + name_, "-keyout", dir_.file(name_ + ".key"), "-out",
             certificate()});
}

std::string Authority::sign(const std::string& file, const CertificateFor& made) const {
    const std::string extensions = dir_.file(file + ".ext");
    {
        // The inner scope closes the stream, so the extensions are on disk before openssl reads
        // them.
        std::ofstream ext(extensions);
        ext << "subjectAltName=DNS:" << made.name << ",IP:127.0.0.1\n";
        if (!made.role.empty())
            ext << modbus::tls::kRoleOid << "=ASN1:UTF8String:" << made.role << "\n";
    }
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-subj", "/CN=" + made.name, "-keyout", key(file), "-out", dir_.file(file + ".csr")});
    // A negative number of days ends the certificate before it begins: expired from the start.
    openssl({"x509", "-req", "-days", made.expired ? "-1" : "2", "-in", dir_.file(file + ".csr"),
             "-CA", certificate(), "-CAkey", dir_.file(name_ + ".key"), "-set_serial",
             std::to_string(std::hash<std::string>{}(file)&0xFFFFFF), "-extfile", extensions,
             "-out", dir_.file(file + ".crt")});
    ::chmod(key(file).c_str(), 0600);
    return dir_.file(file + ".crt");
}

}  // namespace testsupport
