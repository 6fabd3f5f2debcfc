// Sends a multi-MiB message, with many lines that begin with ".", to a local
// SMTP sink: once through the library's delivery dialogue, once with curl
// and once with msmtp, against the same sink in the same run. Prints the
// median wall time of each and the ratios. Loopback only; bounded runs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "smtp/deliver.h"

namespace {

using Clock = std::chrono::steady_clock;

// A minimal relay: answers every command, swallows DATA up to its end line
// and counts the bytes it got.
class Sink {
public:
    Sink() {
        for (int b = 1; b < 250 && fd_ < 0; ++b) {
            std::string host = "127.0.233." + std::to_string(b);
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(25);
            ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
                ::listen(fd, 4) == 0) {
                fd_ = fd;
                host_ = host;
            } else {
                ::close(fd);
            }
        }
        if (fd_ < 0) {
            std::fprintf(stderr, "no loopback address free at port 25\n");
            std::exit(1);
        }
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes a blocked accept4, which then fails and lets serve return. The descriptor
    // is closed after the join, so the thread can't use a number that has been handed to another
    // file.
    ~Sink() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    const std::string &host() const { return host_; }
    // The count is stored before the sink answers the end of data, so a client that has waited for
    // that answer finds its own message counted here.
    long long last_data_bytes() const { return data_bytes_; }

private:
    // Serves one connection at a time; a second client waits in the listen queue until session
    // returns.
    void serve() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            // A client that sends nothing for 30 seconds makes recv fail, which ends its session
            // and frees the thread.
            timeval tv{30, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            session(c);
            ::close(c);
        }
    }
    static void say(int c, const char *s) { (void)::send(c, s, std::strlen(s), MSG_NOSIGNAL); }
    // Switches between reading commands and reading data, both from the same buffer. Each handled
    // item goes back to the top with continue, so bytes already received are used up before recv
    // is called again.
    void session(int c) {
        say(c, "220 sink\r\n");
        std::string in;
        std::vector<char> buf(1 << 16);
        bool data = false;
        long long count = 0;
        for (;;) {
            if (data) {
                std::size_t end = in.find("\r\n.\r\n");
                if (end == std::string::npos && in.compare(0, 3, ".\r\n") != 0) {
                    // The end line is 5 bytes long, so at most 4 of them can be waiting for the
                    // rest. With 65536 bytes buffered, 65532 are counted and dropped, which also
                    // keeps the buffer small.
                    if (in.size() > 4) {  // keep a tail that may hold part of the end line
                        count += static_cast<long long>(in.size() - 4);
                        in.erase(0, in.size() - 4);
                    }
                } else {
                    // The count takes in the end line: for "ab\r\n.\r\n" the match is at 2, so cut
                    // is 7 and all 7 bytes are counted and removed.
                    std::size_t cut = end == std::string::npos ? 3 : end + 5;
                    count += static_cast<long long>(cut);
                    in.erase(0, cut);
                    // Must come before the reply, because the client may return and main may read
                    // the count as soon as the reply arrives.
                    data_bytes_ = count;
                    data = false;
                    say(c, "250 ok\r\n");
                    continue;
                }
            } else {
                std::size_t lf = in.find('\n');
                if (lf != std::string::npos) {
                    std::string cmd = in.substr(0, 4);
                    in.erase(0, lf + 1);
                    for (char &ch : cmd) ch = static_cast<char>(std::toupper(ch));
                    if (cmd == "EHLO") say(c, "250-sink\r\n250 8BITMIME\r\n");
                    else if (cmd == "DATA") {
                        say(c, "354 go\r\n");
                        // Bytes that followed the DATA command in the same receive stay in the
                        // buffer and are searched as data on the next pass.
                        data = true;
                        count = 0;
                    } else if (cmd == "QUIT") {
                        say(c, "221 bye\r\n");
                        return;
                    } else say(c, "250 ok\r\n");
                    continue;
                }
            }
            ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) return;
            in.append(buf.data(), static_cast<std::size_t>(n));
        }
    }

    int fd_ = -1;
    std::string host_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> data_bytes_{0};
};

