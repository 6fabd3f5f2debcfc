// The library's own file and pipe I/O never takes the host down and never
// waits without a bound: writes that raise no signal, sources that must be
// regular files, pipes opened without waiting for a reader, POP3 message
// data with a size limit and a least rate, connecting bounded in time, and
// a fetch killed half-way that leaves nothing behind.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pop3/pop3.h"
#include "settings/settings.h"
#include "support/harness.h"
#include "support/script_server.h"
#include "tessik32.h"

namespace tsk::test {
namespace {

const std::string kRetr = "USER alice\r\nPASS secret\r\nRETR 1\r\n";

Script logged_in() {
    return Script().send("+OK ready\r\n").line().send("+OK\r\n").line().send("+OK\r\n").line();
}

// A settings file for one POP3 host with the given keys, named by
// TESSIK32_CONFIG for the life of the object.
struct Pop3Settings {
    Pop3Settings(const TempDir &dir, const std::string &host, const std::string &keys)
        : path(dir.file("tessik32.conf")) {
        write_file(path, "[pop3 " + host + "]\n" + keys);
        env = std::make_unique<ScopedEnv>("TESSIK32_CONFIG", path);
    }
    std::string path;
    std::unique_ptr<ScopedEnv> env;
};

// Sets a signal's disposition for the life of the object.
struct SignalDisposition {
    SignalDisposition(int sig, void (*handler)(int)) : sig(sig) {
        struct sigaction sa {};
        sa.sa_handler = handler;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, &old);
    }
    ~SignalDisposition() { ::sigaction(sig, &old, nullptr); }
    int sig;
    struct sigaction old {};
};

// ---- no signal from a write ----------------------------------------------------------

// With SIGPIPE and SIGXFSZ at their defaults, a signal from the library's
// write would end this test process: a pipe whose reader quits and the file
// size limit come back as codes, and nothing is left beside the output.
TEST(QuietWrites, BrokenPipeAndFileSizeLimitGiveCodesNotSignals) {
    SignalDisposition pipe_default(SIGPIPE, SIG_DFL);
    SignalDisposition fsize_default(SIGXFSZ, SIG_DFL);
    const std::string big = std::string(512 * 1024, 'x') + "\r\n.\r\n";
    const Script serving = logged_in().send("+OK\r\n").send_pieces(big, 65536, 0).line();

    // A pipe whose reader takes a little and goes away.
    auto fetch_into_quitting_pipe = [&] {
        TempDir dir;
        const std::string fifo = dir.file("pipe");
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        ::fcntl(fd, F_SETFL, 0);
        std::thread reader([fd] {
            pollfd p{fd, POLLIN, 0};
            char buf[100];
            if (::poll(&p, 1, 10000) > 0) { ssize_t n = ::read(fd, buf, sizeof buf); (void)n; }
            ::close(fd);
        });
        ScriptServer server(110, serving);
        Result r = bounded([&] { return GetPOP3(server.host().c_str(), "alice", "secret", 1, fifo.c_str()); });
        reader.join();
        EXPECT_EQ(server.received(), kRetr);  // no DELE, no QUIT
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"pipe"});
        return r;
    };
    EXPECT_EQ(fetch_into_quitting_pipe(), 109u);  // ERROR_BROKEN_PIPE
    {
        TempDir dir;
        const std::string out = dir.file("mail.txt");
        write_file(out, "old");
        struct rlimit old_limit {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        struct rlimit small = old_limit;
        small.rlim_cur = 64 * 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        ScriptServer server(110, serving);
        Result r = bounded([&] { return GetPOP3(server.host().c_str(), "alice", "secret", 1, out.c_str()); });
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
        EXPECT_EQ(r, 223u);  // ERROR_FILE_TOO_LARGE
        EXPECT_EQ(server.received(), kRetr);
        EXPECT_EQ(read_file(out), "old");
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"mail.txt"});
    }
    // A signal the host raised itself while blocking it stays its own, and
    // its mask is as it was.
    sigset_t pipe_only, old_mask, pending, after;
    ::sigemptyset(&pipe_only);
    ::sigaddset(&pipe_only, SIGPIPE);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask), 0);
    ::raise(SIGPIPE);
    EXPECT_EQ(fetch_into_quitting_pipe(), 109u);
    ::sigpending(&pending);
    EXPECT_TRUE(::sigismember(&pending, SIGPIPE));
    ::pthread_sigmask(SIG_BLOCK, nullptr, &after);
    EXPECT_TRUE(::sigismember(&after, SIGPIPE));
    EXPECT_FALSE(::sigismember(&after, SIGXFSZ));
    int sig = 0;
    ::sigwait(&pipe_only, &sig);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// ---- sources and outputs that would wait ---------------------------------------------

