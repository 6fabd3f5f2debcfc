/*
 * Plays a prepared conversation to a single client and records what that client sends. A test
 * chains steps into a Script; a ScriptServer listens on a loopback address and runs the steps in
 * serve() on its own thread. There read_more() collects the client's bytes in buffer_, and the
 * steps that wait for input move forward through it. The test gets the record from received(),
 * which first joins the thread through finish(), so the buffer is not read while it still grows.
 */
#include "support/script_server.h"

#include "support/harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tsk::test {

using Clock = std::chrono::steady_clock;

// The builder methods append steps and return the script, so calls can be chained in the order
// they will run. A piece size of 0 marks bytes to be sent in one go.
Script &Script::send(std::string_view bytes) {
    steps_.push_back({Step::Kind::Send, std::string(bytes), 0, 0});
    return *this;
}
// Sends piece bytes at a time with gap_ms between the pieces, to show how a client copes with
// replies that arrive in fragments.
Script &Script::send_pieces(std::string_view bytes, std::size_t piece, int gap_ms) {
    steps_.push_back({Step::Kind::Send, std::string(bytes), piece, gap_ms});
    return *this;
}
// Adds one waiting step per line, so line(2) waits for two line ends; a count of 0 or less adds
// nothing.
Script &Script::line(int count) {
    for (int i = 0; i < count; ++i) steps_.push_back({Step::Kind::Line, {}, 0, 0});
    return *this;
}
Script &Script::data() {
    steps_.push_back({Step::Kind::Data, {}, 0, 0});
    return *this;
}
Script &Script::bdat() {
    steps_.push_back({Step::Kind::Bdat, {}, 0, 0});
    return *this;
}
Script &Script::pause(int ms) {
    steps_.push_back({Step::Kind::Pause, {}, 0, ms});
    return *this;
}
// Steps added after close() or reset() are never run.
Script &Script::close() {
    steps_.push_back({Step::Kind::Close, {}, 0, 0});
    return *this;
}
Script &Script::reset() {
    steps_.push_back({Step::Kind::Reset, {}, 0, 0});
    return *this;
}

