// GetPOP3 against a real POP3 server: a private Dovecot instance with its own
// configuration under the build tree, listening on a loopback address of its
// own, passwd-file login and a Maildir, stopped again at the end.

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "frame/result_codes.h"
#include "tessik32.h"

namespace tsk::test {
namespace {

namespace fs = std::filesystem;

constexpr const char *kDovecot = "/usr/sbin/dovecot";
constexpr unsigned kMailUid = 65534;  // the mailbox belongs to nobody, never to root

bool can_bind(const std::string &host) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(110);
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

bool accepts(const std::string &host) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(110);
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

class PrivateDovecot {
public:
    PrivateDovecot() {
        root_ = std::string(TSK_BINARY_DIR) + "/dovecot-" + std::to_string(::getpid());
        fs::remove_all(root_);
        fs::create_directories(root_ + "/run");
        fs::create_directories(root_ + "/state");
        for (const char *sub : {"new", "cur", "tmp"}) fs::create_directories(maildir() + "/" + sub);
        // 127.0.241.0 to 127.0.250.255: outside the scripted servers' range.
        for (unsigned n = static_cast<unsigned>(::getpid()) % 2540, tries = 0; tries < 2540;
             ++tries, n = (n + 1) % 2540) {
            std::string host = "127.0." + std::to_string(241 + n / 254) + "." +
                               std::to_string(n % 254 + 1);
            if (can_bind(host)) {
                host_ = host;
                break;
            }
        }
        write_file(root_ + "/passwd", "alice:{PLAIN}secret:" + std::to_string(kMailUid) + ":" +
                                          std::to_string(kMailUid) + "::" + root_ + "/home/alice\n");
        write_file(config(),
                   "base_dir = " + root_ + "/run\n"
                   "state_dir = " + root_ + "/state\n"
                   "log_path = " + root_ + "/log\n"
                   "protocols = pop3\n"
                   "listen = " + host_ + "\n"
                   "ssl = no\n"
                   "disable_plaintext_auth = no\n"
                   "auth_mechanisms = plain\n"
                   "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + root_ + "/passwd\n}\n"
                   "userdb {\n  driver = passwd-file\n  args = " + root_ + "/passwd\n}\n"
                   "mail_location = maildir:~/Maildir\n"
                   "service pop3-login {\n  inet_listener pop3 {\n    address = " + host_ +
                   "\n    port = 110\n  }\n}\n");
    }

    ~PrivateDovecot() {
        stop();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Starts the server in the foreground as a child of this process (it
    // goes with it should the test process die) and waits until it listens.
    bool start() {
        if (host_.empty()) return false;
        own_mailbox();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            std::string conf = config();
            ::execl(kDovecot, kDovecot, "-F", "-c", conf.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 300; ++i) {
            if (accepts(host_)) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // Puts a message into the mailbox as delivered (LF line ends).
    void deliver(const std::string &name, const std::string &message) {
        write_file(maildir() + "/new/" + name, message);
        own_mailbox();
    }

    std::size_t messages() const {
        std::size_t n = 0;
        for (const char *sub : {"new", "cur"})
            for (auto it = fs::directory_iterator(maildir() + "/" + sub); it != fs::directory_iterator();
                 ++it)
                ++n;
        return n;
    }

    const std::string &host() const { return host_; }
    std::string log() const { return file_exists(root_ + "/log") ? read_file(root_ + "/log") : ""; }
    std::string folder() const { return root_; }

private:
    std::string config() const { return root_ + "/dovecot.conf"; }
    std::string maildir() const { return root_ + "/home/alice/Maildir"; }
    void own_mailbox() {
        std::string home = root_ + "/home";
        // Best effort: without root (a private user namespace) the change of
        // owner is refused and the files stay the caller's.
        if (::chown(home.c_str(), kMailUid, kMailUid) != 0) return;
        for (const auto &entry : fs::recursive_directory_iterator(home))
            if (::chown(entry.path().c_str(), kMailUid, kMailUid) != 0) return;
    }

    std::string root_;
    std::string host_;
    pid_t pid_ = -1;
};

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
    if (::access(kDovecot, X_OK) != 0) GTEST_SKIP() << "no " << kDovecot;
    PrivateDovecot server;
    const std::string message = big_message();
    server.deliver("1000000000.M1P1.tessik", message);
    ASSERT_TRUE(server.start()) << server.log();
    TempDir dir;
    std::string path = dir.file("mail.txt");
    const std::string want = on_the_wire(message);

    // Without the delete flag the message stays.
    Result kept = bounded([&] { return GetPOP3(server.host().c_str(), "alice", "secret", 0, path.c_str()); });
    EXPECT_EQ(kept, kOk) << server.log();
    ASSERT_TRUE(file_exists(path));
    EXPECT_TRUE(read_file(path) == want) << "file " << read_file(path).size() << " bytes, want "
                                         << want.size();
    EXPECT_EQ(server.messages(), 1u);

    Result taken = bounded([&] { return GetPOP3(server.host().c_str(), "alice", "secret", 1, path.c_str()); });
    EXPECT_EQ(taken, kOk) << server.log();
    ASSERT_TRUE(file_exists(path));
    EXPECT_TRUE(read_file(path) == want);
    EXPECT_EQ(server.messages(), 0u);

    // The mailbox is empty now: the server refuses RETR 1, and the file from
    // before keeps its message; a fresh path stays absent.
    Result empty = bounded([&] { return GetPOP3(server.host().c_str(), "alice", "secret", 1, path.c_str()); });
    EXPECT_EQ(empty, POP3ERR_NOMAIL);
    EXPECT_TRUE(read_file(path) == want);

    Result refused = bounded([&] { return GetPOP3(server.host().c_str(), "alice", "wrong", 1, path.c_str()); });
    EXPECT_EQ(refused, POP3ERR_PASS);
    EXPECT_TRUE(read_file(path) == want);
    const std::string fresh = dir.file("fresh.txt");
    refused = bounded([&] { return GetPOP3(server.host().c_str(), "alice", "wrong", 1, fresh.c_str()); });
    EXPECT_EQ(refused, POP3ERR_PASS);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"mail.txt"});
}

}  // namespace
}  // namespace tsk::test
