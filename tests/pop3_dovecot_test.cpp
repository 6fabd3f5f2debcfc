// GetPOP3 against a real POP3 server: a private Dovecot on a loopback
// address of its own, with passwd-file login and a Maildir.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/mail_servers.h"
#include "frame/result_codes.h"
#include "tessik32.h"

namespace tsk::test {
namespace {

constexpr const char *kHost = "127.0.50.3";

// A few MiB of text: lines of every length, some starting with one or more dots.
std::string big_message() {
    std::string m = "From: sender@example.org\nTo: alice@example.org\nSubject: big\n\n";
    unsigned seed = 7;
    while (m.size() < 5u * 1024 * 1024) {
        seed = seed * 1103515245u + 12345u;
        switch ((seed >> 24) % 8) {
        case 0: m += ".\n"; break;
        case 1: m += "..two dots\n"; break;
        case 2: m += ".leading dot " + std::to_string(seed) + "\n"; break;
        case 3: m += "\n"; break;
        default: m += std::string((seed >> 8) % 200, static_cast<char>('A' + (seed >> 4) % 26)) + "\n";
        }
    }
    return m;
}

// What a POP3 server sends for a stored message: CR LF line ends, a dot in
// front of every line that begins with one, then the terminating line.
std::string on_the_wire(const std::string &stored) {
    std::string out;
    std::size_t start = 0;
    while (start < stored.size()) {
        std::size_t lf = stored.find('\n', start);
        if (stored[start] == '.') out += '.';
        out.append(stored, start, lf - start);
        out += "\r\n";
        start = lf + 1;
    }
    return out + ".\r\n";
}

TEST(POP3Dovecot, RetrievesAManyMegabyteMessageWholeAndDeletesIt) {
    if (std::string why = MailServers::unavailable(false); !why.empty()) GTEST_SKIP() << why;
    MailServers server;
    ASSERT_TRUE(server.start(kHost, {"--user", "alice:secret"})) << server.error();
    const std::string message = big_message();
    server.deliver("alice", "1000000000.M1P1.tessik", message);
    TempDir dir;
    std::string path = dir.file("mail.txt");
    const std::string want = on_the_wire(message);

    // Without the delete flag the message stays.
    Result kept = bounded([&] { return GetPOP3(kHost, "alice", "secret", 0, path.c_str()); });
    EXPECT_EQ(kept, kOk) << server.logs();
    ASSERT_TRUE(file_exists(path));
    EXPECT_TRUE(read_file(path) == want) << "file " << read_file(path).size() << " bytes, want "
                                         << want.size();
    EXPECT_EQ(server.messages("alice").size(), 1u);

    Result taken = bounded([&] { return GetPOP3(kHost, "alice", "secret", 1, path.c_str()); });
    EXPECT_EQ(taken, kOk) << server.logs();
    ASSERT_TRUE(file_exists(path));
    EXPECT_TRUE(read_file(path) == want);
    EXPECT_EQ(server.messages("alice").size(), 0u);

    // The mailbox is empty now: the server refuses RETR 1, and the file from
    // before keeps its message; a fresh path stays absent.
    Result empty = bounded([&] { return GetPOP3(kHost, "alice", "secret", 1, path.c_str()); });
    EXPECT_EQ(empty, POP3ERR_NOMAIL);
    EXPECT_TRUE(read_file(path) == want);

    Result refused = bounded([&] { return GetPOP3(kHost, "alice", "wrong", 1, path.c_str()); });
    EXPECT_EQ(refused, POP3ERR_PASS);
    EXPECT_TRUE(read_file(path) == want);
    const std::string fresh = dir.file("fresh.txt");
    refused = bounded([&] { return GetPOP3(kHost, "alice", "wrong", 1, fresh.c_str()); });
    EXPECT_EQ(refused, POP3ERR_PASS);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"mail.txt"});
}

// The servers go with the object, and with the process that started them
// even when it dies without stopping them.
TEST(POP3Dovecot, ServersEndWithTheirOwnerAndLeaveThePortsFree) {
    if (std::string why = MailServers::unavailable(false); !why.empty()) GTEST_SKIP() << why;
    {
        MailServers server;
        ASSERT_TRUE(server.start(kHost, {})) << server.error();
        EXPECT_TRUE(accepts(kHost, server.port("POP3")));
        EXPECT_TRUE(accepts(kHost, server.port("POP3S")));
    }
    EXPECT_FALSE(accepts(kHost, 110));
    EXPECT_FALSE(accepts(kHost, 995));

    // A child starts them and ends at once, telling its folder: the
    // launcher's watch stops them, and the folder is removed here after.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        MailServers orphaned;
        bool started = orphaned.start(kHost, {});
        std::string folder = orphaned.folder();
        ssize_t n = ::write(pipe_fds[1], folder.data(), folder.size());
        ::_exit(started && n == static_cast<ssize_t>(folder.size()) ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string folder;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) folder.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !accepts(kHost, 110) && !accepts(kHost, 995);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "servers of a dead process still listen on " << kHost;
    if (gone && folder.rfind("/tmp/tessik-test-", 0) == 0) std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tsk::test
