// Helper commands that print a token or password, and the credential sources
// built on them: first line, exit status, time limit, and what the log says.

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/command.h"
#include "settings/credentials.h"
#include "support/harness.h"

namespace tsk {
namespace {

using plat::CommandEnd;
using test::Stopwatch;
using test::TempDir;

// Gathers the result and both outputs of one call, so that they can be returned together from the
// lambda in run().
struct Ran {
    Result rc;
    std::string line;
    plat::CommandOutcome outcome;
};

Ran run(const std::string &command, std::uint32_t limit_ms = 5000) {
    return test::bounded([&] {
        Ran r{};
        r.rc = plat::run_command(command.c_str(), limit_ms, r.line, r.outcome);
        return r;
    });
}

// A failed command leaves the line empty. The status is the exit code after Exited, the signal
// number after Signalled, and -1 where the command never started or was stopped for its long line.
struct CommandCase {
    const char *name;
    const char *command;
    Result rc;
    const char *line;
    CommandEnd end;
    int status;
};

TEST(RunCommand, FirstLineAndEnd) {
    // The doubled backslashes leave the escapes for the shell's printf to expand. A first line of
    // just CR LF counts as empty and fails, even though "tok" follows. The 3,000,000 bytes after a
    // good line must still be read away, or head would block on a full pipe instead of ending with
    // status 0. The shell itself reports 127 for a command it cannot find.
    const CommandCase cases[] = {
        {"plain line", "printf 'tok-123\\n'", kOk, "tok-123", CommandEnd::Exited, 0},
        {"CR LF and more lines", "printf 'ya29.a0\\r\\nsecond\\r\\n'", kOk, "ya29.a0",
         CommandEnd::Exited, 0},
        {"no line end", "printf 'last'", kOk, "last", CommandEnd::Exited, 0},
        {"inner blanks kept", "echo ' a b '", kOk, " a b ", CommandEnd::Exited, 0},
        {"non-zero exit after a line", "echo tok; exit 3", TSKERR_CREDENTIAL_COMMAND, "",
         CommandEnd::Exited, 3},
        {"prints nothing", "true", TSKERR_CREDENTIAL_COMMAND, "", CommandEnd::Exited, 0},
        {"empty first line", "printf '\\r\\ntok\\n'", TSKERR_CREDENTIAL_COMMAND, "",
         CommandEnd::Exited, 0},
        {"not found", "/nonexistent/token-tool", TSKERR_CREDENTIAL_COMMAND, "",
         CommandEnd::Exited, 127},
        {"killed", "kill -9 $$", TSKERR_CREDENTIAL_COMMAND, "", CommandEnd::Signalled, 9},
        {"stdin is /dev/null", "readlink /proc/self/fd/0", kOk, "/dev/null", CommandEnd::Exited,
         0},
        {"large output after the line", "echo tok; head -c 3000000 /dev/zero", kOk, "tok",
         CommandEnd::Exited, 0},
        {"first line too long", "head -c 3000000 /dev/zero | tr '\\0' x; echo",
         TSKERR_CREDENTIAL_COMMAND, "", CommandEnd::TooLong, -1},
        {"empty command", "", TSKERR_CREDENTIAL_COMMAND, "", CommandEnd::NotStarted, -1},
    };
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.name);
        Ran r = run(c.command);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(r.outcome.end, c.end);
        EXPECT_EQ(r.outcome.exit_status, c.status);
    }
}

TEST(RunCommand, LongestLineAccepted) {
    // Exactly the greatest length is printed, without a line end, so an off-by-one in the limit
    // would turn this into a failure.
    std::string cmd = "head -c " + std::to_string(plat::kMaxCommandLine) + " /dev/zero | tr '\\0' t";
    Ran r = run(cmd);
    EXPECT_EQ(r.rc, kOk);
    EXPECT_EQ(r.line, std::string(plat::kMaxCommandLine, 't'));
}

TEST(RunCommand, HangingCommandIsKilledAtTheLimit) {
    TempDir dir;
    // The shell writes the process id of its background sleep here, which lets the test look up
    // that child after the kill.
    std::string pid_file = dir.file("pid");
    Stopwatch clock;
    // The shell's own child must go too, not only the shell.
    Ran r = run("sleep 30 & echo $! > " + pid_file + "; printf 'part'; wait", 300);
    long long took = clock.ms();
    EXPECT_EQ(r.rc, TSKERR_CREDENTIAL_COMMAND);
    EXPECT_EQ(r.outcome.end, CommandEnd::TimedOut);
    // The "part" printed before the limit is thrown away: a command that was stopped yields no
    // line, not a half one.
    EXPECT_EQ(r.line, "");
    EXPECT_GE(took, 250);
    // Far below the 30 s of the sleep, so the call cannot have waited for the child to finish.
    EXPECT_LT(took, 3000);
    // Killed: the process is gone (or a zombie until the system reaps it).
    const std::string stat = "/proc/" + test::read_file(pid_file).substr(0, test::read_file(pid_file).find('\n')) + "/stat";
    // In "12 (sleep) S 1" the last ")" is at index 9 and the state letter two further on, at 11.
    // The search runs from the end because a process name may itself contain ")". A missing file,
    // or one without the bracket, counts as gone.
    auto running = [&] {
        if (!test::file_exists(stat)) return false;
        std::string text = test::read_file(stat);
        std::size_t paren = text.rfind(')');
        return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
    };
    // The kill may take a moment to show, so the state is polled for up to 100 rounds of 10 ms,
    // about a second.
    for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running()) << stat;
}

