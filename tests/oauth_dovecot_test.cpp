// OAuth2 logins against a real Dovecot whose oauth2 passdb asks a token
// service of the test's own whether a token is active: POP3 over 995 with
// XOAUTH2 and OAUTHBEARER, a withdrawn token refused with its JSON reason.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/mail_servers.h"
#include "tessik32.h"

// Runs GetPOP3 end to end: each test hands a token list to a helper process, writes a settings
// file, fetches, and checks the result code together with the logs. The helper's port is part of
// the URL that the mail server is started with, so the helper has to be up first. The settings
// file is found through TESSIK32_CONFIG and is rewritten for each mechanism, while both servers
// stay up for the whole test.
extern char **environ;

namespace tsk::test {
namespace {

constexpr const char *kName = "oauth-mail.tessik.test";
constexpr const char *kAddress = "127.0.63.1";

// The token-introspection service (tests/servers/token_service.py), ended
// with the object.
class TokenService {
public:
    // Passes port 0 and reads the port really in use from the ready file, waiting at most 100
    // rounds of 50 ms, about 5 seconds. If that file never appears, port_ stays 0, which SetUp
    // reports as a failed start.
    TokenService(const TempDir &dir) : tokens_(dir.file("tokens")), ready_(dir.file("ready")) {
        write_file(tokens_, "");
        std::string script = std::string(TSK_SOURCE_DIR) + "/tests/servers/token_service.py";
        std::vector<std::string> args = {"/usr/bin/python3", script, kAddress, "0", tokens_, ready_};
        // These pointers lead into the strings of args, so args must stay unchanged and in scope
        // until posix_spawn returns. The null pointer ends the list.
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        for (int i = 0; i < 100 && pid_ > 0 && !file_exists(ready_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (file_exists(ready_)) port_ = static_cast<unsigned>(std::stoul(read_file(ready_)));
    }
    // The check on pid_ matters because kill with -1 would signal every process this user may
    // signal. waitpid then reaps the child so that no zombie stays behind.
    ~TokenService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    unsigned port() const { return port_; }
    void set_tokens(const std::string &lines) { write_file(tokens_, lines); }
    std::string requests() const { return file_exists(ready_ + ".log") ? read_file(ready_ + ".log") : ""; }

private:
    std::string tokens_, ready_;
    pid_t pid_ = -1;
    unsigned port_ = 0;
};

class DovecotOAuth : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = MailServers::unavailable(false);
        if (why.empty() && !resolves_to(kName, kAddress))
            why = std::string(kName) + " does not name " + kAddress +
                  " here; scripts/test.sh adds tests/hosts to the hosts file of the tests";
        // A machine that lacks a needed piece skips the tests; once all are there, a server that
        // does not start is a failure.
        if (access("/usr/bin/python3", X_OK) != 0) why = "no /usr/bin/python3 for the token service";
        if (!why.empty()) GTEST_SKIP() << why;
        service_ = std::make_unique<TokenService>(files_);
        ASSERT_NE(service_->port(), 0u) << "the token service did not start";
        const std::string url =
            "http://" + std::string(kAddress) + ":" + std::to_string(service_->port()) + "/introspect";
        ASSERT_TRUE(servers_.start(kAddress, {"--name", kName, "--user", "alice:unused-password",
                                              "--oauth2", url}))
            << servers_.error();
        env_ = std::make_unique<ScopedEnv>("TESSIK32_CONFIG", files_.file("tessik32.conf"));
    }

    // Rewrites the whole file, so nothing of an earlier mechanism is left. The shell's printf
    // turns the escaped \r\n into a real line end after the token, which must not become part of
    // it.
    void settings(const std::string &auth, const std::string &token) {
        const std::string path = files_.file("tessik32.conf");
        write_file(path, std::string("[pop3 mailbox.example]\nserver = ") + kName +
                             "\ntls = implicit\nca_file = " + servers_.ca_file() +
                             "\nauth = " + auth + "\nuser = alice\ntoken_command = printf '" +
                             token + "\\r\\n'\nlog = " + files_.file("pop3.log") + "\n");
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }

    // The caller's own name and password fit no mailbox here, so a fetch succeeds only if the user
    // and token from the settings take their place.
    unsigned long fetch() {
        const std::string out = files_.file("fetched.eml");
        return bounded([&] { return GetPOP3("mailbox.example", "caller", "unused", 0, out.c_str()); });
    }

    // Members are destroyed in reverse order, so the directory goes last, after the servers and
    // the environment setting that use its files.
    TempDir files_;
    MailServers servers_;
    std::unique_ptr<TokenService> service_;
    std::unique_ptr<ScopedEnv> env_;
};

TEST_F(DovecotOAuth, Pop3sWithBothTokenMechanisms) {
    // Both rounds fetch this one message, so the first fetch must leave it on the server.
    const std::string message = "Subject: token\r\n\r\nFetched with a token.\r\n";
    servers_.deliver("alice", "1000000001.M1P1.tessik", message);
    service_->set_tokens("tok-alice-1 alice\n");
    for (const char *auth : {"xoauth2", "oauthbearer"}) {
        SCOPED_TRACE(auth);
        settings(auth, "tok-alice-1");
        EXPECT_EQ(fetch(), 0u) << read_file(files_.file("pop3.log")) << servers_.logs();
        // The file holds the message as sent, its end line included.
        EXPECT_EQ(read_file(files_.file("fetched.eml")), message + ".\r\n");
    }
    // One introspection for each login: a second request in either round would add a line and fail
    // here.
    EXPECT_EQ(service_->requests(), "POST /introspect known\nPOST /introspect known\n");
    const std::string log = servers_.logs();
    EXPECT_NE(log.find("method=XOAUTH2"), std::string::npos) << log;
    EXPECT_NE(log.find("method=OAUTHBEARER"), std::string::npos) << log;
}

TEST_F(DovecotOAuth, WithdrawnTokenIsRefusedWithItsReason) {
    servers_.deliver("alice", "1000000002.M1P1.tessik", "Subject: kept\r\n\r\nkept\r\n");
    // The service runs and knows a token, just not the one presented, so the refusal is about the
    // token and not about an outage.
    service_->set_tokens("other-token alice\n");
    for (const char *auth : {"xoauth2", "oauthbearer"}) {
        SCOPED_TRACE(auth);
        settings(auth, "tok-withdrawn");
        EXPECT_EQ(fetch(), TSKERR_AUTH_REFUSED);
        const std::string log = read_file(files_.file("pop3.log"));
        EXPECT_NE(log.find("the server refused the token: {\"status\":\"401\""), std::string::npos)
            << log;
        EXPECT_EQ(log.find("tok-withdrawn"), std::string::npos) << log;
    }
    EXPECT_EQ(servers_.messages("alice").size(), 1u);
}

}  // namespace
}  // namespace tsk::test
