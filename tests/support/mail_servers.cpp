/*
 * Runs private mail servers for a test by handing start and stop to a shell launcher, and works on
 * their mailboxes directly as files. start() locks the address, makes a temporary folder, runs the
 * launcher through run_program() and loads the KEY=value summary found in that folder. Ports,
 * paths and the mailbox methods rest on that summary, so they need a start() that returned true.
 * stop() ends the servers first and frees the lock last, and the destructor calls it too.
 */
#include "support/mail_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/un.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tsk::test {

namespace fs = std::filesystem;

namespace {

const std::string kLauncher = std::string(TSK_SOURCE_DIR) + "/scripts/mail-servers.sh";

// Effective uid 0 is not enough, since a user namespace can map any user to it. The initial
// namespace maps the full range onto itself, "0 0 4294967295", and only that passes. If the map
// cannot be opened, the starting values 1, 1, 0 stay and the answer is false.
bool real_root() {
    if (::geteuid() != 0) return false;
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 1, outside = 1, count = 0;
    map >> inside >> outside >> count;
    return inside == 0 && outside == 0 && count == 4294967295ul;
}

bool executable(const char *path) { return ::access(path, X_OK) == 0; }

}  // namespace

// Output goes to an unlinked temporary file instead of a pipe, so a program that prints a lot
// cannot block on a full pipe, and a background process that keeps the descriptor open cannot hold
// up the reading.
int run_program(const std::vector<std::string> &argv, std::string *output,
                std::chrono::milliseconds limit) {
    if (argv.empty()) return -1;
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    char out_path[] = "/tmp/tessik-run-XXXXXX";
    int out = ::mkstemp(out_path);
    if (out < 0) return -1;
    ::unlink(out_path);

    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out);
        return -1;
    }
    // When execvp fails the child ends with 127, and the caller gets that as an ordinary exit
    // status. _exit skips the exit handlers and buffers copied from the parent.
    if (pid == 0) {
        ::setpgid(0, 0);  // a time-out ends the program and everything it started
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool ended = false;
    // Polled every 10 ms because a blocking waitpid could not observe the limit.
    while (!ended) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The negative pid addresses the whole process group; the waitpid after it reaps the killed
    // child, so no zombie stays.
    if (!ended) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // The child's descriptors share one file offset with out, which now stands at the end of the
    // output, hence the seek to the start before reading.
    if (output != nullptr) {
        output->clear();
        char buf[4096];
        ::lseek(out, 0, SEEK_SET);
        for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) output->append(buf, static_cast<std::size_t>(n));
    }
    ::close(out);
    if (!ended || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Only IPv4 results are asked for, which is what makes the cast to sockaddr_in valid. The
// comparison is on text, so address must be in plain dotted form such as 127.0.50.2.
bool resolves_to(const std::string &name, const std::string &address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
    bool match = false;
    for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        auto *sin = reinterpret_cast<sockaddr_in *>(a->ai_addr);
        ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        match = match || address == text;
    }
    ::freeaddrinfo(found);
    return match;
}

// host must be a numeric address: inet_pton refuses a name, and the result is then false without a
// connection attempt.
bool accepts(const std::string &host, unsigned port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1 &&
              ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// sa holds port 0, so bind lets the kernel choose and getsockname reads the choice back. The
// socket is closed before returning, so nothing reserves the port and two calls may give the same
// one.
unsigned free_ipv6_port() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof sa;
    unsigned port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
        port = ntohs(sa.sin6_port);
    ::close(fd);
    return port;
}

MailServers::~MailServers() { stop(); }

// Gives the first obstacle found, programs before privileges. Effective uid 0 in a user namespace
// is enough for Dovecot alone; with_postfix adds the stricter real_root() test.
std::string MailServers::unavailable(bool with_postfix) {
    if (!executable("/usr/sbin/dovecot")) return "Dovecot is not installed (scripts/setup.sh test)";
    if (!executable("/usr/bin/openssl")) return "openssl is not installed (scripts/setup.sh test)";
    if (::geteuid() != 0)
        return "the private mail servers need root or a private user and network namespace "
               "(scripts/test.sh runs the tests in one)";
    if (with_postfix) {
        if (!executable("/usr/sbin/postfix")) return "Postfix is not installed (scripts/setup.sh test)";
        if (!real_root()) return "the private Postfix needs root; it cannot run in a user namespace";
    }
    return {};
}

