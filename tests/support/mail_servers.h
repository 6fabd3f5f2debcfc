// Private Dovecot and Postfix for tests, through scripts/mail-servers.sh: a
// test CA, a server certificate, users with Maildirs, the servers stopped
// again when the object goes. One lock per loopback address keeps tests in
// other processes off the same ports until the servers are gone.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/harness.h"

namespace tsk::test {

// Runs a program (argv[0] looked up on PATH) with standard input from
// /dev/null, and returns its exit status (-1: it could not run, or was killed
// after limit). Its standard output and error go to *output when given.
int run_program(const std::vector<std::string> &argv, std::string *output,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// Whether name resolves to address here (the test hosts file is in place).
bool resolves_to(const std::string &name, const std::string &address);

// Whether something accepts TCP connections at host:port (IPv4).
bool accepts(const std::string &host, unsigned port);

// A free TCP port on ::1 at the time of the call, 0 when there is no ::1.
unsigned free_ipv6_port();

class MailServers {
public:
    MailServers() = default;
    ~MailServers();
    MailServers(const MailServers &) = delete;
    MailServers &operator=(const MailServers &) = delete;

    // Why the servers cannot run here, or empty when they can (the relay only
    // with with_postfix).
    static std::string unavailable(bool with_postfix);

    // Starts them on address with the launcher's options; false with the
    // launcher's output in error() when they did not start.
    bool start(const std::string &address, const std::vector<std::string> &options);
    void stop();
    const std::string &error() const { return error_; }

    // A value from the launcher's summary (ADDRESS, CA, POP3, SUBMISSION, ...).
    std::string value(const std::string &key) const;
    unsigned port(const std::string &key) const;
    std::string ca_file() const { return value("CA"); }
    std::string folder() const { return dir_ ? dir_->path() : std::string(); }
    std::string maildir(const std::string &user) const;

    // Puts a message into the user's mailbox as delivered.
    void deliver(const std::string &user, const std::string &name, const std::string &message);
    // The messages in the user's mailbox (new and cur), oldest name first.
    std::vector<std::string> messages(const std::string &user) const;
    // Waits until the mailbox holds count messages; false when it does not in time.
    bool wait_for(const std::string &user, std::size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // The servers' logs, for failure messages.
    std::string logs() const;

private:
    std::unique_ptr<TempDir> dir_;
    std::map<std::string, std::string> values_;
    std::string error_;
    int lock_ = -1;
    bool running_ = false;
};

}  // namespace tsk::test