TEST(BoundedFiles, PipesAndDevicesAsSourcesOrOutputsNeverWait) {
    TempDir dir;
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *name;
        bool send;  // SendSMTPEx with the path as the attachment; else GetPOP3 into it
        std::string path;
        std::uint32_t encoding;
        Result code;
    };
    const Case cases[] = {
        {"pipe as the attachment", true, fifo, ENCODE_AUTO, kAccessDenied},
        {"pipe as the attachment, base64", true, fifo, ENCODE_BASE64, kAccessDenied},
        {"endless device as the attachment", true, "/dev/zero", ENCODE_TEXT, kAccessDenied},
        {"endless device as the attachment, uuencoded", true, "/dev/zero", ENCODE_UU, kAccessDenied},
        {"pipe without a reader as the output", false, fifo, 0, kNoPipeReader},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(c.send ? 25 : 110, Script().send(c.send ? "220 hi\r\n" : "+OK\r\n"),
                            std::chrono::seconds(5));
        Stopwatch clock;
        Result r = bounded([&] {
            return c.send ? SendSMTPEx(server.host().c_str(), "a@b.c", "d@e.f", nullptr, nullptr, "s",
                                       nullptr, nullptr, "text", c.path.c_str(), 1, c.encoding)
                          : GetPOP3(server.host().c_str(), "alice", "secret", 1, c.path.c_str());
        });
        EXPECT_EQ(r, c.code);
        EXPECT_LT(clock.ms(), 2000);
        server.received();
        EXPECT_FALSE(server.connected()) << "refused only after connecting";
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"pipe"});
}

// A pipe that takes nothing is given up after the receive time-out; the
// output reached through /dev/fd is written straight into.
TEST(BoundedFiles, PipeOutputThatStopsTakingTimesOutAndDevFdIsAPipe) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string path = "/dev/fd/" + std::to_string(ends[1]);
    // Nobody reads: the pipe fills and the write waits, bounded.
    const std::string big = std::string(256 * 1024, 'y') + "\r\n.\r\n";
    ScriptServer stuck(110, logged_in().send("+OK\r\n").send(big).line());
    plat::File out;
    ASSERT_EQ(plat::open_direct_output(path.c_str(), 1000, out), kOk);
    Stopwatch clock;
    Result r = bounded([&] { return POP3Retrieve(stuck.host().c_str(), "alice", "secret", 1, out, 1000); });
    EXPECT_EQ(r, kOperationTimedOut);
    EXPECT_GE(clock.ms(), 900);
    EXPECT_LT(clock.ms(), 3000);
    EXPECT_EQ(stuck.received(), kRetr);
    (void)plat::close(out);
    ::close(ends[0]);
    ::close(ends[1]);

    // The same kind of path through the export, with a reader.
    ASSERT_EQ(::pipe(ends), 0);
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    });
    ScriptServer server(110, logged_in().send("+OK\r\nhello\r\n.\r\n").line().send("+OK\r\n").line().send("+OK\r\n"));
    const std::string fd_path = "/dev/fd/" + std::to_string(ends[1]);
    EXPECT_EQ(bounded([&] { return GetPOP3(server.host().c_str(), "alice", "secret", 1, fd_path.c_str()); }), kOk);
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_EQ(got, "hello\r\n.\r\n");
}

// ---- message data: size and rate ------------------------------------------------------

