// A scripted loopback server for protocol tests. It listens on a loopback
// address of its own (127.0.x.y, never 127.0.0.1) at the given port, accepts
// one connection, runs a script on it and records every byte it receives, so
// a test can assert the exact bytes on the wire.
//
// After the last step the server goes on reading until the client closes the
// connection, so bytes the client sends after the script (or should not send)
// are in the record too. Every wait is bounded; the server ends by itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tsk::test {

// Ends the current test as skipped, with why as the message; for a test
// that cannot run here (for example, a port it may not bind). Call it on the
// test's own thread.
[[noreturn]] void skip_test(const std::string &why);

class Script {
public:
    struct Step {
        enum class Kind { Send, Line, Data, Bdat, Pause, Close, Reset };
        Kind kind;
        std::string bytes;      // Send
        std::size_t piece = 0;  // Send in pieces of this size (0: all at once)
        int ms = 0;             // Pause, or the gap between pieces
    };

    // Sends the bytes at once.
    Script &send(std::string_view bytes);
    // Sends the bytes in pieces of piece bytes with gap_ms between them.
    Script &send_pieces(std::string_view bytes, std::size_t piece, int gap_ms);
    // Reads one line, up to and including its LF.
    Script &line(int count = 1);
    // Reads message data up to and including the end line CR LF "." CR LF.
    Script &data();
    // Reads one "BDAT n" line and the n bytes of data after it.
    Script &bdat();
    Script &pause(int ms);
    // Closes the connection at once (orderly close).
    Script &close();
    // Closes the connection with a reset.
    Script &reset();

    const std::vector<Step> &steps() const { return steps_; }

private:
    std::vector<Step> steps_;
};

class ScriptServer {
public:
    // Binds a free loopback address at port and starts serving in the background.
    // limit bounds the server's whole life.
    ScriptServer(std::uint16_t port, Script script,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Listens on the IPv6 loopback address ::1 instead, at a free port the
    // system picks (high, so that no mail service is in the way); throws
    // when the machine has no IPv6 loopback.
    struct Ipv6 {};
    ScriptServer(Ipv6, Script script, std::chrono::milliseconds limit = std::chrono::seconds(60));
    ~ScriptServer();
    ScriptServer(const ScriptServer &) = delete;
    ScriptServer &operator=(const ScriptServer &) = delete;

    // The address the server listens on (dotted, or "::1").
    const std::string &host() const { return host_; }
    std::uint16_t port() const { return port_; }

    // Waits until the connection has ended (or, when no client ever connected,
    // stops at once) and returns every byte received.
    std::string received();
    // The bytes of each receive, in order; valid after received(). Loopback
    // hands one send to a waiting reader in one piece, so this shows how the
    // client grouped its sends (two sends may still come as one piece).
    const std::vector<std::string> &pieces() const { return pieces_; }
    // Whether a client connected; valid after received().
    bool connected() const { return connected_; }
    // Whether a step or the final read ran out of time; valid after received().
    bool timed_out() const { return timed_out_; }
    // Whether the whole script was run; valid after received().
    bool script_done() const { return script_done_; }

private:
    void serve();
    bool read_more(std::chrono::steady_clock::time_point deadline);
    void finish();

    std::uint16_t port_;
    Script script_;
    std::chrono::steady_clock::time_point end_;
    std::string host_;
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::string buffer_;  // everything received
    std::vector<std::string> pieces_;
    bool connected_ = false;
    bool timed_out_ = false;
    bool script_done_ = false;
    bool finished_ = false;
};

}  // namespace tsk::test
