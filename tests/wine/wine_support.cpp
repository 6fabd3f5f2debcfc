/*
 * Starts a Windows program under Wine, feeds it all commands through standard input and gathers
 * its output until both output pipes close or the time limit passes. Commands are joined with tabs
 * and newlines, so arguments with such bytes must be escaped before they are passed in. Standard
 * output is then split into lines, from which single values can be picked by key. Error output is
 * kept apart, and the exit code tells a normal end from a kill.
 */
#include "wine/wine_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tsk::test {

namespace {

// A pipe may accept only part of the data, so the loop continues from where the last write
// stopped. An interrupted write is retried; another error ends the loop without a report.
void write_all_fd(int fd, const std::string &bytes) {
    const char *p = bytes.data();
    std::size_t n = bytes.size();
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

int win_bits() {
    const char *bits = std::getenv("TSK_WIN_BITS");
    return bits != nullptr && std::strcmp(bits, "64") == 0 ? 64 : 32;
}

std::string win_bin(const std::string &file, int bits) {
    return std::string(bits == 64 ? TSK_WIN64_BIN : TSK_WIN32_BIN) + "/" + file;
}

WineRun run_winrun(const std::vector<std::vector<std::string>> &commands,
                   std::chrono::seconds limit, const std::function<void(int pid)> &started) {
    return run_wine_program(win_bin("winrun.exe"), commands, limit, started);
}

WineRun run_wine_program(const std::string &program,
                         const std::vector<std::vector<std::string>> &commands,
                         std::chrono::seconds limit, const std::function<void(int pid)> &started) {
    std::string input;
    for (const auto &command : commands) {
        for (std::size_t i = 0; i < command.size(); ++i) {
            if (i > 0) input += '\t';
            input += command[i];
        }
        input += '\n';
    }

    // Close-on-exec keeps the original pipe ends out of the child, while the dup2 copies on 0, 1
    // and 2 stay open. If the child inherited the write end of its own input, it would never see
    // the end of the commands.
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    std::vector<std::string> env_store;
    // Inherited values of these three are left out, so the ones appended below are the only
    // entries with those names.
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "WINEPREFIX=", 11) == 0 || std::strncmp(*e, "WINEDEBUG=", 10) == 0 ||
            std::strncmp(*e, "WINEARCH=", 9) == 0)
            continue;
        env_store.emplace_back(*e);
    }
    env_store.emplace_back(std::string("WINEPREFIX=") + TSK_WINEPREFIX);
    env_store.emplace_back("WINEDEBUG=-all");
    env_store.emplace_back("WINEARCH=win64");
    // These pointers reach into the strings of env_store, so they are collected only once it has
    // stopped growing. The null entry ends the list.
    std::vector<char *> envp;
    for (auto &s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string wine = TSK_WINE, exe = program, batch = "batch";
    char *argv[] = {wine.data(), exe.data(), batch.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, wine.c_str(), &actions, nullptr, argv, envp.data());
    // The child's pipe ends are closed next in this process too. While a write end stayed open
    // here, the read loop could not reach the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // posix_spawn returns the error number itself instead of setting errno.
    if (rc != 0) throw std::runtime_error(std::string("cannot start wine: ") + std::strerror(rc));
    // Called before any command is written, so the caller knows the process id before the work
    // begins.
    if (started) started(pid);

    // Closing the pipe afterwards marks the end of input, which is what ends the command loop of a
    // program such as tlsrun.
    write_all_fd(in_pipe[1], input);
    ::close(in_pipe[1]);

    WineRun run;
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        // The remaining time is worked out anew on each pass, so steady output does not extend the
        // limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            run.stderr_text += "[winrun killed after the time limit]";
            break;
        }
        int n = ::poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        for (pollfd &p : fds) {
            // A closed pipe with nothing left to read may report only POLLHUP. It has to lead to a
            // read as well, or the end would go unnoticed and the loop would spin.
            if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0) continue;
            char chunk[4096];
            ssize_t got = ::read(p.fd, chunk, sizeof chunk);
            if (got <= 0) {
                ::close(p.fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                p.fd = -1;
                --open_fds;
                continue;
            }
            (p.fd == out_pipe[0] ? out : run.stderr_text).append(chunk, static_cast<std::size_t>(got));
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0) ::close(p.fd);
    // Waiting also reaps a killed child. Death by a signal is not a normal exit, so it gives -1.
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

    std::size_t start = 0;
    while (start < out.size()) {
        // Both line endings are accepted, and a final newline adds no empty line: "a\r\nb\n" gives
        // "a" and "b".
        std::size_t lf = out.find('\n', start);
        std::string line = out.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        run.lines.push_back(line);
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return run;
}

// For example, /tmp/ca.pem becomes Z:\tmp\ca.pem.
std::string wine_path(const std::string &unix_path) {
    std::string out = "Z:";
    for (char c : unix_path) out += c == '/' ? '\\' : c;
    return out;
}

// Produces the escapes that unescape in tlsrun.cpp reads back. Raw tabs or newlines would split
// the argument or the command.
std::string winrun_text(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\\') out += "\\\\";
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else out += static_cast<char>(c);
    }
    return out;
}

std::string field(const std::string &line, const std::string &key) {
    std::string tag = key + "=";
    std::size_t at = 0;
    while ((at = line.find(tag, at)) != std::string::npos) {
        // The key must start the line or follow a blank, so looking for "me" does not hit the end
        // of "same=3". In "send=0 ms=15" the key "ms" gives "15".
        if (at == 0 || line[at - 1] == ' ') {
            std::size_t start = at + tag.size();
            // text= runs to the end of the line; other fields end at a blank.
            if (key == "text") return line.substr(start);
            std::size_t end = line.find(' ', start);
            return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
        at += tag.size();
    }
    return "";
}

}  // namespace tsk::test
