// Non-ASCII addresses through a real Postfix: with smtputf8_enable = yes it
// takes a message from a non-ASCII local part (the domains go as A-labels),
// without it the library ends the session after EHLO with QUIT alone, as
// the relay's own count of the session's commands shows.

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "frame/result_codes.h"
#include "support/harness.h"
#include "support/mail_servers.h"
#include "tessik32.h"

namespace tsk::test {
namespace {

// Sends a message with a non-ASCII sender through a relay that offers SMTPUTF8 and through one
// that does not, and checks what the library returns and what the relay saw. The switch is a
// template parameter, so each of the two suites has its own copy of the static members and starts
// its own server. SetUp() writes a settings file that maps relay.example to that server, and
// send() passes just the host text, so it depends on the environment variable set before it.
const std::string kSender = "J\xC3\xB6rg <j\xC3\xB6rg@example.test>";

// One private relay per suite on an address of its own, SMTPUTF8 on or off.
template <bool kSmtpUtf8>
class IntlRelay : public ::testing::Test {
protected:
    static constexpr const char *kAddress = kSmtpUtf8 ? "127.0.53.2" : "127.0.53.3";

    static void SetUpTestSuite() {
        // An empty text means that the servers can be run. Otherwise servers_ stays null, SetUp()
        // skips each test, and the delete at the end of the suite does nothing.
        skip_ = MailServers::unavailable(true);
        if (!skip_.empty()) return;
        servers_ = new MailServers;
        std::vector<std::string> options = {"--postfix", "--user", "bob:bob-secret"};
        if (kSmtpUtf8) options.push_back("--smtputf8");
        started_ = servers_->start(kAddress, options);
    }
    static void TearDownTestSuite() {
        delete servers_;
        servers_ = nullptr;
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_TRUE(started_) << servers_->error();
        const std::string path = files_.file("tessik32.conf");
        write_file(path, std::string("[smtp relay.example]\nserver = ") + kAddress +
                             ":25\nformat = classic\nlog = " + files_.file("transcript.log") + "\n");
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        env_ = std::make_unique<ScopedEnv>("TESSIK32_CONFIG", path);
    }

    Result send(const std::string &sender, const std::string &to) {
        return bounded([&] {
            return SendSMTPEx("relay.example", sender.c_str(), to.c_str(), nullptr, nullptr,
                              "Gr\xC3\xBC\xC3\x9F" "e", nullptr, nullptr, "Hallo J\xC3\xB6rg",
                              nullptr, 0, ENCODE_AUTO);
        });
    }

    // The relay's log once the session it shows has ended.
    static std::string ended_session_log() {
        const std::string path = servers_->folder() + "/postfix.log";
        std::string log;
        // Gives up after 250 rounds of 20 ms, about 5 seconds, and returns the log as it then is,
        // so a missing session fails in the caller's checks, which print it.
        for (int i = 0; i < 250; ++i) {
            log = file_exists(path) ? read_file(path) : std::string();
            // The servers' own readiness probe disconnects too, without commands.
            bool ended = false;
            for (std::size_t at = log.find("disconnect from"); at != std::string::npos && !ended;
                 at = log.find("disconnect from", at + 1)) {
                const std::size_t eol = log.find('\n', at);
                // Without a newline eol is npos and the length is huge, which substr() cuts to the
                // end of the log.
                ended = log.substr(at, eol - at).find("commands=0/0") == std::string::npos;
            }
            if (ended) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return log;
    }

    static inline MailServers *servers_ = nullptr;
    static inline std::string skip_;
    static inline bool started_ = false;
    TempDir files_;
    std::unique_ptr<ScopedEnv> env_;
};

using RelayWithSmtpUtf8 = IntlRelay<true>;
using RelayWithoutSmtpUtf8 = IntlRelay<false>;

TEST_F(RelayWithSmtpUtf8, TakesANonAsciiLocalPartAndDelivers) {
    ASSERT_EQ(send(kSender, "Bob <bob@example.test>"), kOk) << servers_->logs();
    ASSERT_TRUE(servers_->wait_for("bob", 1)) << servers_->logs();
    const std::string message = read_file(servers_->messages("bob").front());
    // The newlines tie each match to a line end, and the one in front of the last text to a line
    // start as well. The stored file has LF line ends.
    for (const char *line : {"Return-Path: <j\xC3\xB6rg@example.test>\n",
                             "From: J\xC3\xB6rg <j\xC3\xB6rg@example.test>\n",
                             "Subject: Gr\xC3\xBC\xC3\x9F" "e\n", "\nHallo J\xC3\xB6rg\n"})
        EXPECT_NE(message.find(line), std::string::npos) << visible(line) << "\n" << visible(message);
    const std::string log = read_file(files_.file("transcript.log"));
    EXPECT_NE(log.find("C: MAIL FROM:<j\xC3\xB6rg@example.test> SMTPUTF8\n"), std::string::npos)
        << log;
}

TEST_F(RelayWithoutSmtpUtf8, EndsAfterEhloWithQuitAlone) {
    // The recipient is plain ASCII here, so the sender's local part is the only address that needs
    // SMTPUTF8.
    ASSERT_EQ(send(kSender, "bob@example.test"), TSKERR_SMTPUTF8_UNAVAILABLE) << servers_->logs();
    const std::string log = ended_session_log();
    // The total of 2 equals ehlo plus quit, so no other command was sent; a MAIL as well would
    // give commands=3.
    EXPECT_NE(log.find(" ehlo=1 quit=1 commands=2"), std::string::npos) << log;
    EXPECT_EQ(log.find(" mail="), std::string::npos) << log;
    // Leaves time for a delivery, so that the empty mailbox isn't just the result of looking too
    // early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(servers_->messages("bob").empty());
}

}  // namespace
}  // namespace tsk::test
