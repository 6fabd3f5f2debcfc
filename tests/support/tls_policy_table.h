// The TLS policy table of tests/data/tls_policy.txt: its CAs and server
// certificates made with the openssl tool in a private folder of the build
// tree (removed at the end), and its rows, each a handshake with its
// expected result. The native tests and the Wine tests run the same rows.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/tls_test_server.h"

namespace tsk::test {

class TlsPolicyTable {
public:
    struct Row {
        std::string id;
        std::string cert;
        std::string server;  // modern, tls1.0, tls1.1, dhe1024, dhe2048
        std::string name;    // the name the client checks
        bool verify = true;
        std::string result;  // "0", "990002", "990003"
    };

    // Reads the table and makes every certificate; throws when the file is
    // malformed or openssl fails.
    TlsPolicyTable();
    ~TlsPolicyTable();
    TlsPolicyTable(const TlsPolicyTable &) = delete;
    TlsPolicyTable &operator=(const TlsPolicyTable &) = delete;

    const std::vector<Row> &rows() const { return rows_; }
    // Every root of the table in one PEM file: the client's trusted CAs.
    const std::string &ca_file() const { return ca_file_; }
    // A server for the row on host (a loopback address).
    TlsTestServer::Config server_config(const Row &row, const std::string &host) const;

private:
    struct Made {
        std::string cert;   // PEM: this certificate, then its issuers up to the root's child
        std::string key;
    };
    void run(const std::string &command) const;
    void make(const std::string &id, const std::string &key, const std::string &hash,
              const std::string &issuer, const std::string &cn, const std::string &sans,
              bool ca);

    struct Dir {
        std::string path;
        ~Dir();  // removes the folder and everything in it
    } dir_;
    std::string ca_file_;
    std::map<std::string, Made> made_;
    std::map<std::string, std::string> chain_;  // id -> PEM of it and its intermediates
    std::vector<Row> rows_;
    int serial_ = 100;
};

}  // namespace tsk::test
