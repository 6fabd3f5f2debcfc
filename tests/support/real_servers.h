// The private Postfix and Dovecot of the real-server tests, started once per
// test suite on mail.tessik.test (127.0.50.2) with users alice and bob, and
// what the tests need to read their mail back.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/mail_servers.h"

namespace tsk::test {

inline constexpr const char *kName = "mail.tessik.test";
inline constexpr const char *kAddress = "127.0.50.2";

class RealServers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        skip_ = MailServers::unavailable(true);
        if (skip_.empty() && !resolves_to(kName, kAddress))
            skip_ = std::string(kName) + " does not name " + kAddress +
                    " here; scripts/test.sh adds tests/hosts to the hosts file of the tests";
        if (!skip_.empty()) return;
        v6_smtp_ = free_ipv6_port();
        v6_pop3_ = free_ipv6_port();
        servers_ = new MailServers;
        std::vector<std::string> options = {"--name", kName, "--postfix", "--user", "alice:alice-secret",
                                            "--user", "bob:bob-secret"};
        if (v6_smtp_ != 0 && v6_pop3_ != 0 && v6_smtp_ != v6_pop3_)
            options.insert(options.end(), {"--v6-smtp", std::to_string(v6_smtp_), "--v6-pop3",
                                           std::to_string(v6_pop3_)});
        else
            v6_smtp_ = v6_pop3_ = 0;
        started_ = servers_->start(kAddress, options);
    }
    static void TearDownTestSuite() {
        delete servers_;
        servers_ = nullptr;
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_TRUE(started_) << servers_->error();
        for (const char *user : {"alice", "bob"})
            for (const std::string &m : servers_->messages(user)) std::remove(m.c_str());
    }

    static std::string url(const std::string &scheme, unsigned port, const std::string &path = "") {
        return scheme + "://" + kName + ":" + std::to_string(port) + path;
    }
    static std::string ca() { return servers_->ca_file(); }
    static unsigned port(const char *key) { return servers_->port(key); }

    // curl with a time bound of its own; the output holds its error text.
    static int curl(std::vector<std::string> args, std::string *output) {
        args.insert(args.begin(), {"curl", "-sS", "--max-time", "20"});
        return run_program(args, output);
    }
    // Submits the message file as alice@example.test to bob@example.test.
    static int submit(const std::string &to_url, std::vector<std::string> args, const std::string &file,
                      std::string *output) {
        args.insert(args.begin(), to_url);
        args.insert(args.end(), {"--mail-from", "alice@example.test", "--mail-rcpt", "bob@example.test",
                                 "-T", file});
        return curl(args, output);
    }

    static inline MailServers *servers_ = nullptr;
    static inline std::string skip_;
    static inline bool started_ = false;
    static inline unsigned v6_smtp_ = 0, v6_pop3_ = 0;
};

// Splits off the header lines a relay puts in front of a message it
// delivers (trace and delivery lines, with their continuation lines).
inline std::string relay_lines(const std::string &fetched, std::string *rest) {
    static const std::vector<std::string> added = {"Return-Path:", "X-Original-To:", "Delivered-To:", "Received:"};
    std::size_t at = 0;
    for (;;) {
        std::size_t end = fetched.find("\r\n", at);
        if (end == std::string::npos) break;
        std::string line = fetched.substr(at, end - at);
        bool trace = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        for (const std::string &name : added) trace = trace || line.rfind(name, 0) == 0;
        if (!trace) break;
        at = end + 2;
    }
    *rest = fetched.substr(at);
    return fetched.substr(0, at);
}

}  // namespace tsk::test