namespace {

std::atomic<unsigned> g_servers_made{0};

// send may take only a part, so the rest is offered again. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would end the test process.
void send_bytes(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // the client is gone; the record shows what it got
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

// Does not return: it either ends the process or throws, so callers must have released what they
// hold before the call.
void skip_test(const std::string &why) {
    GTEST_MESSAGE_AT_(__FILE__, __LINE__, why.c_str(), ::testing::TestPartResult::kSkip);
    const ::testing::UnitTest &run = *::testing::UnitTest::GetInstance();
    const ::testing::TestInfo *test = run.current_test_info();
    if (run.test_to_run_count() == 1 && test != nullptr) {
        // The only test of this process, as ctest runs them: end it here as
        // skipped. Unwinding could meet a thread the test still runs.
        std::printf("[  SKIPPED ] %s.%s\n", test->test_suite_name(), test->name());
        std::fflush(stdout);
        // _Exit runs no destructors or exit handlers and flushes no streams, so the output and the
        // temporary folders are dealt with by hand first. The status is 0, which leaves the
        // printed line to tell that the test was skipped.
        remove_live_temp_dirs_after_exit();
        std::_Exit(0);
    }
    // Otherwise leave the test body by an exception that the test runner
    // takes as an outcome reported already, not as a failure.
    throw ::testing::AssertionException(
        ::testing::TestPartResult(::testing::TestPartResult::kSkip, __FILE__, __LINE__, why.c_str()));
}

// The port is fixed by the caller, so servers stay apart by address. The limit counts from here
// and covers both the wait for the client and the conversation.
ScriptServer::ScriptServer(std::uint16_t port, Script script, std::chrono::milliseconds limit)
    : port_(port), script_(std::move(script)), end_(Clock::now() + limit) {
    // A loopback address of our own: 127.0.a.b, never 127.0.0.1, starting from
    // a point that differs between processes and between servers.
    unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u +
                    g_servers_made.fetch_add(1) * 40503u;
    for (unsigned attempt = 0; attempt < 4000 && listen_fd_ < 0; ++attempt) {
        unsigned n = (seed + attempt) % 60000u;
        unsigned a = n / 254u, b = n % 254u + 1u;
        if (a == 0 && b == 1) continue;
        std::string host = "127.0." + std::to_string(a) + "." + std::to_string(b);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && ::listen(fd, 8) == 0) {
            listen_fd_ = fd;
            host_ = host;
            break;
        }
        // Kept before close, which may change errno.
        int err = errno;
        ::close(fd);
        if (err == EACCES || err == EPERM)
            skip_test("binding port " + std::to_string(port) +
                      " is not permitted for this user: run the tests as root or in a private "
                      "network namespace (unshare -rn, as scripts/test.sh does)");
        // Only an address in use is a reason to try the next one; other errors end the search.
        if (err != EADDRINUSE)
            throw std::runtime_error("bind " + host + ":" + std::to_string(port) + ": " +
                                     std::strerror(err));
    }
    if (listen_fd_ < 0) throw std::runtime_error("no free loopback address");
    // Started last, when the socket and host_ are set and nothing more can throw here; destroying
    // a std::thread that is still running would end the program.
    thread_ = std::thread([this] { serve(); });
}

// sa holds port 0, so the kernel picks a free port on ::1 and getsockname reads it back into
// port_. There is no second attempt: a host without ::1 gets the exception.
ScriptServer::ScriptServer(Ipv6, Script script, std::chrono::milliseconds limit)
    : port_(0), script_(std::move(script)), end_(Clock::now() + limit) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error("bind [::1]: " + std::string(std::strerror(err)));
    }
    listen_fd_ = fd;
    host_ = "::1";
    port_ = ntohs(sa.sin6_port);
    thread_ = std::thread([this] { serve(); });
}

ScriptServer::~ScriptServer() { finish(); }

// Ends the server for good. If the client has connected, this waits until the script has run and
// the client has closed, or the limit passes, so close the client first.
std::string ScriptServer::received() {
    finish();
    return buffer_;
}

