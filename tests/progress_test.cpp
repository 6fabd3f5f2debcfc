// The progress hook: it sees every byte of message data that a call on its
// own thread sends or receives, and nothing of calls on other threads.
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "frame/progress.h"
#include "frame/result_codes.h"
#include "support/harness.h"
#include "support/script_server.h"
#include "tessik32.h"

namespace tsk::test {
namespace {

struct Tally {
    std::uint64_t bytes = 0;
    int calls = 0;
};

void count(void *context, std::uint64_t bytes) {
    auto *t = static_cast<Tally *>(context);
    t->bytes += bytes;
    ++t->calls;
}

Script relay() {
    return Script()
        .send("220 ready\r\n").line().send("250 ok\r\n")   // HELO
        .line().send("250 ok\r\n")                          // MAIL FROM
        .line().send("250 ok\r\n")                          // RCPT TO
        .line().send("354 go\r\n")                          // DATA
        .data().send("250 queued\r\n")
        .line().send("221 bye\r\n");
}

// The message data on the wire: after the DATA line, up to and including
// the end line.
std::string data_part(const std::string &wire) {
    std::size_t start = wire.find("DATA\r\n");
    std::size_t end = wire.rfind("\r\n.\r\n");
    if (start == std::string::npos || end == std::string::npos) return {};
    return wire.substr(start + 6, end + 5 - (start + 6));
}

TEST(Progress, SendReportsEveryByteOfMessageData) {
    // Small texts go out in batches, large runs as they are.
    for (std::size_t size : {std::size_t{40}, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        std::string text(size, 'x');
        for (std::size_t i = 70; i < size; i += 72) text.replace(i, 2, "\r\n");
        ScriptServer server(25, relay());
        Tally tally;
        // bounded() runs the call on a thread of its own: the hook is set
        // there, on the calling thread, as the tool does.
        Result rc = bounded([&] {
            progress::Scope scope(&count, &tally);
            return SendSMTPMessage(server.host().c_str(), "a@x.test", "b@x.test", "s",
                                   text.c_str());
        });
        ASSERT_EQ(rc, kOk);
        std::string data = data_part(server.received());
        ASSERT_FALSE(data.empty());
        EXPECT_EQ(tally.bytes, data.size());
        EXPECT_GT(tally.calls, 0);
    }
}

TEST(Progress, FetchReportsTheBytesWrittenToTheFile) {
    std::string message = "Subject: t\r\n\r\n" + std::string(200000, 'm') + "\r\n";
    ScriptServer server(110, Script()
                                 .send("+OK ready\r\n").line().send("+OK\r\n")
                                 .line().send("+OK\r\n").line()
                                 .send("+OK\r\n").send_pieces(message + ".\r\n", 4096, 0)
                                 .line().send("+OK bye\r\n"));
    TempDir dir;
    Tally tally;
    Result rc = bounded([&] {
        progress::Scope scope(&count, &tally);
        return GetPOP3(server.host().c_str(), "alice", "secret", 0, dir.file("m").c_str());
    });
    ASSERT_EQ(rc, kOk);
    EXPECT_EQ(tally.bytes, read_file(dir.file("m")).size());
    EXPECT_GT(tally.calls, 1);
}

// A hook belongs to one thread; a call on another thread is not reported,
// and the previous hook is back when a scope ends.
TEST(Progress, HookIsPerThreadAndRestored) {
    ScriptServer server(25, relay());
    Tally outer, inner;
    progress::Scope scope(&count, &outer);
    {
        progress::Scope nested(&count, &inner);
    }
    Result rc = bounded([&] {
        return SendSMTPMessage(server.host().c_str(), "a@x.test", "b@x.test", "s", "text");
    });
    EXPECT_EQ(rc, kOk);
    EXPECT_EQ(outer.calls, 0);
    EXPECT_EQ(inner.calls, 0);
    progress::report(7);
    EXPECT_EQ(outer.bytes, 7u);
    EXPECT_EQ(inner.bytes, 0u);
}

}  // namespace
}  // namespace tsk::test
