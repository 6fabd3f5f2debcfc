// Retrieving message 1 through GetPOP3 and POP3Retrieve against scripted
// servers: the exact commands on the wire, every refusal and closed
// connection with what follows it, the message data up to the terminating
// line however it is split, the output file, and the argument checks.

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pop3/pop3.h"
#include "support/harness.h"
#include "support/script_server.h"
#include "tessik32.h"

namespace tsk::test {
namespace {

using plat::fault::Op;

// Tests compare the whole stream the server received with these prefixes plus whatever follows, so
// a missing, extra or reordered command fails the comparison, not just a wrong one.
const std::string kLogin = "USER alice\r\nPASS secret\r\n";
const std::string kRetr = kLogin + "RETR 1\r\n";

// Greeting, USER and PASS accepted; the server has read the RETR line.
Script logged_in() {
    // The script stops once it has taken the RETR line and has not answered it. A caller appends
    // the status line and the data; used as it stands, it is a server that goes silent at RETR.
    return Script().send("+OK ready\r\n").line().send("+OK\r\n").line().send("+OK\r\n").line();
}

// A whole successful dialogue with DELE, for message data sent as given.
Script serving(const std::string &retr_reply) {
    // The first line() here takes DELE and the second takes QUIT, so this fits only calls with a
    // non-zero delete flag. A call with flag 0 sends QUIT straight after the data and needs a
    // script with one step less.
    return logged_in().send(retr_reply).line().send("+OK deleted\r\n").line().send("+OK bye\r\n");
}

// What one call left behind, gathered after it returned. The file's presence is kept apart from
// its content because a missing file and an empty one would both read as an empty string.
struct Outcome {
    Result result = 0;
    std::string wire;  // every byte the server received
    bool connected = false;
    bool file_there = false;
    std::string file;
    long long ms = 0;
};

// GetPOP3 against a scripted server, the output file in a fresh folder.
// arm, when given, runs on the calling thread just before the call (fault
// injection is per thread).
template <class Arm>
Outcome get_armed(Script script, std::int32_t flag, const char *user, const char *password, Arm arm) {
    // The server exists before the call and the folder starts empty, so a file found at the path
    // afterwards can only come from the call.
    ScriptServer server(110, std::move(script));
    TempDir dir;
    std::string path = dir.file("mail.txt");
    Outcome run;
    Stopwatch clock;
    run.result = bounded([&] {
        arm();
        Result r = GetPOP3(server.host().c_str(), user, password, flag, path.c_str());
        // The reset runs on the same thread as arm. A fault the call never reached would otherwise
        // stay armed and hit some later operation on that thread.
        plat::fault::reset();
        return r;
    });
    run.ms = clock.ms();
    run.wire = server.received();
    run.connected = server.connected();
    run.file_there = file_exists(path);
    if (run.file_there) run.file = read_file(path);
    return run;
}

Outcome get(Script script, std::int32_t flag = 1, const char *user = "alice",
        const char *password = "secret") {
    return get_armed(std::move(script), flag, user, password, [] {});
}

// POP3Retrieve with a short receive time-out, for the time-out cases. A
// scripted server sends nothing after its last step, so each script below
// falls silent where it ends.
Outcome retrieve_quick(Script script, std::int32_t flag, std::uint32_t timeout_ms) {
    // POP3Retrieve is called directly because GetPOP3 takes no time-out. It wants an output that
    // is already open, so the file is created here first. Only result, ms and wire are filled in;
    // connected, file_there and file keep their defaults and say nothing about this run.
    ScriptServer server(110, std::move(script));
    TempDir dir;
    Outcome run;
    plat::File file;
    EXPECT_EQ(plat::create_always(dir.file("mail.txt").c_str(), file), kOk);
    Stopwatch clock;
    run.result = bounded([&] {
        return POP3Retrieve(server.host().c_str(), "alice", "secret", flag, file, timeout_ms);
    });
    run.ms = clock.ms();
    run.wire = server.received();
    return run;
}

TEST(POP3Retrieve, WholeDialogueWithDelete) {
    // The file must equal the data as sent: the doubled dot of "..stuffed" is not reduced to one,
    // and the terminating "." line is stored as well.
    const std::string data = "Subject: hi\r\n\r\nline one\r\n..stuffed\r\n.\r\n";
    Outcome run = get(serving("+OK 38 octets\r\n" + data));
    EXPECT_EQ(run.result, kOk);
    EXPECT_EQ(run.wire, kRetr + "DELE 1\r\nQUIT\r\n") << visible(run.wire);
    ASSERT_TRUE(run.file_there);
    EXPECT_EQ(run.file, data) << visible(run.file);
}

TEST(POP3Retrieve, DeleteFlagZeroSendsNoDeleteAnyOtherValueDoes) {
    const std::string data = "m\r\n.\r\n";
    // Both ends of the 32-bit range and -1 are tried so that a test such as flag > 0 or flag == 1
    // would fail. Flag 0 gets its own script, in which the line after the data is QUIT and is
    // answered as such.
    for (std::int32_t flag : {0, 1, 2, -1, INT32_MIN, INT32_MAX}) {
        Script script = flag == 0 ? logged_in().send("+OK\r\n" + data).line().send("+OK bye\r\n")
                                  : serving("+OK\r\n" + data);
        Outcome run = get(script, flag);
        EXPECT_EQ(run.result, kOk) << flag;
        EXPECT_EQ(run.wire, kRetr + (flag != 0 ? "DELE 1\r\n" : "") + "QUIT\r\n")
            << flag << "\n" << visible(run.wire);
        EXPECT_EQ(run.file, data) << flag;
    }
}

TEST(POP3Retrieve, UserAndPasswordLinesCutAtLineBreaks) {
    // "USER " takes 5 of the 1023 characters, leaving 1023 - 5 = 1018 of the 2000 sent. The CR LF
    // is added after the cut, so the line still ends properly and is 1025 bytes on the wire.
    const std::string long_text(2000, 'u');
    struct Case {
        std::string user, password, user_line, pass_line;
    };
    // The text ends at the first CR or LF, whichever comes first, so "bob\r\nRETR 2" sends only
    // "USER bob" and the caller's text cannot add a command of its own. What is left may be empty:
    // "\n" gives "USER " and the dialogue goes on, although an empty user argument is turned down
    // before connecting. Tabs, blanks and bytes above 127 pass unchanged.
    const Case cases[] = {
        {"alice", "", "USER alice", "PASS "},
        {"bob\r\nRETR 2", "secret", "USER bob", "PASS secret"},
        {"carol", "pw\nDELE 1", "USER carol", "PASS pw"},
        {"dave", "\rx", "USER dave", "PASS "},
        {"\n", "p w", "USER ", "PASS p w"},
        {"j\xF6rg\t", "\x80\xFF", "USER j\xF6rg\t", "PASS \x80\xFF"},
        // The command text stops at 1023 characters.
        {long_text, long_text, "USER " + long_text.substr(0, 1018), "PASS " + long_text.substr(0, 1018)},
    };
    for (const Case &c : cases) {
        Outcome run = get(serving("+OK\r\n.\r\n"), 1, c.user.c_str(), c.password.c_str());
        EXPECT_EQ(run.result, kOk) << visible(c.user);
        EXPECT_EQ(run.wire, c.user_line + "\r\n" + c.pass_line + "\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n")
            << visible(run.wire);
    }
}

TEST(POP3Retrieve, EachRefusalEndsTheDialogueWithoutQuit) {
    // wire is everything the server may have received by the end of the case. It stops at the
    // refused command, which is how a QUIT sent after a refusal would be noticed.
    struct Case {
        const char *name;
        Script script;
        Result result;
        std::string wire;
    };
    const std::string data = "+OK 3 octets\r\nab\r\n.\r\n";
    // An empty line is a refusal just as "-ERR" is. The result names the command that was refused,
    // up to and including DELE; from QUIT on the result stays kOk whatever the server answers.
    const Case cases[] = {
        {"greeting", Script().send("-ERR busy\r\n"), POP3ERR_CONNECT, ""},
        {"empty greeting", Script().send("\r\n"), POP3ERR_CONNECT, ""},
        {"user", Script().send("+OK\r\n").line().send("-ERR who\r\n"), POP3ERR_USER, "USER alice\r\n"},
        {"password", Script().send("+OK\r\n").line().send("+OK\r\n").line().send("-ERR no\r\n"),
         POP3ERR_PASS, kLogin},
        {"retrieve", logged_in().send("-ERR no such message\r\n"), POP3ERR_NOMAIL, kRetr},
        {"delete", logged_in().send(data).line().send("-ERR cannot\r\n"), POP3ERR_DELETE,
         kRetr + "DELE 1\r\n"},
        // Once QUIT is sent the message is the caller's: a refusal changes nothing.
        {"quit", logged_in().send(data).line().send("+OK\r\n").line().send("-ERR bye\r\n"),
         kOk, kRetr + "DELE 1\r\nQUIT\r\n"},
        {"quit answered by a dot", logged_in().send(data).line().send("+OK\r\n").line().send(".\r\n"),
         kOk, kRetr + "DELE 1\r\nQUIT\r\n"},
    };
    for (const Case &c : cases) {
        Outcome run = get(c.script);
        EXPECT_EQ(run.result, c.result) << c.name;
        EXPECT_EQ(run.wire, c.wire) << c.name << "\n" << visible(run.wire);
        // The output appears only together with kOk. In the delete case the whole message had
        // already arrived, and still no file may be left.
        EXPECT_EQ(run.file_there, c.result == kOk) << c.name;
        if (c.result == kOk) {
            EXPECT_EQ(run.file, "ab\r\n.\r\n") << c.name;
        }
    }
}

TEST(POP3Retrieve, ServerClosingAtAnyStepFailsAtOnceWithThatStepsCode) {
    struct Case {
        const char *name;
        Script script;
        Result result;
        std::string wire;
    };
    // A close is reported with the code of the step it interrupts, the same code a refusal there
    // would give, and a status line cut off before its LF counts as not received. The size does
    // not rescue a message: "hello\r\n" is exactly the 7 octets announced, yet without the "."
    // line it is lost. A reset at the greeting keeps its socket code, while a reset inside the
    // data becomes POP3ERR_LOST.
    const Case cases[] = {
        {"before greeting", Script().close(), POP3ERR_CONNECT, ""},
        {"inside greeting", Script().send("+OK rea").close(), POP3ERR_CONNECT, ""},
        {"after user", Script().send("+OK\r\n").line().close(), POP3ERR_USER, "USER alice\r\n"},
        {"after password", Script().send("+OK\r\n").line().send("+OK\r\n").line().close(),
         POP3ERR_PASS, kLogin},
        {"after retrieve", logged_in().close(), POP3ERR_NOMAIL, kRetr},
        {"inside retrieve status", logged_in().send("+OK 5").close(), POP3ERR_NOMAIL, kRetr},
        {"before data", logged_in().send("+OK 10 octets\r\n").close(), POP3ERR_LOST, kRetr},
        {"inside data", logged_in().send("+OK 10 octets\r\nhello").close(), POP3ERR_LOST, kRetr},
        {"data complete by size", logged_in().send("+OK 7 octets\r\nhello\r\n").close(), POP3ERR_LOST,
         kRetr},
        {"inside end line", logged_in().send("+OK\r\nhello\r\n.\r").close(), POP3ERR_LOST, kRetr},
        {"after data", logged_in().send("+OK\r\nhello\r\n.\r\n").line().close(), POP3ERR_DELETE,
         kRetr + "DELE 1\r\n"},
        {"inside delete reply", logged_in().send("+OK\r\nhi\r\n.\r\n").line().send("+OK").close(),
         POP3ERR_DELETE, kRetr + "DELE 1\r\n"},
        // DELE acknowledged, QUIT never answered: the message is safe in the file.
        {"before quit reply", logged_in().send("+OK\r\nhi\r\n.\r\n").line().send("+OK\r\n").line().close(),
         kOk, kRetr + "DELE 1\r\nQUIT\r\n"},
        {"reset at greeting", Script().reset(), kWsaConnReset, ""},
        {"reset inside data", logged_in().send("+OK\r\nhello\r\n").reset(), POP3ERR_LOST, kRetr},
    };
    for (const Case &c : cases) {
        Outcome run = get(c.script);
        EXPECT_EQ(run.result, c.result) << c.name;
        EXPECT_EQ(run.wire, c.wire) << c.name << "\n" << visible(run.wire);
        EXPECT_EQ(run.file_there, c.result == kOk) << c.name;
        // Five seconds is far below the 30-second receive time-out of GetPOP3, so a call that
        // missed the close and waited for the time-out fails here.
        EXPECT_LT(run.ms, 5000) << c.name;
    }
}

TEST(POP3Retrieve, TimeOutsEndTheStepWithoutQuit) {
    struct Case {
        const char *name;
        Script script;
        Result result;
        std::string wire;
    };
    // Silence while a status line is due gives the socket code kWsaTimedOut, not the code of the
    // step. Silence inside the message data gives POP3ERR_LOST, the same as a close there.
    const Case cases[] = {
        {"silent server", Script(), kWsaTimedOut, ""},
        {"half a greeting", Script().send("+OK"), kWsaTimedOut, ""},
        {"retrieve status", logged_in(), kWsaTimedOut, kRetr},
        {"data stops", logged_in().send("+OK 100 octets\r\nstart\r\n"), POP3ERR_LOST, kRetr},
        {"delete reply", logged_in().send("+OK\r\nhi\r\n.\r\n").line(), kWsaTimedOut,
         kRetr + "DELE 1\r\n"},
    };
    for (const Case &c : cases) {
        Outcome run = retrieve_quick(c.script, 1, 1000);
        EXPECT_EQ(run.result, c.result) << c.name;
        EXPECT_EQ(run.wire, c.wire) << c.name << "\n" << visible(run.wire);
        // With a time-out of 1000 ms the lower bound shows that the call really waited, less 100
        // ms for timer rounding. The upper bound leaves room for a loaded machine but not for
        // three waits in a row.
        EXPECT_GE(run.ms, 900) << c.name;
        EXPECT_LT(run.ms, 2900) << c.name;
    }
}

// The one real-time case: the receive time-out of the export is 30 seconds.
TEST(POP3Retrieve, GetPOP3WaitsThirtySecondsForASilentServer) {
    // The 60 seconds given here and the 50 given to bounded both lie above the 40 allowed below,
    // so that the call's own time-out is what ends the wait.
    ScriptServer server(110, Script(), std::chrono::seconds(60));
    TempDir dir;
    std::string path = dir.file("mail.txt");
    Stopwatch clock;
    Result result = bounded(std::chrono::seconds(50), [&] {
        return GetPOP3(server.host().c_str(), "alice", "secret", 1, path.c_str());
    });
    long long ms = clock.ms();
    EXPECT_EQ(result, kWsaTimedOut);
    EXPECT_GE(ms, 29500);
    EXPECT_LT(ms, 40000);
    EXPECT_EQ(server.received(), "");
    EXPECT_FALSE(file_exists(path));
}

TEST(POP3Retrieve, MessageEndsAtTheTerminatingLineWhateverTheAnnouncedSize) {
    struct Case {
        const char *status;
        std::string data;
    };
    // This text is 12 + 2 + 6 = 20 bytes, the true size that some of the status lines below
    // announce.
    const std::string text = "Subject: x\r\n\r\nbody\r\n";
    // The number in the status line may be right, absent, too small, too large or negative without
    // changing the result. 4294967316 is 2^32 + 20, which a 32-bit variable would hold as 20. In
    // "a\n.\r\n" the dot follows a bare LF and does not end the message, and ".x" is an ordinary
    // line. The binary row gives its length, 7, because the literal starts with a NUL.
    const Case cases[] = {
        {"+OK 20 octets", text},
        {"+OK", text},
        {"+OK message follows", text},
        {"+OK  20", text},
        {"+OK 3 octets", text},
        {"+OK 99999 octets", text},
        {"+OK -7 octets", text},
        {"+OK 4294967316 octets", text},
        // An empty message, and one whose only line is empty.
        {"+OK 0 octets", ""},
        {"+OK 2 octets", "\r\n"},
        // A bare LF before "." CR LF is no end; neither is "." with more text.
        {"+OK", "a\n.\r\nb\r\n.x\r\n"},
        // Binary bytes pass unchanged.
        {"+OK", std::string("\0\x01\xff\r\r\n\n", 7) + "\r\n"},
    };
    for (const Case &c : cases) {
        // Each data above is empty or ends in CR LF, so the "." added here always starts a line.
        // With empty data it is the very first byte after the status line, and the start of the
        // data has to count as the start of a line.
        const std::string wire_data = c.data + ".\r\n";
        Outcome run = get(serving(std::string(c.status) + "\r\n" + wire_data));
        EXPECT_EQ(run.result, kOk) << c.status << " " << visible(c.data);
        EXPECT_EQ(run.file, wire_data) << c.status << "\n" << visible(run.file);
        EXPECT_EQ(run.wire, kRetr + "DELE 1\r\nQUIT\r\n") << c.status;
    }
}

TEST(POP3Retrieve, DataSplitAcrossSegmentsSentApart) {
    // "x.\r\n" has a dot before CR LF that does not start its line, so a search for ". CR LF"
    // alone would stop too early.
    const std::string data = "From: a@b\r\n\r\n..stuffed\r\nx.\r\n.\r\n";
    // The message is 31 bytes and ends with CR LF "." CR LF, so the pieces cut that sequence in
    // different places. Size 1 cuts it at every byte, size 3 between the first CR and its LF, and
    // size 5 leaves the last LF alone in the final piece. Single bytes get a shorter gap because
    // there are 31 of them.
    for (std::size_t piece : {1, 2, 3, 4, 5, 7}) {
        Script script = logged_in()
                            .send("+OK 30 octets\r\n")
                            .send_pieces(data, piece, piece == 1 ? 5 : 25)
                            .line()
                            .send("+OK\r\n")
                            .line()
                            .send("+OK\r\n");
        Outcome run = get(script);
        EXPECT_EQ(run.result, kOk) << piece;
        EXPECT_EQ(run.file, data) << piece << "\n" << visible(run.file);
        EXPECT_EQ(run.wire, kRetr + "DELE 1\r\nQUIT\r\n") << piece;
    }
    // The terminating line on its own, well after the data that the size announced.
    const std::string body = "hello\r\n";
    for (std::size_t cut : {0, 1, 2, 3, 4}) {
        std::string all = body + ".\r\n";
        // The body is 7 bytes, so at runs from 5 to 9 in a text of 10. Cut 0 holds back the CR LF
        // before the dot as well, cut 2 the whole "." line, and cut 4 only the final LF. For cuts
        // 2 to 4 all 7 announced octets have arrived before the pause, and the call must still
        // wait for the rest.
        std::size_t at = body.size() - 2 + cut;  // from the CR before "." on
        Script script = logged_in()
                            .send("+OK 7 octets\r\n" + all.substr(0, at))
                            .pause(300)
                            .send(all.substr(at))
                            .line()
                            .send("+OK\r\n")
                            .line()
                            .send("+OK\r\n");
        Outcome run = get(script);
        EXPECT_EQ(run.result, kOk) << cut;
        EXPECT_EQ(run.file, all) << cut;
    }
}

TEST(POP3Retrieve, RepliesArrivingWithTheDataAreReadAsTheNextStatusLines) {
    const std::string data = "one\r\n.\r\n";
    // The server sends DELE's and QUIT's replies ahead, in the same segment.
    Outcome run = get(logged_in().send("+OK\r\n" + data + "+OK deleted\r\n+OK bye\r\n").line(2));
    // Bytes behind the terminating line belong to the next replies: they must be kept for them and
    // must not reach the file. The script sends nothing after this segment, so a client that
    // dropped them would wait for a reply until its time-out.
    EXPECT_EQ(run.result, kOk);
    EXPECT_EQ(run.file, data);
    EXPECT_EQ(run.wire, kRetr + "DELE 1\r\nQUIT\r\n");

    // The refusal is already there when the data end, yet DELE is still sent, and only then is the
    // waiting line read as its answer.
    run = get(logged_in().send("+OK\r\n" + data + "-ERR locked\r\n").line());
    EXPECT_EQ(run.result, POP3ERR_DELETE);
    EXPECT_EQ(run.wire, kRetr + "DELE 1\r\n");
    EXPECT_FALSE(run.file_there);

    // A reply in two pieces: the rest of it comes from the connection.
    run = get(logged_in().send("+OK\r\n" + data + "+O").pause(200).send("K\r\n").line().send("-ERR\r\n").line());
    // The "+O" left over from the data has to be joined with the "K" that arrives 200 later. Taken
    // alone, either piece would be no valid answer to DELE.
    EXPECT_EQ(run.result, kOk);  // the refused QUIT no longer counts
    EXPECT_EQ(run.wire, kRetr + "DELE 1\r\nQUIT\r\n");
    EXPECT_EQ(run.file, data);
}

TEST(POP3Retrieve, LargeMessageAcrossManyReceives) {
    // About 1 MiB of lines, some starting with "." (stuffed as a server
    // would), end lines that straddle every receive boundary by chance.
    std::string data;
    // A fixed seed makes the same message in every run, so a failure can be repeated.
    unsigned seed = 12345;
    while (data.size() < (1u << 20)) {
        seed = seed * 1103515245u + 12345u;
        std::size_t len = (seed >> 16) % 90;
        // Lines start with a letter or with "..", or are empty. Even with len 0 the result is ".."
        // or an empty line, never a lone ".", so the message cannot end before the line added
        // after the loop.
        if ((seed >> 8) % 7 == 0) data += "..";
        for (std::size_t i = 0; i < len; ++i) data += static_cast<char>('a' + (seed >> (i % 20)) % 26);
        data += "\r\n";
    }
    data += ".\r\n";
    // The announced 1000 octets are far less than what follows, so the size cannot serve as the
    // buffer size or as the end of the data.
    Script script = logged_in()
                        .send("+OK 1000 octets\r\n")
                        .send_pieces(data, 65531, 0)
                        .line()
                        .send("+OK\r\n")
                        .line()
                        .send("+OK\r\n");
    Outcome run = get(script);
    EXPECT_EQ(run.result, kOk);
    // On a mismatch this prints the two sizes only; EXPECT_EQ on the strings would print over a
    // megabyte of text.
    EXPECT_TRUE(run.file == data) << "file " << run.file.size() << " bytes, sent " << data.size();
}

TEST(POP3Retrieve, StatusLinesLongOrWithCrAndNul) {
    // Built in place: GCC 12 at -O3 warns falsely (-Wrestrict) about "+" + string.
    std::string long_ok(300, 'k'), long_err(300, '+');
    // Only the first character decides: "+kkk..." is accepted without an "OK", and "-+++..." is
    // refused in spite of the plus signs after it.
    long_ok[0] = '+';
    long_err[0] = '-';
    struct Case {
        const char *name;
        std::string greeting;
        Result result;
    };
    // CR and NUL are skipped wherever they stand in a status line, so "\r+OK\r\r\n" reads as
    // "+OK", and a line made only of them is empty and refused. A blank is not skipped, which
    // makes " +OK" a refusal. A bare LF ends a line as CR LF does. The rows with NUL give their
    // length because a plain literal would stop at the first NUL.
    const Case cases[] = {
        {"300 characters", long_ok + "\r\n", kOk},
        {"300 characters refused", long_err + "\r\n", POP3ERR_CONNECT},
        {"CR inside", "\r+OK\r\r\n", kOk},
        {"NUL inside", std::string("\0\0+\0OK\r\n", 8), kOk},
        {"only CR and NUL", std::string("\r\0\r\n", 4), POP3ERR_CONNECT},
        {"bare LF", "\n", POP3ERR_CONNECT},
        {"blank first", " +OK\r\n", POP3ERR_CONNECT},
    };
    // The RETR status line is 4 + 70000 characters before its CR LF. It must be read up to its LF
    // whatever its length, because a remainder would end up at the front of the message file.
    for (const Case &c : cases) {
        // The rest of the dialogue reads correctly only if the line ended at its LF.
        Outcome run = get(Script().send(c.greeting).line().send("+OK\r\n").line().send("+OK\r\n").line()
                          .send("+OK " + std::string(70000, '9') + "\r\nm\r\n.\r\n")
                          .line().send("+OK\r\n").line().send("+OK\r\n"));
        EXPECT_EQ(run.result, c.result) << c.name;
        if (c.result == kOk) {
            EXPECT_EQ(run.file, "m\r\n.\r\n") << c.name;
            EXPECT_EQ(run.wire, kRetr + "DELE 1\r\nQUIT\r\n") << c.name;
        } else {
            EXPECT_EQ(run.wire, "") << c.name;
        }
    }
}

TEST(POP3Retrieve, HostFailures) {
    TempDir dir;
    std::string path = dir.file("mail.txt");
    // Nothing listens there: the scripted servers never take 127.0.240.0/24.
    Result refused = bounded([&] { return GetPOP3("127.0.240.1", "a", "b", 1, path.c_str()); });
    // A failure to connect returns the socket code itself, unlike a bad greeting, which gives
    // POP3ERR_CONNECT.
    EXPECT_EQ(refused, kWsaConnRefused);
    EXPECT_FALSE(file_exists(path));
    // Names under .invalid are reserved and do not resolve. Which lookup error comes back depends
    // on the machine's resolver, so only the range of socket codes is checked.
    Result unknown =
        bounded([&] { return GetPOP3("no-such-host.invalid", "a", "b", 1, path.c_str()); });
    EXPECT_GE(unknown, kSocketCodeFirst);
    EXPECT_LE(unknown, kSocketCodeLast);
    EXPECT_FALSE(file_exists(path));
}

TEST(POP3Retrieve, LocalFailuresDeleteTheFileAndSendNoQuit) {
    const std::string data = "+OK\r\nab\r\n.\r\n";
    // The operation numbered nth of kind op fails with code, and the same code is expected back
    // from GetPOP3. wire then shows how far the dialogue had got.
    struct Case {
        const char *name;
        Op op;
        unsigned nth;
        Result code;
        std::string wire;
        bool data_apart = false;  // the message data come after the status line, in a receive of their own
    };
    // Greeting, USER, PASS and the RETR status line take one receive each.
    const Script apart = logged_in().send("+OK\r\n").pause(200).send("ab\r\n.\r\n").line()
                             .send("+OK deleted\r\n").line().send("+OK bye\r\n");
    // The numbers follow the order of the dialogue: sends 1 to 3 are USER, PASS and RETR, so a
    // failure of the third leaves only the login on the wire. Receive 5 is the message data only
    // when they come apart from the status line, hence the other script for that row. Close and
    // replace come after DELE is acknowledged but before QUIT. A POP3 server removes marked
    // messages only after QUIT, so failing there keeps the message on the server.
    const Case cases[] = {
        {"data buffer", Op::Alloc, 1, kNotEnoughMemory, ""},
        {"greeting buffer", Op::Alloc, 2, kNotEnoughMemory, ""},
        {"user buffer", Op::Alloc, 3, kNotEnoughMemory, "USER alice\r\n"},
        {"send user", Op::Send, 1, kWsaConnReset, ""},
        {"send retrieve", Op::Send, 3, kWsaConnReset, kLogin},
        {"receive greeting", Op::Recv, 1, kWsaConnReset, ""},
        {"receive data", Op::Recv, 5, POP3ERR_LOST, kRetr, true},
        {"write", Op::Write, 1, kDiskFull, kRetr},
        // The file's data must be on disk before DELE, and in place before QUIT.
        {"sync", Op::Sync, 1, kDiskFull, kRetr},
        {"close", Op::Close, 1, kDiskFull, kRetr + "DELE 1\r\n"},
        {"replace", Op::Replace, 1, kAccessDenied, kRetr + "DELE 1\r\n"},
    };
    for (const Case &c : cases) {
        Outcome run = get_armed(c.data_apart ? apart : serving(data), 1, "alice", "secret",
                            [&] { plat::fault::arm(c.op, c.nth, c.code); });
        EXPECT_EQ(run.result, c.code) << c.name;
        EXPECT_EQ(run.wire, c.wire) << c.name << "\n" << visible(run.wire);
        EXPECT_FALSE(run.file_there) << c.name;
    }
}

TEST(POP3Output, ExistingFileIsReplacedOnSuccess) {
    ScriptServer server(110, serving("+OK\r\nnew\r\n.\r\n"));
    TempDir dir;
    std::string path = dir.file("mail.txt");
    // The old content is much longer than the new message, so writing over it without cutting it
    // off would leave a visible tail.
    write_file(path, std::string(100000, 'o'));
    Result result = bounded([&] { return GetPOP3(server.host().c_str(), "a", "b", 7, path.c_str()); });
    EXPECT_EQ(result, kOk);
    EXPECT_EQ(read_file(path), "new\r\n.\r\n");
}

// What stands at a path: "" when nothing, "->target" for a link, else the
// content of the file.
std::string state_of(const std::string &path) {
    struct stat st {};
    // lstat looks at the link itself, so a link to nothing is still reported as a link. An empty
    // file also gives "", so this function alone does not tell it from a missing one.
    if (::lstat(path.c_str(), &st) != 0) return "";
    if (S_ISLNK(st.st_mode)) {
        char link[512] = {};
        // readlink adds no NUL, so the string is built from the returned length. A target longer
        // than 511 bytes would be cut.
        ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
        return "->" + std::string(link, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return read_file(path);
}

TEST(POP3Output, EveryFailureLeavesTheOutputAsItWas) {
    const std::string data = "+OK\r\nnew message\r\n.\r\n";
    // For rows with Op::Count, code is only the expected result. For the others it is also the
    // code the injected fault fails with.
    struct Case {
        const char *name;
        Script script;
        Op op;  // Op::Count: nothing injected
        Result code;
        std::string wire;
    };
    const Case cases[] = {
        {"wrong password", Script().send("+OK\r\n").line().send("+OK\r\n").line().send("-ERR no\r\n"),
         Op::Count, POP3ERR_PASS, kLogin},
        {"no message", logged_in().send("-ERR none\r\n"), Op::Count, POP3ERR_NOMAIL, kRetr},
        {"lost inside the data", logged_in().send("+OK\r\npartial").close(), Op::Count, POP3ERR_LOST,
         kRetr},
        {"delete refused", logged_in().send(data).line().send("-ERR locked\r\n"), Op::Count,
         POP3ERR_DELETE, kRetr + "DELE 1\r\n"},
        {"delete unanswered", logged_in().send(data).line().close(), Op::Count, POP3ERR_DELETE,
         kRetr + "DELE 1\r\n"},
        {"write fails", serving(data), Op::Write, kDiskFull, kRetr},
        {"sync fails", serving(data), Op::Sync, kDiskFull, kRetr},
        {"close fails", serving(data), Op::Close, kDiskFull, kRetr + "DELE 1\r\n"},
        {"replace fails", serving(data), Op::Replace, kAccessDenied, kRetr + "DELE 1\r\n"},
    };
    for (const Case &c : cases) {
        // Each failure is run with nothing at the path, with a file there and with a link there,
        // since each form could be spoiled differently: by a new file, by lost content or by the
        // link being replaced.
        for (const char *form : {"absent", "file", "link"}) {
            SCOPED_TRACE(std::string(c.name) + ", output " + form);
            ScriptServer server(110, c.script);
            TempDir dir;
            const std::string path = dir.file("mail.txt");
            if (std::string(form) == "file") write_file(path, "the user's own file\n");
            if (std::string(form) == "link") {
                write_file(dir.file("target.txt"), "what the link names\n");
                // The relative target is looked up from the folder that holds the link, so the
                // path leads to target.txt in the same folder.
                ASSERT_EQ(::symlink("target.txt", path.c_str()), 0);
            }
            // The state is recorded before the call rather than spelled out for each form. In the
            // forms without a link target.txt does not exist, and must not exist afterwards
            // either.
            const std::vector<std::string> before = dir.entries();
            const std::string path_before = state_of(path);
            const std::string target_before = state_of(dir.file("target.txt"));
            Result r = bounded([&] {
                if (c.op != Op::Count) plat::fault::arm(c.op, 1, c.code);
                Result out = GetPOP3(server.host().c_str(), "alice", "secret", 1, path.c_str());
                plat::fault::reset();
                return out;
            });
            EXPECT_EQ(r, c.code);
            EXPECT_EQ(server.received(), c.wire);  // never a QUIT after a failure
            EXPECT_EQ(dir.entries(), before);      // no new file left anywhere
            EXPECT_EQ(state_of(path), path_before);
            EXPECT_EQ(state_of(dir.file("target.txt")), target_before);
        }
    }
}

TEST(POP3Output, EarlyFailuresComeBeforeConnecting) {
    // A refused connection and an unknown host also leave an existing file alone.
    TempDir dir;
    const std::string path = dir.file("mail.txt");
    write_file(path, "keep me");
    EXPECT_EQ(bounded([&] { return GetPOP3("127.0.240.1", "a", "b", 1, path.c_str()); }),
              kWsaConnRefused);
    EXPECT_EQ(read_file(path), "keep me");
    // Besides the kept content, the folder must hold nothing else: a working file made before the
    // connection was refused has to be gone.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"mail.txt"});
}

TEST(POP3Output, SymbolicLinkKeepsItsPlaceAndItsTargetIsReplaced) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
    write_file(dir.file("real/box.txt"), "old message");
    // The mode is set explicitly so that the check below can tell a carried-over mode from the one
    // a newly created file would get.
    ASSERT_EQ(::chmod(dir.file("real/box.txt").c_str(), 0640), 0);
    // A chain: mail.txt -> hop -> real/box.txt, one link relative, one absolute.
    ASSERT_EQ(::symlink(dir.file("real/box.txt").c_str(), dir.file("hop").c_str()), 0);
    ASSERT_EQ(::symlink("hop", dir.file("mail.txt").c_str()), 0);
    ScriptServer server(110, serving("+OK\r\nfresh\r\n.\r\n"));
    const std::string path = dir.file("mail.txt");
    EXPECT_EQ(bounded([&] { return GetPOP3(server.host().c_str(), "a", "b", 1, path.c_str()); }), kOk);
    // Both links must still be links. Replacing whatever stands at the given path, instead of
    // following the chain to its end, would turn mail.txt into a plain file and leave box.txt with
    // the old message.
    EXPECT_EQ(state_of(path), "->hop");
    EXPECT_EQ(state_of(dir.file("hop")), "->" + dir.file("real/box.txt"));
    EXPECT_EQ(read_file(dir.file("real/box.txt")), "fresh\r\n.\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("real/box.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file's permissions stay
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"hop", "mail.txt", "real"}));

