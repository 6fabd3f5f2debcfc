/*
 * Turns a text table into certificates on disk and a list of handshake cases. The constructor
 * creates a temporary folder, makes each certificate as it meets its line, and stores the rows. An
 * issuer must therefore stand above what it signs, and a certificate above the rows that use it.
 * Files and chains are kept by id, and server_config looks them up to build the settings for one
 * row. The folder goes away with the object, so paths taken from it must not outlive it.
 */
#include "support/tls_policy_table.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "support/harness.h"

namespace tsk::test {

namespace {

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// Only builds the command; run executes it. The prefix picks the algorithm and the rest is passed
// on: "rsa:2048" gives rsa_keygen_bits:2048, "ec:P-256" gives ec_paramgen_curve:P-256.
std::string keygen(const std::string &kind, const std::string &out) {
    if (kind.rfind("rsa:", 0) == 0)
        return "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + kind.substr(4) +
               " -out " + out;
    if (kind.rfind("ec:", 0) == 0)
        return "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + kind.substr(3) +
               " -out " + out;
    throw std::runtime_error("unknown key kind in the TLS policy table: " + kind);
}

}  // namespace

TlsPolicyTable::TlsPolicyTable() {
    // In the test's own temporary folder: the build folder may belong to
    // another account (the tests run as an ordinary user too).
    const char *tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                       "/tls-policy-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in NUL.
    std::vector<char> pattern(base.begin(), base.end());
    pattern.push_back('\0');
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Set only once the folder exists. If a later step of the constructor throws, dir_ is still
    // destroyed and removes the folder.
    dir_.path = pattern.data();
    ca_file_ = dir_.path + "/roots.pem";
    // make reads this file back and extends it for each self-signed certificate, so it has to
    // exist first.
    write_file(ca_file_, "");

    std::ifstream in(std::string(TSK_SOURCE_DIR) + "/tests/data/tls_policy.txt");
    if (!in) throw std::runtime_error("tests/data/tls_policy.txt is missing");
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream fields(line);
        std::string kind;
        // Blank lines and # lines are skipped but already counted, so the number in an error is
        // the line's place in the file.
        if (!(fields >> kind) || kind[0] == '#') continue;
        auto bad = [&] {
            return std::runtime_error("tests/data/tls_policy.txt line " + std::to_string(number) +
                                      ": " + line);
        };
        if (kind == "ca" || kind == "cert") {
            std::string id, key, hash, issuer, cn, sans = "-";
            if (!(fields >> id >> key >> hash >> issuer)) throw bad();
            if (kind == "ca") {
                // A CA's name is the rest of the line and may contain spaces. A cert's name is a
                // single word, because the alternative names follow it.
                std::getline(fields >> std::ws, cn);
            } else if (!(fields >> cn >> sans)) {
                throw bad();
            }
            // A CA line without a name leaves cn empty and is caught here.
            if (cn.empty() || (issuer != "self" && made_.count(issuer) == 0)) throw bad();
            make(id, key, hash, issuer, cn, sans, kind == "ca");
        } else if (kind == "row") {
            Row row;
            std::string verify;
            // The server kind is not checked here; server_config throws on an unknown one when the
            // row is used.
            if (!(fields >> row.id >> row.cert >> row.server >> row.name >> verify >> row.result) ||
                made_.count(row.cert) == 0 || (verify != "yes" && verify != "no"))
                throw bad();
            row.verify = verify == "yes";
            rows_.push_back(row);
        } else {
            throw bad();
        }
    }
    // Both are predefined groups, so openssl writes them out without a slow search for a prime.
    run("openssl genpkey -genparam -algorithm DH -pkeyopt dh_param:dh_1024_160 -out dh1024.pem");
    run("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh2048.pem");
}

TlsPolicyTable::~TlsPolicyTable() = default;

