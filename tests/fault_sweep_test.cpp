// Every platform operation along each export's path is failed in turn: a
// successful run is traced first (every operation it reaches, in order),
// then the 1st, 2nd, ... nth operation of it fails, one per run. Each
// failure before the request is settled must give a non-zero code, send
// nothing after it, and leave the output path and the attached file as they
// were; a failure after it (QUIT) leaves the result 0. No failure may leave a
// descriptor or a TSK file behind; the ASan build also checks for leaks.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/harness.h"
#include "support/leave_nothing.h"
#include "support/script_server.h"
#include "tessik32.h"

namespace tsk::test {
namespace {

using plat::fault::Event;
using plat::fault::Op;

const char *op_name(Op op) {
    static const char *const names[] = {"Alloc", "OpenRead", "Create", "Read",   "Write",
                                        "Close", "TempFile", "Send",   "Recv",   "Replace",
                                        "Connect", "Socket", "Resolve", "Remove", "Sync"};
    return static_cast<std::size_t>(op) < std::size(names) ? names[static_cast<int>(op)] : "?";
}

// The code each failure reports: what the system gives for such a failure.
Result code_of(Op op) {
    switch (op) {
    case Op::Alloc: return kNotEnoughMemory;
    case Op::Read: return 30;  // ERROR_READ_FAULT
    case Op::Write:
    case Op::Close: return kDiskFull;
    case Op::Send:
    case Op::Recv: return kWsaConnReset;
    case Op::Connect: return kWsaConnRefused;
    case Op::Socket: return 10055;  // WSAENOBUFS
    case Op::Resolve: return kWsaHostNotFound;
    default: return kAccessDenied;
    }
}

// One export's path: the server it talks to, the call, and the file that
// must stay as it was when the call fails (the output, or the attachment).
struct Path {
    const char *name;
    std::uint16_t port;
    Script script;
    std::string file;                   // the path that is watched
    std::optional<std::string> before;  // its content before the call (none: absent)
    std::optional<std::string> after;   // its content after a successful call
    std::function<Result(const std::string &host)> call;
    // The index in a successful trace from which the request is settled.
    std::function<std::size_t(const std::vector<Event> &)> settled;
    // Where the message data end on a successful run's wire, before the end
    // line (0: no message data are sent). Message data collected before a
    // local failure still go out, in one last send, but never their end line.
    std::function<std::size_t(const std::string &)> data_end = [](const std::string &) {
        return std::size_t{0};
    };
};

// Failures recorded in the running test so far.
int failures_so_far() {
    const ::testing::TestResult *r =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed();
    return n;
}

struct Run {
    Result result = 0;
    std::string wire;
    std::vector<Event> trace;
    std::optional<std::string> file;
    std::string leftovers;
};

Run run_once(const Path &p, Op op, unsigned nth) {
    if (p.before)
        write_file(p.file, *p.before);
    else
        std::remove(p.file.c_str());
    Run run;
    NothingLeft guard;
    {
        ScriptServer server(p.port, p.script);
        run.result = bounded([&] {
            if (nth != 0) plat::fault::arm(op, nth, code_of(op));
            Result r = p.call(server.host());
            for (std::size_t i = 0; i < plat::fault::trace_size(); ++i)
                run.trace.push_back(plat::fault::trace_at(i));
            plat::fault::reset();
            return r;
        });
        run.wire = server.received();
    }
    if (file_exists(p.file)) run.file = read_file(p.file);
    run.leftovers = guard.leftovers();
    // What one run leaves must not be counted against the next.
    const char *tmp = std::getenv("TMPDIR");
    std::string folder = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    for (const std::string &name : tsk_files(folder)) std::remove((folder + "/" + name).c_str());
    return run;
}

// The sweep over one path; returns a line with its figures.
std::string sweep(const Path &p) {
    SCOPED_TRACE(p.name);
    const Run ok = run_once(p, Op::Count, 0);
    EXPECT_EQ(ok.result, kOk);
    EXPECT_EQ(ok.file, p.after);
    EXPECT_EQ(ok.leftovers, "");
    if (ok.result != kOk) return std::string(p.name) + ": the successful run failed";
    const std::size_t settled = p.settled(ok.trace);

    unsigned injected = 0, survived = 0, unreached = 0, ignored = 0;
    for (std::size_t i = 0; i < ok.trace.size(); ++i) {
        const Op op = ok.trace[i].op;
        unsigned nth = 0;
        for (std::size_t k = 0; k <= i; ++k) nth += ok.trace[k].op == op;
        SCOPED_TRACE(std::string(op_name(op)) + " #" + std::to_string(nth) + " (operation " +
                     std::to_string(i + 1) + " of " + std::to_string(ok.trace.size()) + ")");
        const Run f = run_once(p, op, nth);
        std::size_t failed_at = f.trace.size();
        for (std::size_t k = 0; k < f.trace.size(); ++k)
            if (f.trace[k].failed) failed_at = k;
        if (failed_at == f.trace.size()) {
            // Receives depend on how the bytes arrive: a run may need fewer.
            // Every other operation is reached on every run.
            EXPECT_EQ(op, Op::Recv) << "the operation was not reached again";
            ++unreached;
            continue;
        }
        ++injected;
        const int failures_before = failures_so_far();
        EXPECT_EQ(f.leftovers, "");
        EXPECT_EQ(f.wire, ok.wire.substr(0, f.wire.size())) << visible(f.wire);
        if (i >= settled) {
            EXPECT_EQ(f.result, kOk) << "a failure after the request was settled changed it";
            EXPECT_EQ(f.file, p.after);
        } else if (f.result != kOk) {
            unsigned sends_after = 0;
            for (std::size_t k = failed_at + 1; k < f.trace.size(); ++k)
                sends_after += f.trace[k].op == Op::Send;
            if (sends_after > 0) {
                EXPECT_EQ(sends_after, 1u) << "sent after the failure";
                EXPECT_TRUE(op != Op::Send && op != Op::Recv) << "sent after a failed connection";
                EXPECT_LE(f.wire.size(), p.data_end(ok.wire)) << "sent more than message data";
            }
            EXPECT_EQ(f.file, p.before) << "the watched file changed";
        } else {
            // Only closing a file that was read, or removing one, may fail
            // unseen, and then the call did all its work.
            ++ignored;
            EXPECT_TRUE(op == Op::Close || op == Op::Remove) << "the failure was not reported";
            EXPECT_EQ(f.wire, ok.wire);
            EXPECT_EQ(f.file, p.after);
        }
        if (failures_so_far() == failures_before) ++survived;
    }
    EXPECT_GT(injected, 0u);
    return std::string(p.name) + ": " + std::to_string(ok.trace.size()) + " operations, " +
           std::to_string(injected) + " faults injected, " + std::to_string(survived) +
           " survived, " + std::to_string(ignored) + " of them ignored harmlessly, " +
           std::to_string(unreached) + " not reached";
}

// SMTP: settled once the reply to the end of the data is read, which is the
// last receive before the last send (QUIT).
std::size_t smtp_settled(const std::vector<Event> &t) {
    std::size_t last_send = t.size();
    for (std::size_t k = 0; k < t.size(); ++k)
        if (t[k].op == Op::Send) last_send = k;
    for (std::size_t k = last_send; k-- > 0;)
        if (t[k].op == Op::Recv) return k + 1;
    return t.size();
}

// POP3: settled once the message is in place, when QUIT is sent.
std::size_t pop3_settled(const std::vector<Event> &t) {
    std::size_t last_send = t.size();
    for (std::size_t k = 0; k < t.size(); ++k)
        if (t[k].op == Op::Send) last_send = k;
    return last_send;
}

Script relay() {
    return Script()
        .send("220 relay ready\r\n").line().send("250 hello\r\n").line().send("250 sender\r\n")
        .line().send("250 recipient\r\n").line().send("354 go\r\n").data().send("250 queued\r\n")
        .line().send("221 bye\r\n");
}

Path send_path(const char *name, const TempDir &dir, const std::string &content) {
    Path p{name, 25, relay(), dir.file("attached.dat"), content, content, {}, smtp_settled};
    p.data_end = [](const std::string &wire) {
        std::size_t data = wire.find("DATA\r\n");
        // The end line "." CR LF follows the CR LF that ends the data.
        return data == std::string::npos ? 0 : wire.find("\r\n.\r\n", data) + 2;
    };
    std::string file = p.file;
    p.call = [file](const std::string &host) {
        return SendSMTPEx(host.c_str(), "jane@example.org", "bob@example.net", nullptr, nullptr,
                          "report", nullptr, nullptr, "see the file", file.c_str(), 0,
                          ENCODE_AUTO);
    };
    return p;
}

Path fetch_path(const char *name, const TempDir &dir, std::optional<std::string> before) {
    const std::string message = "Subject: hi\r\n\r\nline\r\n..dot\r\n.\r\n";
    Script script = Script()
                        .send("+OK ready\r\n").line().send("+OK\r\n").line().send("+OK\r\n").line()
                        .send("+OK 30 octets\r\n" + message).line().send("+OK deleted\r\n")
                        .line().send("+OK bye\r\n");
    Path p{name, 110, script, dir.file("mail.txt"), std::move(before), message, {}, pop3_settled};
    std::string file = p.file;
    p.call = [file](const std::string &host) {
        return GetPOP3(host.c_str(), "alice", "secret", 1, file.c_str());
    };
    return p;
}

TEST(FaultSweep, EveryOperationOfEveryExportFailsCleanly) {
    TempDir dir;
    std::string binary(300, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
    const Path paths[] = {
        send_path("send, binary attachment", dir, binary),
        send_path("send, text attachment", dir, "plain text\r\n.leading dot\r\n"),
        fetch_path("fetch with delete into an existing file", dir, "old mail\r\n"),
        fetch_path("fetch with delete into a new file", dir, std::nullopt),
    };
    for (const Path &p : paths) {
        std::string figures = sweep(p);
        std::printf("fault sweep: %s\n", figures.c_str());
        RecordProperty(p.name, figures);
    }
}

}  // namespace
}  // namespace tsk::test
