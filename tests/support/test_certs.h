// A certificate authority for tests, made at run time with the openssl tool
// in a private temporary folder: its certificate, and server certificates it
// signs for given names (current or already expired). A second TestCa stands
// for an authority the client does not trust.
#pragma once

#include <string>
#include <vector>

#include "support/harness.h"

namespace tsk::test {

class TestCa {
public:
    struct Leaf {
        std::string cert_file;  // PEM certificate
        std::string key_file;   // PEM private key, unencrypted
    };

    // Makes the CA's key and self-signed certificate; throws when openssl fails.
    explicit TestCa(const std::string &common_name = "Tessik Test CA");

    // The CA certificate (PEM), for a client's trusted CAs.
    const std::string &ca_file() const { return ca_file_; }

    // A folder holding the CA certificate under its OpenSSL hash name, as a
    // system's folder of trusted roots does. Throws when openssl fails.
    std::string hashed_folder() const;

    // A server certificate with the common name and subjectAltName entries
    // such as "DNS:tls.tessik.test" or "IP:127.0.60.2". expired: valid only
    // in 2020. Throws when openssl fails.
    Leaf issue(const std::string &common_name, const std::vector<std::string> &alt_names,
               bool expired = false);

private:
    void run(const std::string &command) const;

    TempDir dir_;
    std::string config_;
    std::string ca_file_;
    std::string ca_key_;
    int issued_ = 0;
};

}  // namespace tsk::test
