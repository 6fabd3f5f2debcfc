// Fast loopback servers for bench/run: an SMTP sink that answers every
// command and swallows message data up to its end line, and a POP3 server
// that hands out one stored message (LF line ends on disk, sent as CR LF
// with stuffed dots) to every user. One thread per connection; runs until
// killed.
//
//   mail_sink_server HOST MESSAGE_FILE
//
// Listens on HOST:25 and HOST:110 and prints "ready" once both listen.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

int listen_on(const char *host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    return fd;
}

void say(int c, const std::string &s) {
    for (std::size_t at = 0; at < s.size();) {
        ssize_t n = ::send(c, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

// Reads one command line into line; false when the peer is gone.
bool read_line(int c, std::string &in, std::string &line, std::vector<char> &buf) {
    for (;;) {
        std::size_t lf = in.find('\n');
        if (lf != std::string::npos) {
            line = in.substr(0, lf + 1);
            in.erase(0, lf + 1);
            return true;
        }
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) return false;
        in.append(buf.data(), static_cast<std::size_t>(n));
    }
}

std::string verb_of(const std::string &line) {
    std::string v = line.substr(0, 4);
    for (char &ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return v;
}

void smtp_session(int c) {
    std::vector<char> buf(1 << 20);
    std::string in, line;
    say(c, "220 sink ESMTP\r\n");
    while (read_line(c, in, line, buf)) {
        std::string v = verb_of(line);
        if (v == "EHLO") {
            say(c, "250-sink\r\n250-8BITMIME\r\n250 PIPELINING\r\n");
        } else if (v == "DATA") {
            say(c, "354 go\r\n");
            // The end line: CR LF "." CR LF, its first CR LF possibly the one
            // before DATA when the data is empty. Data is searched where it
            // was received, with the last 4 bytes carried across receives.
            std::string tail = "\r\n";
            const char *chunk = in.data();
            std::size_t n = in.size();
            std::string rest;
            for (;;) {
                std::string edge = tail + std::string(chunk, n < 4 ? n : 4);
                std::size_t at = edge.find("\r\n.\r\n");
                std::size_t used = std::string::npos;
                if (at != std::string::npos) {
                    used = at + 5 - tail.size();
                } else if (const void *m = ::memmem(chunk, n, "\r\n.\r\n", 5)) {
                    used = static_cast<std::size_t>(static_cast<const char *>(m) - chunk) + 5;
                }
                if (used != std::string::npos) {
                    rest.assign(chunk + used, n - used);
                    break;
                }
                std::string joined = tail + std::string(chunk + (n > 4 ? n - 4 : 0), n > 4 ? 4 : n);
                tail = joined.size() > 4 ? joined.substr(joined.size() - 4) : joined;
                ssize_t got = ::recv(c, buf.data(), buf.size(), 0);
                if (got <= 0) return;
                chunk = buf.data();
                n = static_cast<std::size_t>(got);
            }
            in = rest;
            say(c, "250 ok queued\r\n");
        } else if (v == "QUIT") {
            say(c, "221 bye\r\n");
            return;
        } else {
            say(c, "250 ok\r\n");
        }
    }
}

void pop3_session(int c, const std::string *wire, std::size_t octets) {
    std::vector<char> buf(1 << 16);
    std::string in, line;
    say(c, "+OK ready\r\n");
    while (read_line(c, in, line, buf)) {
        std::string v = verb_of(line);
        if (v == "RETR") {
            say(c, "+OK " + std::to_string(octets) + " octets\r\n");
            say(c, *wire);
        } else if (v == "QUIT") {
            say(c, "+OK bye\r\n");
            return;
        } else if (v == "CAPA") {
            say(c, "+OK\r\nUSER\r\n.\r\n");
        } else if (v == "STAT") {
            say(c, "+OK 1 " + std::to_string(octets) + "\r\n");
        } else if (v == "LIST") {
            if (line.size() > 6) say(c, "+OK 1 " + std::to_string(octets) + "\r\n");
            else say(c, "+OK\r\n1 " + std::to_string(octets) + "\r\n.\r\n");
        } else if (v == "UIDL") {
            if (line.size() > 6) say(c, "+OK 1 msg1\r\n");
            else say(c, "+OK\r\n1 msg1\r\n.\r\n");
        } else {
            say(c, "+OK\r\n");  // USER, PASS, DELE (the message stays), NOOP
        }
    }
}

void serve(int fd, bool smtp, const std::string *wire, std::size_t octets) {
    for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([=] {
            if (smtp) smtp_session(c);
            else pop3_session(c, wire, octets);
            ::close(c);
        }).detach();
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mail_sink_server HOST MESSAGE_FILE\n");
        return 2;
    }
    std::ifstream f(argv[2], std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    static std::string wire;
    wire.reserve(stored.size() + stored.size() / 8 + 16);
    std::size_t octets = 0;
    for (std::size_t at = 0; at < stored.size();) {
        std::size_t lf = stored.find('\n', at);
        std::size_t end = lf == std::string::npos ? stored.size() : lf;
        if (stored[at] == '.') wire += '.';
        wire.append(stored, at, end - at);
        wire += "\r\n";
        octets += end - at + 2;
        at = end + 1;
    }
    wire += ".\r\n";
    int s = listen_on(argv[1], 25);
    int p = listen_on(argv[1], 110);
    std::thread([=] { serve(p, false, &wire, octets); }).detach();
    std::printf("ready\n");
    std::fflush(stdout);
    serve(s, true, nullptr, 0);
}