TlsPolicyTable::Dir::~Dir() {
    // The error code overload keeps remove_all from throwing out of a destructor on a file system
    // error.
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

// Makes the key, then the certificate, signed by itself or by an issuer made earlier, and last the
// chain file a server presents. The id names all the files.
void TlsPolicyTable::make(const std::string &id, const std::string &key, const std::string &hash,
                          const std::string &issuer, const std::string &cn,
                          const std::string &sans, bool ca) {
    std::string k = id + ".key", pem = id + ".pem", ext = id + ".ext";
    run(keygen(key, k));
    std::string extensions = ca ? "basicConstraints = critical, CA:TRUE\n"
                                  "keyUsage = critical, keyCertSign, cRLSign\n"
                                  "subjectKeyIdentifier = hash\n"
                                : "basicConstraints = CA:FALSE\n"
                                  "keyUsage = critical, digitalSignature, keyEncipherment\n"
                                  "extendedKeyUsage = serverAuth\n";
    if (sans != "-") extensions += "subjectAltName = " + sans + "\n";
    write_file(dir_.path + "/" + ext, extensions);
    if (issuer == "self") {
        // openssl req -x509 needs its extensions in a configuration section.
        write_file(dir_.path + "/" + id + ".cnf",
                   "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n[v3]\n" +
                       extensions);
        run("openssl req -new -x509 -config " + id + ".cnf -extensions v3 -key " + k + " -" +
            hash + " -days 30 -set_serial " + std::to_string(++serial_) + " -subj " +
            quoted("/CN=" + cn) + " -out " + pem);
        // Both files are read before the write starts, so the roots gathered so far are kept.
        write_file(ca_file_, read_file(ca_file_) + read_file(dir_.path + "/" + pem));
        // An empty chain keeps the root out of the chains of everything signed below it; clients
        // have it from roots.pem.
        chain_[id] = "";
    } else {
        run("openssl req -new -key " + k + " -subj " + quoted("/CN=" + cn) + " -out " + id +
            ".csr");
        run("openssl x509 -req -in " + id + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
            ".key -" + hash + " -days 30 -set_serial " + std::to_string(++serial_) +
            " -extfile " + ext + " -out " + pem);
        // Own certificate first, then the issuer's chain. For a leaf under an intermediate under a
        // root, the root adds nothing, so the result is leaf, then intermediate.
        chain_[id] = read_file(dir_.path + "/" + pem) + chain_[issuer];
    }
    write_file(dir_.path + "/" + id + ".chain.pem", chain_[id]);
    made_[id] = Made{dir_.path + "/" + id + ".chain.pem", dir_.path + "/" + k};
}

TlsTestServer::Config TlsPolicyTable::server_config(const Row &row,
                                                    const std::string &host) const {
    TlsTestServer::Config c;
    c.host = host;
    // The constructor has checked the certificate of each row in rows(), so at finds it; an id
    // that was not made throws std::out_of_range.
    const Made &m = made_.at(row.cert);
    c.cert_file = m.cert;
    c.key_file = m.key;
    c.security_level = 0;  // the server shows weak certificates and keys on purpose
    if (row.server == "tls1.0") {
        c.min_version = c.max_version = TLS1_VERSION;
    } else if (row.server == "tls1.1") {
        c.min_version = c.max_version = TLS1_1_VERSION;
    } else if (row.server == "dhe1024" || row.server == "dhe2048") {
        // TLS 1.3 would ignore this cipher list and the DH file, so the version is pinned to 1.2.
        // With only DHE suites listed, the handshake has to use the parameters from dh_file.
        c.min_version = c.max_version = TLS1_2_VERSION;
        c.cipher_list = "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:"
                        "DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:@SECLEVEL=0";
        c.dh_file = dir_.path + (row.server == "dhe1024" ? "/dh1024.pem" : "/dh2048.pem");
    } else if (row.server != "modern") {
        throw std::runtime_error("unknown server kind in the TLS policy table: " + row.server);
    }
    return c;
}

void TlsPolicyTable::run(const std::string &command) const {
    // The cd happens in the shell that system starts, so the test process keeps its own working
    // directory. Each run overwrites the log.
    std::string line = "cd " + quoted(dir_.path) + " && " + command + " >openssl.log 2>&1";
    if (std::system(line.c_str()) != 0) {
        std::string log;
        try {
            log = read_file(dir_.path + "/openssl.log");
        } catch (const std::exception &) {
        }
        throw std::runtime_error("openssl failed: " + command + "\n" + log);
    }
}

}  // namespace tsk::test
