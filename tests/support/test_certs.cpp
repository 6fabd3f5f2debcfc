/*
 * Makes a throwaway CA and the server certificates it signs by driving the openssl command-line
 * tool through the shell. The constructor writes the configuration and the two bookkeeping files
 * that openssl ca needs, then creates the self-signed root; issue and hashed_folder build on those
 * files. Each command goes through run, which first changes into the temporary folder, so commands
 * use bare file names while callers get full paths.
 */
#include "support/test_certs.h"

#include <cstdlib>
#include <stdexcept>

namespace tsk::test {

namespace {

// openssl req and openssl ca settings: a CA that signs whatever it is given,
// with the subject and dates from the command line.
constexpr const char *kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[v3_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
)";

// Makes one shell word of s, so spaces are kept; s itself must hold no single quote.
std::string quoted(const std::string &s) { return "'" + s + "'"; }

}  // namespace

TestCa::TestCa(const std::string &common_name) {
    config_ = dir_.file("openssl.cnf");
    write_file(config_, kConfig);
    // openssl ca updates both files as it signs: the first leaf takes hexadecimal serial 1000, the
    // second 1001.
    write_file(dir_.file("index.txt"), "");
    write_file(dir_.file("serial"), "1000\n");
    ca_file_ = dir_.file("ca.pem");
    ca_key_ = dir_.file("ca.key");
    run("openssl req -config openssl.cnf -x509 -newkey rsa:2048"
        " -nodes -keyout ca.key -out ca.pem -days 3650 -extensions v3_ca -subj " +
        quoted("/CN=" + common_name));
}

TestCa::Leaf TestCa::issue(const std::string &common_name,
                           const std::vector<std::string> &alt_names, bool expired) {
    // The counter gives each call its own files (leaf1.key, leaf1.pem, then leaf2.key), so leaves
    // issued earlier stay usable.
    std::string name = "leaf" + std::to_string(++issued_);
    std::string alt;
    for (const std::string &entry : alt_names) alt += (alt.empty() ? "" : ", ") + entry;
    std::string ext =
        "[leaf]\nbasicConstraints = CA:FALSE\n"
        "keyUsage = critical, digitalSignature, keyEncipherment\n"
        "extendedKeyUsage = serverAuth\nauthorityKeyIdentifier = keyid\n";
    if (!alt.empty()) ext += "subjectAltName = " + alt + "\n";
    write_file(dir_.file(name + ".ext"), ext);
    run("openssl req -config openssl.cnf -new -newkey rsa:2048"
        " -nodes -keyout " +
        name + ".key -out " + name + ".csr -subj " + quoted("/CN=" + common_name));
    std::string dates =
        expired ? " -startdate 20200101000000Z -enddate 20200201000000Z" : " -days 30";
    // The extensions come from the .ext file, since copy_extensions = none ignores the request's
    // own. openssl ca takes explicit dates, which makes an expired leaf possible.
    run("openssl ca -config openssl.cnf -batch -notext -cert ca.pem -keyfile ca.key -in " + name +
        ".csr -out " + name + ".pem -extfile " + name + ".ext -extensions leaf" + dates);
    return Leaf{dir_.file(name + ".pem"), dir_.file(name + ".key")};
}

std::string TestCa::hashed_folder() const {
    run("mkdir -p hashed && cp ca.pem hashed/ && openssl rehash hashed");
    return dir_.file("hashed");
}

void TestCa::run(const std::string &command) const {
    std::string line = "cd " + quoted(dir_.path()) + " && " + command + " >openssl.log 2>&1";
    if (std::system(line.c_str()) != 0) {
        std::string log;
        try {
            // A log that can't be read is left empty, so the error below still names the failed
            // command.
            log = read_file(dir_.file("openssl.log"));
        } catch (const std::exception &) {
        }
        throw std::runtime_error("openssl failed: " + command + "\n" + log);
    }
}

}  // namespace tsk::test
