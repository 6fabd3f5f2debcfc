// The transcript log: line format, hidden login data, appending whole lines.

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <ctime>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "settings/transcript.h"
#include "support/harness.h"

namespace tsk {
namespace {

using cfg::Transcript;
using test::TempDir;

// Tests the transcript at three levels: the functions that format one line and hide login data,
// one Transcript writing to a file, and many of them appending to the same file. The file tests
// read the log back once its writers are gone or joined, and split it with the helper below. A
// Transcript writes after a successful open with a path; without a path, or when the open fails,
// it stays off and takes entries without effect.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without a newline still counts: "a\nb" gives two lines. A closing newline
        // adds no empty one: "a\n" gives just "a", because pos then equals the size. The exact
        // line counts in the tests rest on this.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

TEST(TranscriptFormat, LineLayout) {
    // Single digits in all fields after the year make missing zero padding show: 6 milliseconds
    // must print as .006.
    plat::UtcTime t{2026, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(cfg::transcript_line(t, "", "C:", "EHLO host.example"),
              "2026-01-02T03:04:05.006Z C: EHLO host.example\n");
    EXPECT_EQ(cfg::transcript_line(t, "smtp mx:587", "S:", "250 ok"),
              "2026-01-02T03:04:05.006Z [smtp mx:587] S: 250 ok\n");
    // A server cannot start a line of its own in the log.
    EXPECT_EQ(cfg::transcript_line(t, "", "S:", "550 no\r\n2026 C: forged\x7f\x00z"),
              "2026-01-02T03:04:05.006Z S: 550 no\\x0D\\x0A2026 C: forged\\x7F\n");
    // The explicit length of 5 carries the NUL into the call; a plain literal ends at its first
    // NUL, which is why the z in the case above never appears. A tab passes unchanged, while other
    // control characters become \x and two hex digits.
    EXPECT_EQ(cfg::transcript_line(t, "", "S:", std::string_view("a\0b\tc", 5)),
              "2026-01-02T03:04:05.006Z S: a\\x00b\tc\n");
}

// The verb keeps its case, and the mechanism or the APOP user name stays readable; what follows is
// hidden up to the line end, blanks included. AUTH LOGIN alone carries no secret and stays as it
// is. The verb has to match as a whole word, so PASSWORD-LIKE is not taken for PASS.
TEST(TranscriptFormat, HidesLoginData) {
    struct Case {
        const char *line;
        const char *shown;
    } cases[] = {
        {"AUTH PLAIN AGpvAHNlY3JldA==\r\n", "AUTH PLAIN <hidden>"},
        {"auth xoauth2 dXNlcj1qbwFhdXRoPUJlYXJlcg==\r\n", "auth xoauth2 <hidden>"},
        {"AUTH LOGIN\r\n", "AUTH LOGIN"},
        {"AUTH LOGIN am8=\r\n", "AUTH LOGIN <hidden>"},
        {"PASS hunter2 with blanks\r\n", "PASS <hidden>"},
        {"pass x\r\n", "pass <hidden>"},
        {"APOP mrose c4c9334bac560ecc979e58001b3e22fb\r\n", "APOP mrose <hidden>"},
        {"USER jo\r\n", "USER jo"},
        {"MAIL FROM:<a@example.com>\r\n", "MAIL FROM:<a@example.com>"},
        {"PASSWORD-LIKE verb\r\n", "PASSWORD-LIKE verb"},
    };
    for (const Case &c : cases) EXPECT_EQ(cfg::hide_login_data(c.line), c.shown) << c.line;
}

TEST(TranscriptLog, WritesOneStampedLinePerEntryAndNoSecrets) {
    TempDir dir;
    std::string path = dir.file("t.log");
    test::write_file(path, "earlier line\n");
    ::chmod(path.c_str(), 0600);  // a log others may read is refused
    {
        // The inner scope destroys the log before the file is read back.
        Transcript log;
        ASSERT_EQ(log.open(path, "smtp mx"), kOk);
        EXPECT_TRUE(log.on());
        log.client("EHLO me.example\r\n");
        log.server("250-mx.example\r\n");
        log.client("AUTH PLAIN AGpvAHRvcHNlY3JldA==\r\n");
        // This call takes no text, so a line that is nothing but a secret need not be handed to
        // the log at all.
        log.client_hidden();
        log.message_data(1234567);
        log.note("TLS established");
    }
    std::vector<std::string> lines = lines_of(test::read_file(path));
    // The earlier line plus six entries: each call gives exactly one line, and the CRLF passed in
    // adds none.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "earlier line");  // appended, not replaced
    // Groups 1 to 6 are the date and time, group 7 is the rest after the label; the milliseconds
    // are matched but not captured.
    const std::regex stamp(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}Z \[smtp mx\] (.*)$)");
    const char *tails[] = {"C: EHLO me.example", "S: 250-mx.example", "C: AUTH PLAIN <hidden>",
                           "C: <hidden>", "C: <message data: 1234567 bytes>",
                           "-- TLS established"};
    std::time_t now = std::time(nullptr);
    for (int i = 0; i < 6; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i + 1], m, stamp)) << lines[i + 1];
        EXPECT_EQ(m[7].str(), tails[i]);
        // The stamp is UTC: it agrees with the system clock read as UTC.
        std::tm parts{};
        // std::tm counts years from 1900 and months from 0, so 2026-01 becomes 126 and 0. timegm
        // then reads the fields as UTC, where mktime would apply the local zone.
        parts.tm_year = std::stoi(m[1]) - 1900;
        parts.tm_mon = std::stoi(m[2]) - 1;
        parts.tm_mday = std::stoi(m[3]);
        parts.tm_hour = std::stoi(m[4]);
        parts.tm_min = std::stoi(m[5]);
        parts.tm_sec = std::stoi(m[6]);
        EXPECT_LE(std::abs(static_cast<long long>(timegm(&parts) - now)), 5) << lines[i + 1];
    }
}