TEST(RunCommand, BackgroundChildHoldingTheOutputDoesNotDelay) {
    Stopwatch clock;
    // The sleep keeps the standard output it inherited, and just its error output is redirected.
    // Reading until the output closes would therefore take 3 s and break the bound below.
    Ran r = run("echo tok; sleep 3 2>/dev/null &", 10000);
    EXPECT_EQ(r.rc, kOk);
    EXPECT_EQ(r.line, "tok");
    EXPECT_LT(clock.ms(), 2000);
}

TEST(RunCommand, ConcurrentCallsKeepTheirOwnOutput) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so the elements never move. Each thread writes to its own
    // element, which needs no lock, and the results are read after the joins.
    std::vector<Ran> runs(8);
    for (std::size_t i = 0; i < runs.size(); ++i)
        threads.emplace_back([&runs, i] {
            // The short sleep makes the eight commands overlap, so output that went to the wrong
            // call would show.
            std::string cmd = "sleep 0.1; echo token-" + std::to_string(i);
            runs[i].rc = plat::run_command(cmd.c_str(), 5000, runs[i].line, runs[i].outcome);
        });
    for (std::thread &t : threads) t.join();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].rc, kOk) << i;
        EXPECT_EQ(runs[i].line, "token-" + std::to_string(i));
    }
}

TEST(RunCommand, HostThatIgnoresChildSignals) {
    // A host with SIGCHLD ignored has its children reaped by the system, so
    // waitpid learns nothing: the status still decides, a failure included.
    struct sigaction ignore {}, old{};
    // The setting holds for the whole process, so the four commands run first and the checks wait
    // until the old action is back.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &old);
    Ran r = run("echo tok");
    // This one is still running when the wait for it begins, unlike a command that may have ended
    // already.
    Ran slow = run("sleep 0.2; echo later");
    Ran failing = run("echo tok; exit 3");
    Ran killed = run("echo tok; kill -9 $$");
    ::sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(r.rc, kOk);
    EXPECT_EQ(r.line, "tok");
    EXPECT_EQ(slow.rc, kOk);
    EXPECT_EQ(slow.line, "later");
    EXPECT_EQ(failing.rc, TSKERR_CREDENTIAL_COMMAND);
    EXPECT_EQ(failing.line, "");
    EXPECT_EQ(failing.outcome.end, CommandEnd::Exited);
    EXPECT_EQ(failing.outcome.exit_status, 3);
    EXPECT_EQ(killed.rc, TSKERR_CREDENTIAL_COMMAND);
    EXPECT_EQ(killed.outcome.end, CommandEnd::Signalled);
    EXPECT_EQ(killed.outcome.exit_status, 9);
}

// The line is taken when the command exits, even while something it left
// behind keeps writing into the output.
TEST(RunCommand, BackgroundChildStillWritingDoesNotDelay) {
    Stopwatch clock;
    // The loop writes for at least 300 times 10 ms, or 3 s, so waiting for the output to close or
    // fall silent would exceed the 2000 ms bound.
    Ran r = run("echo tok; (i=0; while [ $i -lt 300 ]; do echo x; sleep 0.01; i=$((i+1)); done) &",
                10000);
    EXPECT_EQ(r.rc, kOk);
    EXPECT_EQ(r.line, "tok");
    EXPECT_LT(clock.ms(), 2000);
}

// ---- credential sources ------------------------------------------------------------

struct Resolved {
    Result rc;
    std::string secret;
    std::string log;
};

// Runs either resolver against a fresh log and returns the result, the secret and the log text.
// The inner block ends the transcript's life before its file is read.
template <class Resolve>
Resolved resolve(const cfg::HostSettings &hs, Resolve fn, std::uint32_t limit_ms = 5000) {
    TempDir dir;
    Resolved out{};
    {
        cfg::Transcript log;
        EXPECT_EQ(log.open(dir.file("t.log")), kOk);
        // The old value must not survive a failure; the tests of failing commands expect an empty
        // secret afterwards.
        cfg::Secret secret("stale");
        out.rc = test::bounded([&] { return fn(hs, limit_ms, log, secret); });
        out.secret = secret.str();
    }
    // A resolver that logs nothing may leave no file, and the log text then stays empty.
    if (test::file_exists(dir.file("t.log"))) out.log = test::read_file(dir.file("t.log"));
    return out;
}

