// POP3 along a host's route: its server and port, and STLS required through
// CAPA, against scripted servers byte for byte.

#include <string>

#include <gtest/gtest.h>

#include "pop3/pop3.h"
#include "support/harness.h"
#include "support/script_server.h"

namespace tsk::test {
namespace {

// Drives POP3Retrieve through a route and compares its result, the bytes the server received and
// the file it wrote. retrieve() starts a server that plays a script, points the route at it and
// gathers the three in an Outcome. In a script each line() takes one command from the client
// before the next send() goes out, so the order of the steps fixes the dialogue.
constexpr std::uint16_t kAltPort = 1110;

struct Outcome {
    Result result;
    std::string wire;
    std::string file;
};

Outcome retrieve(Pop3Route route, Script script) {
    ScriptServer server(kAltPort, std::move(script));
    const std::string host = server.host();
    route.server = host;
    route.port = kAltPort;
    TempDir dir;
    const std::string path = dir.file("mail.txt");
    Outcome run{};
    run.result = bounded([&] {
        plat::File file;
        Result r = plat::create_always(path.c_str(), file);
        // The host text ends in .invalid, a reserved domain that never resolves, so the call can
        // succeed only if it connects where the route says.
        if (r == kOk) r = POP3Retrieve(route, "old-pop.invalid", "alice", "secret", 0, file, 5000);
        (void)plat::close(file);
        return r;
    });
    run.wire = server.received();
    run.file = read_file(path);
    return run;
}

TEST(POP3Route, ServerAndPortOfTheRouteWithTheClassicDialogue) {
    Script s;
    s.send("+OK ready\r\n").line().send("+OK\r\n").line().send("+OK\r\n").line();
    s.send("+OK 5 octets\r\nHi\r\n.\r\n").line().send("+OK bye\r\n");
    Outcome run = retrieve(Pop3Route{}, s);
    EXPECT_EQ(run.result, kOk);
    EXPECT_EQ(run.wire, "USER alice\r\nPASS secret\r\nRETR 1\r\nQUIT\r\n");
    // The end line is stored with the message: the file holds what came after the reply to RETR,
    // byte for byte.
    EXPECT_EQ(run.file, "Hi\r\n.\r\n");
}

TEST(POP3Route, StlsRequiredButNotToBeHad) {
    Pop3Route route;
    route.tls = cfg::TlsMode::StartTls;
    struct Case {
        const char *what;
        Script script;
        Result result;
        std::string wire;
    };
    // USER and PASS appear in none of the expected wires: when STLS can't be had, the session ends
    // before a login goes out in plain text. QUIT is expected only where the connection still
    // stands.
    const Case cases[] = {
        {"not offered",
         Script().send("+OK ready\r\n").line().send("+OK\r\nTOP\r\nUSER\r\nSASL PLAIN\r\n.\r\n"),
         TSKERR_TLS_UNAVAILABLE, "CAPA\r\nQUIT\r\n"},
        {"CAPA refused", Script().send("+OK ready\r\n").line().send("-ERR unknown command\r\n"),
         TSKERR_TLS_UNAVAILABLE, "CAPA\r\nQUIT\r\n"},
        {"STLS refused",
         Script().send("+OK ready\r\n").line().send("+OK\r\nSTLS\r\n.\r\n").line().send(
             "-ERR not now\r\n"),
         TSKERR_TLS_UNAVAILABLE, "CAPA\r\nSTLS\r\nQUIT\r\n"},
        // The list never ends: the connection closes in the middle of it.
        {"closed during CAPA", Script().send("+OK ready\r\n").line().send("+OK\r\nSTLS\r\n").close(),
         POP3ERR_LOST, "CAPA\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome run = retrieve(route, c.script);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.wire, c.wire);
    }
}

}  // namespace
}  // namespace tsk::test
