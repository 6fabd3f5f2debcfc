// run_command on POSIX: /bin/sh -c COMMAND through posix_spawn, standard input
// from /dev/null, standard output through a pipe, standard error left to the
// host. Every descriptor this opens is close-on-exec, so none leaks into the
// command or into other children the host starts meanwhile.

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/command.h"
#include "platform/command_output.h"
#include "platform/platform.h"

extern char **environ;

namespace tsk::plat {

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    bool ok = false;
    SpawnActions() { ok = ::posix_spawn_file_actions_init(&actions) == 0; }
    ~SpawnActions() {
        if (ok) ::posix_spawn_file_actions_destroy(&actions);
    }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    bool ok = false;
    SpawnAttr() { ok = ::posix_spawnattr_init(&attr) == 0; }
    ~SpawnAttr() {
        if (ok) ::posix_spawnattr_destroy(&attr);
    }
};

// The child: killed and reaped if it is still there when the owner goes, so
// no early return leaves a running command or a zombie behind. It leads a
// process group of its own, so whatever the shell started goes with it.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

void sleep_ms(unsigned ms) {
    timespec ts{0, static_cast<long>(ms) * 1000000L};
    while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

}  // namespace

namespace {

// The command runs in a shell of its own under a small wrapper shell that
// reports its exit status on a pipe (fd 3) the moment it ends. So the status
// is known even when the host ignores SIGCHLD (its children are then reaped
// by the system and waitpid learns nothing), and the call ends when the
// command does, not when everything holding its output has gone. The command
// does not get fd 3, so nothing it leaves running holds the status pipe.
constexpr char kWrapper[] = "sh -c \"$1\" 3>&-; printf '%d\\n' \"$?\" >&3";

// A descriptor at 10 or above, close-on-exec: never one of 0, 1 or 3, which
// the child's dup2 calls fill.
bool high_fd(Fd &fd) {
    int moved = ::fcntl(fd.fd, F_DUPFD_CLOEXEC, 10);
    if (moved < 0) return false;
    fd.reset();
    fd.fd = moved;
    return true;
}

}  // namespace