// stop_ ends only the wait for a client, not a conversation under way. The descriptors are closed
// after the join because the thread uses them until then. A second call does nothing.
void ScriptServer::finish() {
    if (finished_) return;
    finished_ = true;
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (conn_fd_ >= 0) ::close(conn_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    conn_fd_ = listen_fd_ = -1;
}

// True means that at least one new byte was added. False means the deadline passed, with
// timed_out_ set, or the connection ended or failed. buffer_ holds the whole stream, pieces_ the
// same bytes as each recv gave them.
bool ScriptServer::read_more(Clock::time_point deadline) {
    char chunk[65536];
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline) {
            timed_out_ = true;
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd pfd{conn_fd_, POLLIN, 0};
        // The cast above rounds down, so with 0.4 ms left it gives 0; the added 1 makes poll sleep
        // instead of spinning until the deadline.
        int rc = ::poll(&pfd, 1, static_cast<int>(left < 50 ? left + 1 : 50));
        if (rc < 0 && errno != EINTR) return false;
        if (rc <= 0) continue;
        ssize_t n = ::recv(conn_fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // closed or reset by the client
        buffer_.append(chunk, static_cast<std::size_t>(n));
        pieces_.emplace_back(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

void ScriptServer::serve() {
    // Wait for the client. Once stop_ is set, one last look at the queue
    // catches a connection that completed before the test stopped waiting.
    for (;;) {
        // Read before the poll on purpose: if stop_ is set during the poll, the loop still goes
        // round once more and looks at the queue without waiting.
        bool last_look = stop_.load();
        pollfd pfd{listen_fd_, POLLIN, 0};
        int rc = ::poll(&pfd, 1, last_look ? 0 : 50);
        if (rc > 0) {
            conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn_fd_ >= 0) break;
        }
        if (last_look) return;
        if (Clock::now() >= end_) {
            timed_out_ = true;
            return;
        }
    }
    connected_ = true;

    // Position in buffer_ up to which the script has used the input. Bytes after it stay for the
    // next steps, so if "A\r\nB\r\n" arrives at once, a second line step finds its line without
    // reading.
    std::size_t consumed = 0;
    bool open = true;
    for (const Script::Step &step : script_.steps()) {
        switch (step.kind) {
        case Script::Step::Kind::Send:
            if (step.piece == 0) {
                send_bytes(conn_fd_, step.bytes.data(), step.bytes.size());
            } else {
                // 10 bytes in pieces of 4 go out as 4, 4 and 2, with a gap before the second and
                // the third.
                for (std::size_t at = 0; at < step.bytes.size(); at += step.piece) {
                    if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
                    send_bytes(conn_fd_, step.bytes.data() + at,
                               std::min(step.piece, step.bytes.size() - at));
                }
            }
            break;
        case Script::Step::Kind::Line:
            for (;;) {
                std::size_t lf = buffer_.find('\n', consumed);
                if (lf != std::string::npos) {
                    consumed = lf + 1;
                    break;
                }
                // Leaving here, as in the other waiting steps, keeps script_done_ unset, which
                // tells a broken-off conversation from a finished one.
                if (!read_more(end_)) return;
            }
            break;
        case Script::Step::Kind::Data:
            for (;;) {
                // In an empty message the end line comes first, with its CR LF already used by the
                // step before. Otherwise each round searches again from consumed, so an end mark
                // split over two reads is still found.
                if (buffer_.compare(consumed, 3, ".\r\n") == 0) {
                    consumed += 3;
                    break;
                }
                std::size_t end = buffer_.find("\r\n.\r\n", consumed);
                if (end != std::string::npos) {
                    consumed = end + 5;
                    break;
                }
                if (!read_more(end_)) return;
            }
            break;
        // Waits for the whole command line, then for as many bytes as it announces. "BDAT 5 LAST"
        // reads as 5, because the conversion stops at the space.
        case Script::Step::Kind::Bdat: {
            std::size_t lf;
            while ((lf = buffer_.find('\n', consumed)) == std::string::npos) {
                if (!read_more(end_)) return;
            }
            // "BDAT " and the size; anything else reads as size 0.
            const std::size_t size = buffer_.compare(consumed, 5, "BDAT ") == 0
                                         ? std::strtoull(buffer_.c_str() + consumed + 5, nullptr, 10)
                                         : 0;
            consumed = lf + 1;
            // Written as a difference because consumed never passes the buffer's size, while
            // consumed + size could overflow for a huge announced size.
            while (buffer_.size() - consumed < size) {
                if (!read_more(end_)) return;
            }
            consumed += size;
            break;
        }
        // Nothing is read during the pause; what the client sends meanwhile waits in the socket.
        case Script::Step::Kind::Pause:
            std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
            break;
        case Script::Step::Kind::Close:
            // FIN now; what the client still sends is read and recorded below.
            ::shutdown(conn_fd_, SHUT_WR);
            open = false;
            break;
        case Script::Step::Kind::Reset: {
            // Linger with a time of 0 makes close send a reset instead of a normal end. conn_fd_
            // is then cleared so that finish() does not close the number again, and nothing more
            // is recorded.
            linger lg{1, 0};
            ::setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            ::close(conn_fd_);
            conn_fd_ = -1;
            script_done_ = true;
            return;
        }
        }
        // The break inside the switch leaves only the switch, so this one ends the script.
        if (!open) break;
    }
    script_done_ = true;
    // Goes on recording until the client closes. A client that stays connected past the limit sets
    // timed_out_ even though the script is done.
    while (read_more(end_)) {
    }
}

}  // namespace tsk::test
