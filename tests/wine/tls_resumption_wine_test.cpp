// TLS sessions in the Windows backend under Wine with the credential handles
// kept for the process (one per trust setting): calls in one process to the
// same server under one setting and under another all complete their
// handshake and carry data, and a call under another CA file never resumes a
// session of the first. Whether the provider resumes at all is its own
// affair: Wine 8's does not, so the later calls here are full handshakes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/test_certs.h"
#include "support/tls_test_server.h"
#include "wine/wine_support.h"

namespace tsk::test {
namespace {

constexpr const char *kName = "wintls.tessik.test";
constexpr const char *kAddress = "127.0.61.2";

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

TEST(WineTlsResumption, SharedCredentialsServeEverySettingAndNeverMixThem) {
    if (!name_is_mapped())
        GTEST_SKIP() << kName << " does not resolve to " << kAddress
                     << " here; run the tests through scripts/test.sh, whose hosts file maps it";
    TestCa ca;
    TestCa::Leaf leaf = ca.issue(kName, {std::string("DNS:") + kName});
    TempDir dir;
    const std::string copy = dir.file("same-ca.pem");
    write_file(copy, read_file(ca.ca_file()));

    std::mutex mutex;
    std::vector<bool> resumed;
    TlsTestServer::Config config;
    config.host = kAddress;
    config.cert_file = leaf.cert_file;
    config.key_file = leaf.key_file;
    config.max_version = TLS1_2_VERSION;  // the provider under Wine has no TLS 1.3
    TlsTestServer server(config, [&](TlsPeer &peer) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            resumed.push_back(peer.resumed());
        }
        TlsTestServer::echo(peer);
    });

    const std::string port = std::to_string(server.port());
    std::vector<std::vector<std::string>> commands;
    for (const std::string *ca_file : {&ca.ca_file(), &ca.ca_file(), &copy, &ca.ca_file()}) {
        commands.push_back({"connect", kName, port, "1", wine_path(*ca_file), "10000"});
        commands.push_back({"sendtext", "NOOP\\r\\n"});
        commands.push_back({"recv", "6", "5000"});
        commands.push_back({"close"});
    }
    WineRun r = run_wine_program(win_bin("tlsrun.exe"), commands, std::chrono::seconds(120));
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    ASSERT_EQ(r.lines.size(), commands.size()) << r.stderr_text;
    for (std::size_t i = 0; i < commands.size(); i += 4) {
        EXPECT_EQ(field(r.lines[i], "handshake"), "0") << r.lines[i];
        EXPECT_EQ(field(r.lines[i + 2], "bytes"), "6") << r.lines[i + 2];
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(resumed.size(), 4u);
    EXPECT_FALSE(resumed[0]);
    EXPECT_FALSE(resumed[2]) << "a session resumed under another CA file";
    int count = static_cast<int>(std::count(resumed.begin(), resumed.end(), true));
    RecordProperty("resumed_calls", count);
}

}  // namespace
}  // namespace tsk::test