TEST(MessageBounds, EndlessStreamStopsAtMaxSizeAndADripBelowTheRate) {
    // Endless: far more than max_size, never an end line.
    {
        TempDir dir;
        const std::string out = dir.file("mail.txt");
        ScriptServer server(110, logged_in().send("+OK\r\n").send_pieces(std::string(1 << 20, 'z'), 8192, 0));
        Pop3Settings settings(dir, server.host(), "max_size = 4k\nallow_plain_auth = yes\n");
        Stopwatch clock;
        EXPECT_EQ(bounded([&] { return GetPOP3(server.host().c_str(), "alice", "secret", 1, out.c_str()); }),
                  TSKERR_MESSAGE_TOO_LARGE);
        EXPECT_LT(clock.ms(), 3000);
        EXPECT_EQ(server.received(), kRetr);
        EXPECT_FALSE(file_exists(out));
    }
    // Exactly at the limit is taken: the end line counts.
    {
        const std::string data = std::string(4091, 'a') + "\r\n.\r\n";  // 4096 bytes
        for (std::uint64_t limit : {std::uint64_t{4096}, std::uint64_t{4095}}) {
            SCOPED_TRACE(limit);
            TempDir dir;
            ScriptServer server(110, logged_in().send("+OK\r\n" + data).line().send("+OK\r\n"));
            plat::File file;
            ASSERT_EQ(plat::create_always(dir.file("m").c_str(), file), kOk);
            Pop3Route route;
            route.max_size = limit;
            EXPECT_EQ(bounded([&] { return POP3Retrieve(route, server.host().c_str(), "alice", "secret", 0, file, 2000); }),
                      limit == 4096 ? kOk : TSKERR_MESSAGE_TOO_LARGE);
        }
    }
    // A byte every 150 ms with a 1 s receive time-out: each receive is in
    // time, the rate is far below 1 KiB/s. With no minimum it completes.
    const std::string drip = "0123456789\r\n.\r\n";
    for (std::uint32_t rate : {cfg::kDefaultMinRate, 0u}) {
        SCOPED_TRACE(rate);
        TempDir dir;
        ScriptServer server(110, logged_in().send("+OK\r\n").send_pieces(drip, 1, 150).line().send("+OK\r\n"));
        plat::File file;
        ASSERT_EQ(plat::create_always(dir.file("m").c_str(), file), kOk);
        Pop3Route route;
        route.min_rate = rate;
        Stopwatch clock;
        Result r = bounded([&] { return POP3Retrieve(route, server.host().c_str(), "alice", "secret", 0, file, 1000); });
        EXPECT_EQ(r, rate == 0 ? kOk : TSKERR_TOO_SLOW);
        if (rate != 0) {
            EXPECT_GE(clock.ms(), 900);
            EXPECT_LT(clock.ms(), 1900);
        }
        (void)plat::close(file);
        if (rate == 0) {
            EXPECT_EQ(read_file(dir.file("m")), drip);
        }
    }
}

// ---- connecting ---------------------------------------------------------------------------

// A listener whose accept queue is full drops further connection attempts:
// the connect waits the connect time-out, not the system's minutes.
TEST(BoundedConnect, FullAcceptQueueEndsAtTheConnectTimeOut) {
    const char *host = "127.0.241.7";
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1110);
    ::inet_pton(AF_INET, host, &sa.sin_addr);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(lfd, 0), 0);
    // Fill the queue: connections that are never accepted.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        fillers.push_back(fd);
    }
    ::usleep(100 * 1000);
    struct Case {
        std::uint32_t recv_ms, connect_ms;
        long long low, high;
    };
    for (const Case &c : {Case{1000, 0, 900, 2500}, Case{10000, 500, 400, 2000}}) {
        SCOPED_TRACE(c.connect_ms);
        TempDir dir;
        plat::File file;
        ASSERT_EQ(plat::create_always(dir.file("m").c_str(), file), kOk);
        Pop3Route route;
        route.port = 1110;
        route.connect_timeout_ms = c.connect_ms;
        Stopwatch clock;
        Result r = bounded([&] { return POP3Retrieve(route, host, "alice", "secret", 0, file, c.recv_ms); });
        EXPECT_EQ(r, kWsaTimedOut);
        EXPECT_GE(clock.ms(), c.low);
        EXPECT_LT(clock.ms(), c.high);
    }
    for (int fd : fillers) ::close(fd);
    ::close(lfd);
}

// ---- a fetch killed half-way ---------------------------------------------------------------

TEST(CrashLeftovers, FetchKilledInsideTheMessageLeavesOnlyTheOldOutput) {
    TempDir dir;
    const std::string out = dir.file("mail.txt");
    write_file(out, "old");
    ScriptServer server(110, logged_in().send("+OK\r\n" + std::string(100000, 'p')).pause(5000),
                        std::chrono::seconds(10));
    const std::string host = server.host();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        GetPOP3(host.c_str(), "alice", "secret", 1, out.c_str());
        ::_exit(0);
    }
    // Wait until part of the message has reached the new copy.
    bool written = false;
    for (int i = 0; i < 100 && !written; ++i) {
        ::usleep(50 * 1000);
        std::string fds = "/proc/" + std::to_string(child) + "/fd";
        struct stat st {};
        written = ::stat(fds.c_str(), &st) == 0 && [&] {
            for (int fd = 3; fd < 64; ++fd) {
                char link[512];
                std::string at = fds + "/" + std::to_string(fd);
                ssize_t n = ::readlink(at.c_str(), link, sizeof link - 1);
                if (n <= 0) continue;
                link[n] = '\0';
                struct stat fs {};
                if (std::strncmp(link, dir.path().c_str(), dir.path().size()) == 0 &&
                    ::stat(at.c_str(), &fs) == 0 && fs.st_size >= 100000)
                    return true;
            }
            return false;
        }();
    }
    EXPECT_TRUE(written) << "the fetch never wrote its copy";
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"mail.txt"});
    EXPECT_EQ(read_file(out), "old");
}