// Takes a copy so the caller's round order is kept. With an even count it gives the upper of the
// two middle values, the third of four. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The result of f is discarded; the callers' lambdas record success in their Row instead.
template <class F>
double time_ms(F &&f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
    std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 16;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    // Text that is no number becomes 0 and is refused. A negative size wraps to a huge unsigned
    // value and fails the upper limit.
    if (mib == 0 || mib > 256 || rounds <= 0 || rounds > 50) {
        std::fprintf(stderr, "usage: smtp_send_bench [MiB 1..256] [rounds 1..50]\n");
        return 2;
    }

    // The message: a header of its own for the tools, then lines of varying
    // length, every third one opening with ".".
    std::string body = "Subject: bench\r\n\r\n";
    // Letters per line run from 20 to 109. For i = 3 the line is a dot and 23 times "d". Lines are
    // added whole, so the body can pass the target by part of a line.
    for (int i = 0; body.size() < mib * 1024 * 1024; ++i) {
        if (i % 3 == 0) body += '.';
        body.append(static_cast<std::size_t>(20 + i % 90), static_cast<char>('a' + i % 26));
        body += "\r\n";
    }
    char path[] = "/tmp/tsk_bench_XXXXXX";
    int fd = ::mkstemp(path);
    // A short write counts as a failure, since the tools and the file segment would otherwise send
    // less than the text segment.
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
        std::fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    ::close(fd);

    Sink sink;
    const std::string host = sink.host();
    const std::string curl = "curl -s --max-time 120 smtp://" + host + ":25 --mail-from a@b.example "
                             "--mail-rcpt c@d.example -T " + path + " >/dev/null";
    const std::string msmtp = "msmtp --host=" + host + " --port=25 --auth=off --tls=off "
                              "--from=a@b.example c@d.example < " + path;

    // One client's results: ms gets one entry per round, bytes keeps the last round's count, and
    // ok stays false after a single failure.
    struct Row {
        const char *name;
        std::vector<double> ms;
        long long bytes = 0;
        bool ok = true;
    };
    Row lib_file{"tessik (file segment)", {}}, lib_text{"tessik (message text)", {}},
        curl_row{"curl", {}}, msmtp_row{"msmtp", {}};
    bool have_msmtp = std::system("command -v msmtp >/dev/null") == 0;
    bool have_curl = std::system("command -v curl >/dev/null") == 0;

    // Each round runs every client once, so a slow spell of the machine falls on all of them and
    // not on one client's whole series.
    for (int r = 0; r < rounds; ++r) {
        // The message text is null and the file path is given, so the content comes from the file;
        // a result of 0 is success.
        lib_file.ms.push_back(time_ms([&] {
            lib_file.ok &= tsk::SMTPDeliver(host.c_str(), "a@b.example", "c@d.example", nullptr,
                                            nullptr, "bench", nullptr, "a@b.example", "a@b.example",
                                            nullptr, path, 30) == 0;
        }));
        // Read before the next client runs, because its data would replace the count.
        lib_file.bytes = sink.last_data_bytes();
        // The same bytes go in as message text this time, with no file path.
        lib_text.ms.push_back(time_ms([&] {
            lib_text.ok &= tsk::SMTPDeliver(host.c_str(), "a@b.example", "c@d.example", nullptr,
                                            nullptr, "bench", body.c_str(), "a@b.example",
                                            "a@b.example", nullptr, nullptr, 30) == 0;
        }));
        lib_text.bytes = sink.last_data_bytes();
        if (have_curl) {
            curl_row.ms.push_back(time_ms([&] { curl_row.ok &= std::system(curl.c_str()) == 0; }));
            curl_row.bytes = sink.last_data_bytes();
        }
        if (have_msmtp) {
            msmtp_row.ms.push_back(time_ms([&] { msmtp_row.ok &= std::system(msmtp.c_str()) == 0; }));
            msmtp_row.bytes = sink.last_data_bytes();
        }
    }
    ::unlink(path);

    std::printf("message of %zu bytes, %d rounds, sink at %s:25, median wall time\n", body.size(),
                rounds, host.c_str());
    // The library's file send is the base of the ratios: a tool median of 150 ms against 100 ms
    // prints 1.50, so values above 1 mean a slower client.
    double base = median(lib_file.ms);
    for (Row *row : {&lib_file, &lib_text, &curl_row, &msmtp_row}) {
        // At least one round always runs, so an empty row means the tool was not found.
        if (row->ms.empty()) {
            std::printf("  %-24s not installed\n", row->name);
            continue;
        }
        double m = median(row->ms);
        std::printf("  %-24s %9.1f ms  %10lld bytes on the wire  %s  tool/tessik(file) = %.2f\n",
                    row->name, m, row->bytes, row->ok ? "ok    " : "FAILED", m / base);
    }
    return 0;
}
