// run_command on POSIX: /bin/sh -c COMMAND through posix_spawn, standard input
// from /dev/null, standard output through a pipe, standard error left to the
// host. Every descriptor this opens is close-on-exec, so none leaks into the
// command or into other children the host starts meanwhile.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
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

Result run_command(const char *command_line, std::uint32_t timeout_ms, std::string &first_line,
                   CommandOutcome &outcome) {
    first_line.clear();
    outcome = CommandOutcome{};
    if (command_line == nullptr || *command_line == '\0') return TSKERR_CREDENTIAL_COMMAND;
    const std::uint64_t deadline = monotonic_ms() + timeout_ms;

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        outcome.system_error = errno;
        return TSKERR_CREDENTIAL_COMMAND;
    }
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);

    SpawnActions actions;
    SpawnAttr attr;
    if (!actions.ok || !attr.ok) return TSKERR_CREDENTIAL_COMMAND;
    // dup2 clears close-on-exec on the copy, so only fd 1 reaches the command.
    ::posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions.actions, write_end.fd, 1);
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
    char *argv[] = {sh, dash_c, const_cast<char *>(command_line), nullptr};
    Child child;
    int rc = ::posix_spawn(&child.pid, sh, &actions.actions, &attr.attr, argv, environ);
    if (rc != 0) {
        child.pid = -1;
        outcome.system_error = rc;
        return TSKERR_CREDENTIAL_COMMAND;
    }
    write_end.reset();  // the pipe ends when the command (and what it started) closes it

    FirstLine line;
    char chunk[4096];
    int status = 0;
    bool reaped = false;
    bool unknown = false;  // the host reaps its children itself (SIGCHLD ignored)
    bool eof = false;
    // Reads until the output ends; checks now and then whether the command
    // has ended, so that something it left running in the background with
    // the pipe open cannot hold the call to the time limit.
    auto check_child = [&] {
        for (;;) {
            pid_t w = ::waitpid(child.pid, &status, WNOHANG);
            if (w == child.pid) reaped = true;
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) unknown = true;
            return;
        }
    };
    auto drain_queued = [&] {  // what the command wrote before it ended
        for (;;) {
            pollfd pfd{read_end.fd, POLLIN, 0};
            if (::poll(&pfd, 1, 0) <= 0) return;
            ssize_t got = ::read(read_end.fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            line.feed(chunk, static_cast<std::size_t>(got));
        }
    };
    while (!eof) {
        std::uint64_t now = monotonic_ms();
        if (now >= deadline) break;
        std::uint64_t slice = deadline - now < 50 ? deadline - now : 50;
        pollfd pfd{read_end.fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(slice));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) {
            check_child();
            if (reaped || unknown) {
                drain_queued();
                break;
            }
            continue;
        }
        ssize_t got = ::read(read_end.fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0)
            eof = true;
        else
            line.feed(chunk, static_cast<std::size_t>(got));
    }
    wipe_bytes(chunk, sizeof chunk);

    // The output has ended, so the command is ending: wait for it up to the
    // time limit. One still running then is killed and reaped by Child.
    while (eof && !reaped && !unknown) {
        check_child();
        if (reaped || unknown || monotonic_ms() >= deadline) break;
        sleep_ms(2);
    }
    if (reaped || unknown) child.pid = -1;
    if (!reaped && !unknown) {
        outcome.end = CommandEnd::TimedOut;
        return TSKERR_CREDENTIAL_COMMAND;  // Child kills and reaps it
    }
    if (line.too_long()) {
        outcome.end = CommandEnd::TooLong;
        return TSKERR_CREDENTIAL_COMMAND;
    }
    if (reaped && WIFSIGNALED(status)) {
        outcome.end = CommandEnd::Signalled;
        outcome.exit_status = WTERMSIG(status);
        return TSKERR_CREDENTIAL_COMMAND;
    }
    outcome.end = CommandEnd::Exited;
    outcome.exit_status = reaped ? WEXITSTATUS(status) : 0;
    if (outcome.exit_status != 0) return TSKERR_CREDENTIAL_COMMAND;
    line.take(first_line);
    if (first_line.empty()) return TSKERR_CREDENTIAL_COMMAND;
    return kOk;
}

}  // namespace tsk::plat