// ---- settings keys ------------------------------------------------------------------------

TEST(MessageBounds, SettingsKeysAndTheirDefaults) {
    struct Case {
        const char *keys;
        bool valid;
        std::uint64_t max_size;
        std::uint32_t min_rate;
        std::uint32_t connect_ms;
    };
    const std::uint64_t two_gib = std::uint64_t{2} << 30;
    const Case cases[] = {
        {"", true, two_gib, 1024, 0},
        {"max_size = 0\nmin_rate = 0\n", true, 0, 0, 0},
        {"max_size = 4096\n", true, 4096, 1024, 0},
        {"max_size = 4k\nmin_rate = 2K\n", true, 4096, 2048, 0},
        {"max_size = 10M\n", true, 10u << 20, 1024, 0},
        {"max_size = 3G\n", true, std::uint64_t{3} << 30, 1024, 0},
        {"connect_timeout = 5\n", true, two_gib, 1024, 5000},
        {"max_size = lots\n", false, 0, 0, 0},
        {"max_size = -1\n", false, 0, 0, 0},
        {"max_size = k\n", false, 0, 0, 0},
        {"min_rate = 1.5k\n", false, 0, 0, 0},
        {"connect_timeout = 0\n", false, 0, 0, 0},
        {"connect_timeout = 3601\n", false, 0, 0, 0},
        {"connect_timeout = 1k\n", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        cfg::Settings settings;
        unsigned line = 0;
        Result r = cfg::parse(std::string("[pop3 h]\n") + c.keys, settings, line);
        EXPECT_EQ(r, c.valid ? kOk : TSKERR_CONFIG);
        if (!c.valid) continue;
        cfg::HostSettings hs;
        ASSERT_EQ(cfg::lookup(settings, cfg::Protocol::Pop3, "h", hs), kOk);
        Pop3Route route = POP3RouteFor(hs);
        EXPECT_EQ(route.max_size, c.max_size);
        EXPECT_EQ(route.min_rate, c.min_rate);
        EXPECT_EQ(route.connect_timeout_ms, c.connect_ms);
    }
    // A host without a section has the same bounds.
    Pop3Route plain = POP3RouteFor(cfg::HostSettings{});
    EXPECT_EQ(plain.max_size, two_gib);
    EXPECT_EQ(plain.min_rate, 1024u);
}

// ---- out of descriptors -----------------------------------------------------------------

// With every descriptor taken, the settings search gives the resource code 4,
// not a settings error (990006), whether it reads a file or finds none, and
// a send ends with it before anything else.
TEST(ResourceCodes, OutOfDescriptorsGives4) {
    TempDir dir;
    const std::string conf = dir.file("tessik32.conf");
    write_file(conf, "[pop3 h]\nmax_size = 1k\n");
    const std::string attachment = dir.file("a.txt");
    write_file(attachment, "text\n");
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    struct rlimit low = old_limit;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    Result settings_rc = 0, send_rc = 0;
    {
        ScopedEnv named("TESSIK32_CONFIG", conf);
        cfg::HostSettings hs;
        settings_rc = cfg::load_host_settings(cfg::Protocol::Pop3, "h", "", hs);
    }
    {
        ScopedEnv none("TESSIK32_CONFIG", dir.file("missing.conf"));
        send_rc = SendSMTPEx("127.0.241.9", "a@b.c", "d@e.f", nullptr, nullptr, "s", nullptr,
                             nullptr, "m", attachment.c_str(), 1, ENCODE_TEXT);
    }
    for (int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
    EXPECT_FALSE(taken.empty());
    EXPECT_EQ(settings_rc, kTooManyOpenFiles);
    EXPECT_EQ(send_rc, kTooManyOpenFiles);
}

// ---- the replaced output keeps its owner --------------------------------------------------

TEST(ReplacedOutput, KeepsOwnerGroupAndMode) {
    if (!can_give_files_away()) skip_test("giving a file to another user needs root outside a user namespace");
    TempDir dir;
    const std::string out = dir.file("mail.txt");
    write_file(out, "old");
    ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
    ScriptServer server(110, logged_in().send("+OK\r\nnew\r\n.\r\n").line().send("+OK\r\n").line().send("+OK\r\n"));
    EXPECT_EQ(bounded([&] { return GetPOP3(server.host().c_str(), "alice", "secret", 1, out.c_str()); }), kOk);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(out), "new\r\n.\r\n");
}

}  // namespace
}  // namespace tsk::test