TEST(Credentials, TokenCommandLogsItsStatusNeverTheToken) {
    cfg::HostSettings hs;
    hs.token_command = "printf 'ya29.secret-token\\r\\n'";
    Resolved ok = resolve(hs, cfg::resolve_token);
    EXPECT_EQ(ok.rc, kOk);
    EXPECT_EQ(ok.secret, "ya29.secret-token");
    EXPECT_NE(ok.log.find("token command exited with status 0\n"), std::string::npos) << ok.log;
    // Searching for the first characters alone also catches a token that was logged in part.
    EXPECT_EQ(ok.log.find("ya29"), std::string::npos) << ok.log;

    // The command prints a token and then fails. The exit status decides, so the token is neither
    // returned nor logged.
    hs.token_command = "echo ya29.partial; exit 7";
    Resolved failed = resolve(hs, cfg::resolve_token);
    EXPECT_EQ(failed.rc, TSKERR_CREDENTIAL_COMMAND);
    EXPECT_EQ(failed.secret, "");
    EXPECT_NE(failed.log.find("token command exited with status 7\n"), std::string::npos);
    EXPECT_EQ(failed.log.find("ya29"), std::string::npos) << failed.log;

    // Status 0 is not enough: without a line there is no token, and the log says so in words of
    // its own.
    hs.token_command = "true";
    Resolved empty = resolve(hs, cfg::resolve_token);
    EXPECT_EQ(empty.rc, TSKERR_CREDENTIAL_COMMAND);
    EXPECT_NE(empty.log.find("token command exited with status 0 and printed no line\n"),
              std::string::npos)
        << empty.log;

    hs.token_command = "sleep 20";
    // The limit of 200 ms reaches the command and appears in the log text.
    Resolved hung = resolve(hs, cfg::resolve_token, 200);
    EXPECT_EQ(hung.rc, TSKERR_CREDENTIAL_COMMAND);
    EXPECT_NE(hung.log.find("token command did not end within 200 ms and was stopped\n"),
              std::string::npos)
        << hung.log;
}

TEST(Credentials, TokenFile) {
    TempDir dir;
    cfg::HostSettings hs;
    hs.token_file = dir.file("token");
    // The first line is the token, without its CR LF, and later lines are ignored.
    test::write_file(hs.token_file, "file-token\r\nrefresh-later\n");
    ::chmod(hs.token_file.c_str(), 0600);
    Resolved ok = resolve(hs, cfg::resolve_token);
    EXPECT_EQ(ok.rc, kOk);
    EXPECT_EQ(ok.secret, "file-token");
    EXPECT_EQ(ok.log.find("file-token"), std::string::npos);

    ::chmod(hs.token_file.c_str(), 0644);
    // Mode 0644 lets other users read the file, which is refused with a code of its own before the
    // good token in it is used.
    EXPECT_EQ(resolve(hs, cfg::resolve_token).rc, TSKERR_CONFIG_PERMISSIONS);
    test::write_file(hs.token_file, "\n");
    ::chmod(hs.token_file.c_str(), 0600);
    // An empty first line, a missing file and no file name at all give the same configuration
    // error.
    EXPECT_EQ(resolve(hs, cfg::resolve_token).rc, TSKERR_CONFIG);
    hs.token_file = dir.file("missing");
    EXPECT_EQ(resolve(hs, cfg::resolve_token).rc, TSKERR_CONFIG);
    hs.token_file.clear();
    EXPECT_EQ(resolve(hs, cfg::resolve_token).rc, TSKERR_CONFIG);
}

TEST(Credentials, PasswordFromSettingsOrCommand) {
    cfg::HostSettings hs;
    EXPECT_FALSE(cfg::has_password_source(hs));
    // No source at all is a configuration error, while a command that runs and fails, as further
    // down, reports TSKERR_CREDENTIAL_COMMAND.
    EXPECT_EQ(resolve(hs, cfg::resolve_password).rc, TSKERR_CONFIG);

    hs.password_command = "echo 'from command'";
    EXPECT_TRUE(cfg::has_password_source(hs));
    Resolved cmd = resolve(hs, cfg::resolve_password);
    EXPECT_EQ(cmd.rc, kOk);
    EXPECT_EQ(cmd.secret, "from command");
    EXPECT_NE(cmd.log.find("password command exited with status 0\n"), std::string::npos);
    EXPECT_EQ(cmd.log.find("from command"), std::string::npos);

    hs.password_command = "exit 1";
    EXPECT_EQ(resolve(hs, cfg::resolve_password).rc, TSKERR_CREDENTIAL_COMMAND);

    // Cleared first so that the password in the settings is the sole source; which of the two wins
    // is not tested here.
    hs.password_command.clear();
    hs.password = cfg::Secret("in settings");
    Resolved direct = resolve(hs, cfg::resolve_password);
    EXPECT_EQ(direct.rc, kOk);
    EXPECT_EQ(direct.secret, "in settings");
}

}  // namespace
}  // namespace tsk
