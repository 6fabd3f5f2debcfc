// A connection for reply readers under fuzzing: a local packet socket pair
// whose client end is a library connection. The server's bytes go in as
// separate packets, so each receive of the library gets one piece and every
// split point of a reply is tried; then the server end stops sending. A
// feeder thread sends them, waiting while the pair is full, so the wire
// holds input of any size and the harness itself never fails to send.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/platform.h"

namespace fuzzwire {

struct Wire {
    tsk::plat::Socket client;
    int server = -1;
    std::thread feeder;
    ~Wire() {
        // A reader that stopped early leaves the feeder waiting: shutting the
        // end down makes its next send fail, and it ends.
        if (server >= 0) ::shutdown(server, SHUT_RDWR);
        if (feeder.joinable()) feeder.join();
        if (server >= 0) ::close(server);
    }
};

// Piece sizes from a seed: mostly 1 to 4 bytes, sometimes up to 63.
inline std::size_t next_piece(unsigned &state) {
    state = state * 1103515245u + 12345u;
    unsigned pick = (state >> 16) & 0xff;
    return pick < 192 ? pick % 4 + 1 : pick % 63 + 1;
}

// Connects, and sends bytes from the server end in pieces, then ends the stream.
inline void open_wire(Wire &w, std::string_view bytes, unsigned seed) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
    w.server = fds[1];
    FUZZ_CHECK(w.client.adopt(fds[0], 2000) == tsk::kOk);
    std::string data(bytes);
    int server = w.server;
    w.feeder = std::thread([data = std::move(data), server, seed]() mutable {
        std::size_t pos = 0;
        while (pos < data.size()) {
            std::size_t n = next_piece(seed);
            if (n > data.size() - pos) n = data.size() - pos;
            ssize_t put = ::send(server, data.data() + pos, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (put >= 0) {
                pos += static_cast<std::size_t>(put);
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;  // shut down
            pollfd p{server, POLLOUT, 0};
            if (::poll(&p, 1, 5000) <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) return;
        }
        ::shutdown(server, SHUT_WR);
    });
}

// What the client end has not used: its read-ahead, then the rest of the stream.
inline std::string unread(Wire &w) {
    std::string rest;
    char buf[4096];
    for (;;) {
        std::size_t got = 0;
        FUZZ_CHECK(tsk::plat::recv_some(w.client, buf, sizeof buf, got) == tsk::kOk);
        if (got == 0) return rest;
        rest.append(buf, got);
    }
}

// What the server end received.
inline std::string received(Wire &w) {
    std::string in;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(w.server, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return in;
        in.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace fuzzwire