TEST(TranscriptLog, OffWithoutAPathAndWhenTheFileCannotBeOpened) {
    TempDir dir;
    Transcript off;
    EXPECT_EQ(off.open(""), kOk);
    EXPECT_FALSE(off.on());
    off.client("EHLO x\r\n");  // nothing to write to, nothing happens
    off.note("n");
    // The folder is still empty, so a log that is off creates no file either.
    EXPECT_TRUE(dir.entries().empty());

    Transcript bad;
    EXPECT_EQ(bad.open(dir.file("no/such/folder/t.log")), kPathNotFound);
    EXPECT_FALSE(bad.on());
    bad.note("n");

    Transcript fresh;
    ASSERT_EQ(fresh.open(dir.file("new.log")), kOk);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("new.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);  // a new log is the owner's alone
}

TEST(TranscriptLog, ConcurrentWritersNeverSplitALine) {
    TempDir dir;
    std::string path = dir.file("t.log");
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread opens its own Transcript on the shared path, so a lock inside one object
            // could not keep the lines apart.
            Transcript log;
            // A failed open is not reported here; the 300 lines it leaves out make the count of
            // 2400 below fail.
            if (log.open(path) != kOk) return;
            std::string body = "thread " + std::to_string(t) + " " + std::string(400, 'a' + t);
            for (int i = 0; i < kLines; ++i) log.server(body);
        });
    for (auto &th : threads) th.join();
    std::vector<std::string> lines = lines_of(test::read_file(path));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // The back-reference asks for 399 more of the same letter, 400 in all, so a line with another
    // thread's text mixed in does not match.
    const std::regex whole(R"(^\S+Z S: thread (\d) ([a-h])\2{399}$)");
    for (const std::string &line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
        // Number and letter must belong together: thread 2 writes only 'c'.
        EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1]));
    }
}

}  // namespace
}  // namespace tsk