// Stops an earlier run first, so one object can be started again. After a failed launch the folder
// and the lock are kept, so logs() still works until stop() or the destructor cleans up.
bool MailServers::start(const std::string &address, const std::vector<std::string> &options) {
    stop();
    error_.clear();
    // Servers of another test process on this address: wait until they are
    // gone. The lock is an abstract socket name, which belongs to the network
    // namespace the servers listen in, goes with its process and leaves no file.
    std::string name = std::string(1, '\0') + "tessik32-mail-servers-" + address;
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // The leading zero byte makes the name abstract, and every byte counted in size belongs to it.
    // Both the copy and size are therefore cut to the same length, within sun_path.
    std::memcpy(where.sun_path, name.data(), std::min(name.size(), sizeof where.sun_path));
    auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                       std::min(name.size(), sizeof where.sun_path));
    lock_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lock_ < 0) {
        error_ = std::string("cannot make the servers' lock: ") + std::strerror(errno);
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    // Binding alone takes the lock; nobody listens or connects. Only EADDRINUSE is worth waiting
    // for, any other error ends the wait at once.
    while (::bind(lock_, reinterpret_cast<sockaddr *>(&where), size) != 0) {
        if (errno != EADDRINUSE || std::chrono::steady_clock::now() > deadline) {
            error_ = "servers of another test still hold " + address + " (" + std::strerror(errno) + ")";
            ::close(lock_);
            lock_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    dir_ = std::make_unique<TempDir>();
    std::vector<std::string> argv = {kLauncher, "start", dir_->path(), address};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--watch");
    argv.push_back(std::to_string(::getpid()));  // stopped even if this process dies
    // Set before the launch, so that stop() also clears away servers that a failed launcher left
    // half started.
    running_ = true;
    int status = run_program(argv, &error_);
    if (status != 0) {
        error_ = "mail-servers.sh start: status " + std::to_string(status) + "\n" + error_;
        return false;
    }
    std::istringstream env(read_file(dir_->path() + "/servers.env"));
    // Split at the first '=', so a value may contain more of them: "CA=/tmp/a=b" gives CA the
    // value "/tmp/a=b". Lines without '=' are passed over.
    for (std::string line; std::getline(env, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

// The launcher needs the folder to stop the servers, so the folder goes after it. The lock goes
// last, or a waiting test process could start on ports still in use. Calling this twice does no
// harm, and error_ stays readable.
void MailServers::stop() {
    if (running_) {
        std::string out;
        run_program({kLauncher, "stop", dir_->path()}, &out);
        running_ = false;
    }
    dir_.reset();
    values_.clear();
    if (lock_ >= 0) {
        ::close(lock_);
        lock_ = -1;
    }
}

std::string MailServers::value(const std::string &key) const {
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

// 0 when the key is absent; std::stoul throws when the value does not start with a number.
unsigned MailServers::port(const std::string &key) const {
    std::string v = value(key);
    return v.empty() ? 0 : static_cast<unsigned>(std::stoul(v));
}

std::string MailServers::maildir(const std::string &user) const {
    return value("MAIL") + "/" + user + "/Maildir";
}

// The owner is changed while the file is still in tmp/, so the message appears in new/ complete
// and with its final owner. A chown that fails is reported as a test failure, but the message is
// moved all the same.
void MailServers::deliver(const std::string &user, const std::string &name, const std::string &message) {
    // Written under tmp/ and moved into new/, as a delivery does.
    std::string tmp = maildir(user) + "/tmp/" + name;
    write_file(tmp, message);
    std::string owner = value("OWNER");
    // OWNER is read as numeric "uid:gid", such as "1000:1000"; without a colon the owner is left
    // as it is.
    auto colon = owner.find(':');
    if (colon != std::string::npos &&
        ::chown(tmp.c_str(), static_cast<uid_t>(std::stoul(owner.substr(0, colon))),
                static_cast<gid_t>(std::stoul(owner.substr(colon + 1)))) != 0)
        ADD_FAILURE() << "chown " << tmp << ": " << std::strerror(errno);
    fs::rename(tmp, maildir(user) + "/new/" + name);
}

// A folder that is missing or cannot be read sets ec and adds nothing, so the result may be empty
// without an error.
std::vector<std::string> MailServers::messages(const std::string &user) const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const char *sub : {"new", "cur"})
        for (auto it = fs::directory_iterator(maildir(user) + "/" + sub, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            found.push_back(it->path().string());
    // Compared by file name without the folder, so new/ and cur/ mix: cur/1 comes before new/2.
    // The order is that of text, which puts "10" before "9".
    std::sort(found.begin(), found.end(), [](const std::string &a, const std::string &b) {
        return fs::path(a).filename() < fs::path(b).filename();
    });
    return found;
}

// Waits for at least count messages but succeeds only with exactly count. With three present and
// count 2 it returns false at once, so unexpected extra mail is noticed.
bool MailServers::wait_for(const std::string &user, std::size_t count, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (messages(user).size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return messages(user).size() == count;
}

// Needs the temporary folder, so call it before stop(). A log that does not exist is left out.
std::string MailServers::logs() const {
    std::string out;
    for (const char *name : {"dovecot.log", "postfix.log"}) {
        std::string path = folder() + "/" + name;
        if (file_exists(path)) out += std::string("== ") + name + "\n" + read_file(path);
    }
    return out;
}

}  // namespace tsk::test