    // A link to nothing yet: the file appears where it points.
    ASSERT_EQ(::symlink("later.txt", dir.file("dangling").c_str()), 0);
    // The second call needs a server of its own, as a script holds the replies of one dialogue
    // only.
    ScriptServer again(110, serving("+OK\r\nnext\r\n.\r\n"));
    const std::string dangling = dir.file("dangling");
    EXPECT_EQ(bounded([&] { return GetPOP3(again.host().c_str(), "a", "b", 1, dangling.c_str()); }),
              kOk);
    EXPECT_EQ(state_of(dangling), "->later.txt");
    EXPECT_EQ(read_file(dir.file("later.txt")), "next\r\n.\r\n");
}

TEST(POP3Output, DevicesAndPipesAreWrittenIntoAndNeverRemoved) {
    TempDir dir;
    // A copy of the null device; making one needs the right to, else only the pipe.
    const std::string device = dir.file("null");
    const bool have_device = ::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    if (have_device) {
        // Failure and success are both tried because each has its own way of losing the device:
        // deleting the output after a failure, or putting a finished file in its place.
        for (bool succeed : {false, true}) {
            ScriptServer server(110, succeed ? serving("+OK\r\nx\r\n.\r\n")
                                             : Script().send("-ERR busy\r\n"));
            Result r = bounded([&] { return GetPOP3(server.host().c_str(), "a", "b", 1, device.c_str()); });
            EXPECT_EQ(r, succeed ? kOk : POP3ERR_CONNECT);
            struct stat st {};
            ASSERT_EQ(::lstat(device.c_str(), &st), 0) << "the device was removed";
            EXPECT_TRUE(S_ISCHR(st.st_mode));
        }
        // A refused connection too.
        EXPECT_EQ(bounded([&] { return GetPOP3("127.0.240.1", "a", "b", 1, device.c_str()); }),
                  kWsaConnRefused);
        EXPECT_TRUE(file_exists(device));
    }

    for (bool succeed : {true, false}) {
        SCOPED_TRACE(succeed);
        ScriptServer server(110, succeed ? serving("+OK\r\npiped\r\n.\r\n")
                                         : logged_in().send("+OK\r\nhalf").close());
        std::string got;
        // The reader is there first: a pipe without one is refused at once.
        int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        // Opening a pipe for reading normally waits for a writer, and the writer here is the call
        // further down, so O_NONBLOCK is needed to get past the open. The flag is then cleared and
        // later reads block.
        ASSERT_GE(fd, 0);
        ::fcntl(fd, F_SETFL, 0);
        std::thread reader([&] {
            // Until a writer comes a read would see the end at once: wait for data.
            char buf[256];
            // poll waits at most 10 seconds for data or for the writer's end, so the thread
            // finishes even if the call never opens the pipe. Once the writer has closed and the
            // pipe is empty, read returns 0 and the loop ends.
            for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 10000) > 0;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
        Result r = bounded([&] { return GetPOP3(server.host().c_str(), "a", "b", 1, fifo.c_str()); });
        // The thread appends to got without a lock, so it has to be joined before the content is
        // compared.
        reader.join();
        EXPECT_EQ(r, succeed ? kOk : POP3ERR_LOST);
        // What went into a pipe cannot be taken back, so after a lost connection the reader has
        // the part that had arrived. A regular file would have been left as it was.
        EXPECT_EQ(got, succeed ? "piped\r\n.\r\n" : "half");
        struct stat st {};
        ASSERT_EQ(::lstat(fifo.c_str(), &st), 0) << "the pipe was removed";
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    EXPECT_EQ(dir.entries().size(), have_device ? 2u : 1u);
}

TEST(POP3Output, FileThatCannotBeCreatedIsLeftAloneAndNothingConnects) {
    TempDir dir;
    std::string file = dir.file("old.txt");
    write_file(file, "keep me");
    std::string folder = dir.file("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    write_file(folder + "/inside", "x");
    struct Case {
        std::string path;
        bool inject;
        Result code;
    };
    // Only the first row needs an injected fault; the other two fail by what stands, or does not
    // stand, at the path.
    const Case cases[] = {
        {file, true, kAccessDenied},           // refused by the system
        {folder, false, kAccessDenied},        // a folder stands there
        {dir.file("none/mail.txt"), false, kPathNotFound},
    };
    for (const Case &c : cases) {
        ScriptServer server(110, serving("+OK\r\n.\r\n"));
        Result result = bounded([&] {
            if (c.inject) plat::fault::arm(Op::Create, 1, kAccessDenied);
            Result r = GetPOP3(server.host().c_str(), "a", "b", 1, c.path.c_str());
            plat::fault::reset();
            return r;
        });
        EXPECT_EQ(result, c.code) << c.path;
        EXPECT_EQ(server.received(), "") << c.path;
        // The output is opened before the connection is made, so an output that cannot be created
        // costs no login and the server sees nothing at all.
        EXPECT_FALSE(server.connected()) << c.path;
    }
    EXPECT_EQ(read_file(file), "keep me");
    EXPECT_EQ(read_file(folder + "/inside"), "x");
    // The missing folder in the path is not created on the caller's behalf.
    EXPECT_FALSE(file_exists(dir.file("none")));
}

TEST(POP3Arguments, MissingArgumentsGive87AndTouchNothing) {
    // One server is enough for all rows, because none of them may connect.
    ScriptServer server(110, serving("+OK\r\n.\r\n"));
    TempDir dir;
    std::string path = dir.file("mail.txt");
    const char *host = server.host().c_str();
    struct Case {
        const char *host, *user, *password, *path;
    };
    // Host, user and path count as missing when null or empty. The password counts as missing only
    // when null: an empty one is valid and is sent as "PASS ".
    const Case cases[] = {
        {nullptr, "a", "b", path.c_str()}, {"", "a", "b", path.c_str()},
        {host, nullptr, "b", path.c_str()}, {host, "", "b", path.c_str()},
        {host, "a", nullptr, path.c_str()}, {host, "a", "b", nullptr},
        {host, "a", "b", ""},              {nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        Result result = bounded([&] { return GetPOP3(c.host, c.user, c.password, 1, c.path); });
        EXPECT_EQ(result, kInvalidParameter);
        EXPECT_FALSE(file_exists(path));
    }
    EXPECT_EQ(server.received(), "");
    EXPECT_FALSE(server.connected());
}

TEST(POP3Arguments, UnreadableTextGives998BeforeAnythingHappens) {
    long page = ::sysconf(_SC_PAGESIZE);
    // Two pages are mapped and the second is then closed to access, so bad points at the first
    // byte that cannot be read.
    void *mem = ::mmap(nullptr, static_cast<std::size_t>(page) * 2, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    char *p = static_cast<char *>(mem);
    ASSERT_EQ(::mprotect(p + page, static_cast<std::size_t>(page), PROT_NONE), 0);
    const char *bad = p + page;
    // Readable at its start, but no NUL before the page that cannot be read.
    char *runs_off = p + page - 5;
    // These five letters fill the page to its last byte without a NUL. Checking only the first
    // character would pass this text; the check has to go on to the end of the string.
    std::memcpy(runs_off, "alice", 5);

    ScriptServer server(110, serving("+OK\r\n.\r\n"));
    TempDir dir;
    std::string path = dir.file("mail.txt");
    const char *host = server.host().c_str();
    struct Case {
        const char *host, *user, *password, *path;
    };
    // The last row has both a null user and an unreadable password and expects kNoAccess, so an
    // unreadable argument takes precedence over a missing one.
    const Case cases[] = {
        {bad, "a", "b", path.c_str()},  {host, bad, "b", path.c_str()},
        {host, "a", bad, path.c_str()}, {host, "a", "b", bad},
        {host, runs_off, "b", path.c_str()}, {host, "a", runs_off, path.c_str()},
        {host, nullptr, bad, path.c_str()},
    };
    for (const Case &c : cases) {
        Result result = bounded([&] { return GetPOP3(c.host, c.user, c.password, 1, c.path); });
        EXPECT_EQ(result, kNoAccess);
        EXPECT_FALSE(file_exists(path));
    }
    EXPECT_EQ(server.received(), "");
    EXPECT_FALSE(server.connected());
    ::munmap(mem, static_cast<std::size_t>(page) * 2);
}

TEST(POP3Retrieve, CallsOnSeveralThreadsShareNothing) {
    constexpr int kCalls = 4;
    // The servers are held by pointer, so growing the vector moves only the pointers and each
    // server stays where it is.
    std::vector<std::unique_ptr<ScriptServer>> servers;
    std::vector<std::string> messages;
    for (int i = 0; i < kCalls; ++i) {
        // Each message carries its own number and length, from no filler for call 0 to 150000
        // letters for call 3, so data that strayed from one call into another would show.
        messages.push_back("message " + std::to_string(i) + "\r\n" + std::string(50000 * i, 'x') +
                           "\r\n.\r\n");
        servers.push_back(std::make_unique<ScriptServer>(
            110, logged_in().send("+OK\r\n").send_pieces(messages[i], 4096, 1).line().send("+OK\r\n")));
    }
    TempDir dir;
    // Appended rather than "m" + to_string(i), for the same false warning.
    auto output = [&](int i) {
        std::string name = "m";
        name += std::to_string(i);
        return dir.file(name);
    };
    // The results start at 1, not kOk, so a call that never stored its result fails the check. The
    // vector has its full size before the threads start, and each thread writes only its own
    // element.
    std::vector<Result> results(kCalls, 1);
    bounded([&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < kCalls; ++i)
            threads.emplace_back([&, i] {
                // The name returned by output(i) is a temporary that lives until this whole
                // statement ends, so its pointer stays valid throughout the call.
                results[i] = GetPOP3(servers[i]->host().c_str(), "alice", "secret", 0,
                                     output(i).c_str());
            });
        // The results and files are read only after every thread has been joined.
        for (std::thread &t : threads) t.join();
        return 0;
    });
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(results[i], kOk) << i;
        EXPECT_TRUE(read_file(output(i)) == messages[i]) << i;
        EXPECT_EQ(servers[i]->received(), kRetr + "QUIT\r\n") << i;
    }
}

}  // namespace
}  // namespace tsk::test
