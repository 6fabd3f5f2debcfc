// The TLS policy table of tests/data/tls_policy.txt through the Windows
// backend under Wine (tlsrun.exe), against OpenSSL servers in this process:
// each row must give the result the native tests get from the OpenSSL
// backend, and a session that passes must carry data.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/tls_policy_table.h"
#include "support/tls_test_server.h"
#include "wine/wine_support.h"

namespace tsk::test {
namespace {

// Starts one echo server per table row, queues four client commands for each, and runs the whole
// queue in a single Wine process. Results are read after that process ends, one output line per
// command, so a row's lines are found by the index of its first command. The servers have to stay
// alive until the run is over.
constexpr const char *kName = "wintls.tessik.test";
constexpr const char *kAddress = "127.0.61.2";

// Asks for IPv4 only, which makes the cast to sockaddr_in valid, and looks at just the first
// address returned. A failed lookup counts as not mapped.
bool name_is_mapped() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (getaddrinfo(kName, nullptr, &hints, &res) != 0) return false;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return std::string(text) == kAddress;
}

TEST(WineTlsPolicy, EveryRowGivesTheNativeResult) {
    if (!name_is_mapped())
        GTEST_SKIP() << kName << " does not resolve to " << kAddress
                     << " here; run the tests through scripts/test.sh, whose hosts file maps it";
    TlsPolicyTable table;
    ASSERT_FALSE(table.rows().empty());
    const std::string ca = wine_path(table.ca_file());
    const std::string line = "EHLO policy\\r\\n";
    std::vector<std::unique_ptr<TlsTestServer>> servers;
    std::vector<std::vector<std::string>> commands;
    std::vector<std::size_t> first;  // each row's first command
    for (const TlsPolicyTable::Row &row : table.rows()) {
        servers.push_back(std::make_unique<TlsTestServer>(table.server_config(row, kAddress),
                                                          TlsTestServer::echo));
        // Taken before the row's four commands are added: the first row gets 0, the second 4.
        first.push_back(commands.size());
        commands.push_back({"connect", kName, std::to_string(servers.back()->port()),
                            row.verify ? "1" : "0", ca, "10000", row.name});
        commands.push_back({"sendtext", line});
        // "EHLO policy" is 11 characters; CR and LF make the echo 13 bytes.
        commands.push_back({"recv", "13", "5000"});
        commands.push_back({"close"});
    }
    WineRun r = run_wine_program(win_bin("tlsrun.exe"), commands, std::chrono::seconds(200));
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    // The lookups below index up to first[i] + 2, so a short output must end the test here.
    ASSERT_EQ(r.lines.size(), commands.size()) << r.stderr_text;
    for (std::size_t i = 0; i < table.rows().size(); ++i) {
        const TlsPolicyTable::Row &row = table.rows()[i];
        const std::string &hs = r.lines[first[i]];
        EXPECT_EQ(field(hs, "handshake"), row.result) << row.id << ": " << hs;
        if (row.result == "0") {
            EXPECT_EQ(field(r.lines[first[i] + 1], "send"), "0") << row.id;
            EXPECT_EQ(field(r.lines[first[i] + 2], "bytes"), "13") << row.id;
        } else {
            EXPECT_NE(field(hs, "why"), "") << row.id << ": no reason given";
            // After a refused handshake the row's later commands still print their lines, which
            // keeps the indexes of the following rows right.
            EXPECT_EQ(field(r.lines[first[i] + 1], "send"), "nosession") << row.id;
        }
    }
}

}  // namespace
}  // namespace tsk::test
