// Hostile servers, one table over both protocols: resets at every step, one
// byte per packet, dripping replies, endless continuation and status lines,
// a lost QUIT reply, garbage and NUL bytes in replies, data after the POP3
// terminator. Each row states the result, the time the call may take, and
// what the server received (nothing after the failure).
//
// Rows that live elsewhere: an orderly close at every step
// (SMTPDeliver.FirstRefusalOrCloseDecidesAndNothingFollows,
// POP3Retrieve.ServerClosingAtAnyStepFailsAtOnceWithThatStepsCode), a relay
// that stops reading (ConnectionSend.RelayThatStopsReadingAfter354EndsAtTheTimeOut),
// a silent server (POP3Retrieve.TimeOutsEndTheStepWithoutQuit).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "pop3/pop3.h"
#include "smtp/deliver.h"
#include "smtp_wire.h"
#include "support/harness.h"
#include "support/leave_nothing.h"
#include "support/script_server.h"
#include "tessik32.h"

namespace tsk::test {
namespace {

using namespace std::string_literals;

std::string repeated(const std::string &s, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += s;
    return out;
}

enum class Call {
    Send,   // SMTPDeliver with a 1-second receive time-out
    Fetch,  // POP3Retrieve with a 1-second receive time-out, delete flag set
    Get,    // GetPOP3 with the delete flag, into a file that exists before
};

struct Row {
    std::string name;
    Call call;
    Script script;
    Result result;
    std::string wire;       // what the server must have received
    bool wire_is_tail;      // wire is only the end of it (past the message data)
    long long min_ms = 0;   // the call takes at least this long (a time-out)
    long long max_ms = 2500;
};

// ---- SMTP -------------------------------------------------------------------------------

const char *const kSmtpReplies[] = {"220 relay ready\r\n", "250 hello\r\n", "250 sender\r\n",
                                    "250 recipient\r\n", "354 go\r\n"};

std::vector<std::string> smtp_commands() {
    return {helo_line(), "MAIL FROM: jane@example.org\r\n", "RCPT TO: bob@example.net\r\n",
            "DATA\r\n"};
}

// The relay answers the first `answered` steps, then does what `then` adds.
Script smtp_until(std::size_t answered) {
    Script s;
    for (std::size_t i = 0; i < answered; ++i) {
        if (i > 0) s.line();
        s.send(kSmtpReplies[i]);
    }
    return s;
}

std::string smtp_wire_until(std::size_t answered) {
    std::string w;
    std::vector<std::string> cmds = smtp_commands();
    for (std::size_t i = 0; i < answered && i < cmds.size(); ++i)
        w += cmds[i];
    return w;
}

void add_smtp_rows(std::vector<Row> &rows) {
    // A reset where each reply is due: before it, or halfway through it.
    for (std::size_t answered = 0; answered <= 5; ++answered) {
        for (bool half : {false, true}) {
            Script s = smtp_until(answered);
            std::string wire = smtp_wire_until(answered);
            bool tail = false;
            if (answered > 0 && answered < 5) s.line();
            if (answered == 5) {
                s.data();
                wire = "\r\n.\r\n";
                tail = true;
            }
            if (half) s.send(answered < 5 ? std::string(kSmtpReplies[answered]).substr(0, 2) : "25");
            s.reset();
            // The failed receive gives the system's code.
            rows.push_back({"SMTP reset " + std::string(half ? "inside" : "before") +
                                " reply " + std::to_string(answered + 1),
                            Call::Send, s, kWsaConnReset, wire, tail});
        }
    }

    Script bytewise;
    bytewise.send_pieces(kSmtpReplies[0], 1, 2);
    for (std::size_t i = 1; i < 5; ++i) bytewise.line().send_pieces(kSmtpReplies[i], 1, 2);
    bytewise.data().send_pieces("250 queued\r\n", 1, 2).line().send_pieces("221 bye\r\n", 1, 2);
    rows.push_back({"SMTP one byte per packet", Call::Send, bytewise, kOk,
                    "\r\n.\r\nQUIT\r\n", true});

    rows.push_back({"SMTP dripping greeting", Call::Send,
                    Script().send_pieces("220 relay ready\r\n", 1, 80), kWsaTimedOut, "", false,
                    900, 2500});
    rows.push_back({"SMTP endless continuation lines", Call::Send,
                    smtp_until(1).line().send_pieces(repeated("250-more\r\n", 130), 10, 10),
                    kWsaTimedOut, smtp_wire_until(1), false, 900, 2500});
    rows.push_back({"SMTP endless reply line", Call::Send,
                    smtp_until(1).line().send_pieces("250 " + std::string(1300, 'x'), 10, 10),
                    kWsaTimedOut, smtp_wire_until(1), false, 900, 2500});

    Script delivered = smtp_until(5).data().send("250 queued\r\n");
    rows.push_back({"SMTP lost QUIT reply: closed", Call::Send,
                    Script(delivered).line().close(), kOk, "\r\n.\r\nQUIT\r\n", true});
    rows.push_back({"SMTP lost QUIT reply: reset", Call::Send, Script(delivered).line().reset(),
                    kOk, "\r\n.\r\nQUIT\r\n", true});
    rows.push_back({"SMTP lost QUIT reply: silent", Call::Send, Script(delivered).line(), kOk,
                    "\r\n.\r\nQUIT\r\n", true});

    rows.push_back({"SMTP garbage greeting", Call::Send,
                    Script().send("\x01\xfe garbage\r\n"), SMTPERR_CONNECT, "", false});
    rows.push_back({"SMTP NUL bytes inside the codes", Call::Send,
                    smtp_until(1).line().send("2\0" "50 hello\r\n"s).line().send("\0\0"s + "250 ok\r\n")
                        .line().send("250\0 ok\r\n"s).line().send("354 go\r\n").data()
                        .send("250 ok\r\n").line().send("221 bye\r\n"),
                    kOk, "\r\n.\r\nQUIT\r\n", true});
    rows.push_back({"SMTP binary garbage without a line end, then close", Call::Send,
                    Script().send(std::string("\x00\xff\x10\x80", 4) + std::string(3000, '\x07'))
                        .close(),
                    SMTPERR_CONNECT, "", false});
}

// ---- POP3 -------------------------------------------------------------------------------

const std::string kLogin = "USER alice\r\nPASS secret\r\n";
const std::string kRetr = kLogin + "RETR 1\r\n";
const std::string kMessage = "Subject: hi\r\n\r\nbody\r\n.\r\n";

Script logged_in() {
    return Script().send("+OK ready\r\n").line().send("+OK\r\n").line().send("+OK\r\n").line();
}

void add_pop3_rows(std::vector<Row> &rows) {
    struct Step {
        Script before;  // the server up to the point of the reset
        Result code;
        std::string wire;
    };
    const Step steps[] = {
        {Script(), kWsaConnReset, ""},
        {Script().send("+OK ready\r\n").line(), kWsaConnReset, "USER alice\r\n"},
        {Script().send("+OK ready\r\n").line().send("+OK\r\n").line(), kWsaConnReset, kLogin},
        {logged_in(), kWsaConnReset, kRetr},
        {logged_in().send("+OK\r\nSubject: hi\r\n"), POP3ERR_LOST, kRetr},
        {logged_in().send("+OK\r\n" + kMessage).line(), kWsaConnReset, kRetr + "DELE 1\r\n"},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i)
        rows.push_back({"POP3 reset at step " + std::to_string(i + 1), Call::Fetch,
                        Script(steps[i].before).reset(), steps[i].code, steps[i].wire, false});

    Script bytewise;
    bytewise.send_pieces("+OK ready\r\n", 1, 2).line().send_pieces("+OK\r\n", 1, 2).line()
        .send_pieces("+OK\r\n", 1, 2).line().send_pieces("+OK 20\r\n" + kMessage, 1, 2).line()
        .send_pieces("+OK\r\n", 1, 2).line().send_pieces("+OK bye\r\n", 1, 2);
    rows.push_back({"POP3 one byte per packet", Call::Fetch, bytewise, kOk,
                    kRetr + "DELE 1\r\nQUIT\r\n", false});

    rows.push_back({"POP3 dripping greeting", Call::Fetch,
                    Script().send_pieces("+OK ready and waiting\r\n", 1, 60), kWsaTimedOut, "",
                    false, 900, 2500});
    rows.push_back({"POP3 endless status line", Call::Fetch,
                    Script().send("+OK ready\r\n").line()
                        .send_pieces("+OK " + std::string(1300, 'x'), 10, 10),
                    kWsaTimedOut, "USER alice\r\n", false, 900, 2500});
    rows.push_back({"POP3 garbage greeting", Call::Fetch,
                    Script().send("\x01\xfe garbage\r\n"), POP3ERR_CONNECT, "", false});
    rows.push_back({"POP3 NUL and CR inside status lines", Call::Fetch,
                    Script().send("+\0OK\r\r\n"s).line().send("\0+OK\r\n"s).line()
                        .send("+O\0K\r\n"s).line().send("+OK\r\n" + kMessage).line()
                        .send("+OK\r\n").line().send("+OK\r\n"),
                    kOk, kRetr + "DELE 1\r\nQUIT\r\n", false});
    // What follows the terminator is the next status line: here it refuses
    // DELE, so the message stays on the server and nothing more is sent.
    rows.push_back({"POP3 data after the terminator", Call::Get,
                    logged_in().send("+OK\r\n" + kMessage + "-ERR junk after the end\r\n").line()
                        .pause(3000),
                    POP3ERR_DELETE, kRetr + "DELE 1\r\n", false});
    rows.push_back({"POP3 lost QUIT reply: closed", Call::Get,
                    logged_in().send("+OK\r\n" + kMessage).line().send("+OK\r\n").line().close(),
                    kOk, kRetr + "DELE 1\r\nQUIT\r\n", false});
    rows.push_back({"POP3 lost QUIT reply: reset", Call::Get,
                    logged_in().send("+OK\r\n" + kMessage).line().send("+OK\r\n").line().reset(),
                    kOk, kRetr + "DELE 1\r\nQUIT\r\n", false});
}

struct Outcome {
    Result result = 0;
    std::string wire;
    long long ms = 0;
    std::optional<std::string> file;  // the output after the call, if any
};

Outcome run(const Row &row) {
    Outcome out;
    TempDir dir;
    const std::string path = dir.file("mail.txt");
    write_file(path, "old mail\r\n");
    ScriptServer server(row.call == Call::Send ? 25 : 110, row.script, std::chrono::seconds(20));
    Stopwatch clock;
    out.result = bounded([&]() -> Result {
        switch (row.call) {
        case Call::Send:
            return SMTPDeliver(server.host().c_str(), "jane@example.org", "bob@example.net",
                               nullptr, nullptr, "hello", "body", "jane@example.org",
                               "jane@example.org", nullptr, nullptr, 1);
        case Call::Fetch: {
            plat::File file;
            if (Result r = plat::create_always(path.c_str(), file); r != kOk) return r;
            return POP3Retrieve(server.host().c_str(), "alice", "secret", 1, file, 1000);
        }
        case Call::Get:
            return GetPOP3(server.host().c_str(), "alice", "secret", 1, path.c_str());
        }
        return kInternalError;
    });
    out.ms = clock.ms();
    out.wire = server.received();
    if (file_exists(path)) out.file = read_file(path);
    return out;
}

TEST(HostileServer, EveryRowEndsWithItsCodeInTimeAndSendsNothingAfterTheFailure) {
    std::vector<Row> rows;
    add_smtp_rows(rows);
    add_pop3_rows(rows);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        NothingLeft guard;
        Outcome o = run(row);
        std::printf("hostile server: %-55s result %u in %lld ms\n", row.name.c_str(), o.result, o.ms);
        EXPECT_EQ(o.result, row.result);
        EXPECT_GE(o.ms, row.min_ms);
        EXPECT_LT(o.ms, row.max_ms);
        if (row.wire_is_tail)
            EXPECT_TRUE(o.wire.size() >= row.wire.size() &&
                        o.wire.compare(o.wire.size() - row.wire.size(), row.wire.size(),
                                       row.wire) == 0)
                << visible(o.wire);
        else
            EXPECT_EQ(visible(o.wire), visible(row.wire));
        // GetPOP3 keeps the old file unless the message (with its end line)
        // is safely in place.
        if (row.call == Call::Get) {
            EXPECT_EQ(o.file, row.result == kOk ? kMessage
                                                : std::string("old mail\r\n"));
        }
        EXPECT_EQ(guard.leftovers(), "");
    }
}

}  // namespace
}  // namespace tsk::test