Result run_command(const char *command_line, std::uint32_t timeout_ms, std::string &first_line,
                   CommandOutcome &outcome) {
    first_line.clear();
    outcome = CommandOutcome{};
    if (command_line == nullptr || *command_line == '\0') return TSKERR_CREDENTIAL_COMMAND;
    const std::uint64_t deadline = monotonic_ms() + timeout_ms;

    int ends[2], status_ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        outcome.system_error = errno;
        return TSKERR_CREDENTIAL_COMMAND;
    }
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);
    if (::pipe2(status_ends, O_CLOEXEC) != 0) {
        outcome.system_error = errno;
        return TSKERR_CREDENTIAL_COMMAND;
    }
    Fd status_read(status_ends[0]);
    Fd status_write(status_ends[1]);
    if (!high_fd(write_end) || !high_fd(status_write)) {
        outcome.system_error = errno;
        return TSKERR_CREDENTIAL_COMMAND;
    }

    SpawnActions actions;
    SpawnAttr attr;
    if (!actions.ok || !attr.ok) return TSKERR_CREDENTIAL_COMMAND;
    // dup2 clears close-on-exec on the copy, so only fds 1 and 3 reach the wrapper.
    ::posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions.actions, write_end.fd, 1);
    ::posix_spawn_file_actions_adddup2(&actions.actions, status_write.fd, 3);
    // The command gets default signal handling and an empty mask, whatever
    // the host has set for itself (a host that ignores SIGPIPE, for example).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr.attr, &none);
    ::posix_spawnattr_setsigdefault(&attr.attr, &all);
    ::posix_spawnattr_setpgroup(&attr.attr, 0);
    ::posix_spawnattr_setflags(&attr.attr,
                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    char wrapper[sizeof kWrapper];
    std::memcpy(wrapper, kWrapper, sizeof kWrapper);
    char name[] = "tessik-command";
    char *argv[] = {sh, dash_c, wrapper, name, const_cast<char *>(command_line), nullptr};
    Child child;
    int rc = ::posix_spawn(&child.pid, sh, &actions.actions, &attr.attr, argv, environ);
    if (rc != 0) {
        child.pid = -1;
        outcome.system_error = rc;
        return TSKERR_CREDENTIAL_COMMAND;
    }
    write_end.reset();
    status_write.reset();

    FirstLine line;
    char chunk[4096];
    std::string status_text;
    bool status_known = false;  // the wrapper reported how the command ended
    bool status_gone = false;   // the wrapper ended without a report
    bool output_open = true;
    // Reads the output until the command has ended (its status arrives),
    // then what it wrote before that; the time limit bounds both.
    auto drain_queued = [&] {
        for (;;) {
            pollfd pfd{read_end.fd, POLLIN, 0};
            if (::poll(&pfd, 1, 0) <= 0) return;
            ssize_t got = ::read(read_end.fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            line.feed(chunk, static_cast<std::size_t>(got));
        }
    };
    while (!status_known && !status_gone) {
        std::uint64_t now = monotonic_ms();
        if (now >= deadline) break;
        std::uint64_t left = deadline - now;
        pollfd pfds[2] = {{status_read.fd, POLLIN, 0}, {output_open ? read_end.fd : -1, POLLIN, 0}};
        int ready = ::poll(pfds, 2, left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (pfds[1].revents != 0) {
            ssize_t got = ::read(read_end.fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0)
                output_open = false;
            else
                line.feed(chunk, static_cast<std::size_t>(got));
        }
        if (pfds[0].revents != 0) {
            char report[32];
            ssize_t got = ::read(status_read.fd, report, sizeof report);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                status_gone = true;
            } else {
                status_text.append(report, static_cast<std::size_t>(got));
                status_known = status_text.find('\n') != std::string::npos;
            }
        }
    }
    if (status_known && output_open) drain_queued();
    wipe_bytes(chunk, sizeof chunk);

    if (!status_known && !status_gone) {
        outcome.end = CommandEnd::TimedOut;
        return TSKERR_CREDENTIAL_COMMAND;  // Child kills the group and reaps it
    }
    // The wrapper ends right after its report: reap it (a host that ignores
    // SIGCHLD has the system do that, and waitpid then finds no child).
    int status = 0;
    bool reaped = false;
    for (;;) {
        pid_t w = ::waitpid(child.pid, &status, WNOHANG);
        if (w < 0 && errno == EINTR) continue;
        if (w != 0) {
            reaped = w == child.pid;
            child.pid = -1;
            break;
        }
        if (monotonic_ms() >= deadline) break;  // Child kills and reaps it
        sleep_ms(1);
    }
    if (!status_known) {
        // No report: the wrapper itself was ended, so the status is unknown.
        outcome.end = reaped && WIFSIGNALED(status) ? CommandEnd::Signalled : CommandEnd::Exited;
        outcome.exit_status = reaped && WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        return TSKERR_CREDENTIAL_COMMAND;
    }
    if (line.too_long()) {
        outcome.end = CommandEnd::TooLong;
        return TSKERR_CREDENTIAL_COMMAND;
    }
    const int code = std::atoi(status_text.c_str());
    if (code > 128) {  // the shell's form of a command ended by a signal
        outcome.end = CommandEnd::Signalled;
        outcome.exit_status = code - 128;
        return TSKERR_CREDENTIAL_COMMAND;
    }
    outcome.end = CommandEnd::Exited;
    outcome.exit_status = code;
    if (outcome.exit_status != 0) return TSKERR_CREDENTIAL_COMMAND;
    line.take(first_line);
    if (first_line.empty()) return TSKERR_CREDENTIAL_COMMAND;
    return kOk;
}

}  // namespace tsk::plat
