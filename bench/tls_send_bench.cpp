// What TLS costs the library, measured against its own plain dialogue and
// against curl, in one process and one run, interleaved round by round:
//   - 1 KiB messages per second through SendSMTPMessage with a settings
//     file: plain, STARTTLS + AUTH PLAIN, implicit TLS + AUTH PLAIN (with
//     ca_file, and, when SSL_CERT_DIR names a hashed folder holding the CA,
//     with the system's roots taken from there; when TSK_BENCH_BUNDLE names
//     a PEM bundle holding the CA, also with SSL_CERT_FILE set to it, which
//     makes every call parse the whole bundle);
//   - a large send (default 100 MiB of text) the same three ways, and curl
//     to the same ports (smtp://, --ssl-reqd on 587, smtps://);
//   - a large POP3 fetch plain and over implicit TLS, and curl pop3(s)://.
// The sink is built here on OpenSSL, listens on 127.0.52.1 (25, 587, 465,
// 110, 995), answers at once and keeps nothing. Prints a Markdown report with
// medians, min-max and ratios; it never fails on a slow machine.
//
//   tls_send_bench CERT KEY CA [small-count] [MiB] [rounds]
//   tls_send_bench CERT KEY CA serve SECONDS   (only the sink, for trying a
//                                                settings file by hand)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tessik32.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char *kHost = "127.0.52.1";

// One accepted connection, plain until start_tls.
struct Conn {
    int fd = -1;
    // Null while the connection is plain; more and say pick the TLS or the socket calls by it, and
    // the SMTP session decides by it what to offer.
    SSL *ssl = nullptr;
    std::string in;  // bytes received and not yet consumed

    // SSL_shutdown sends its closing alert through the socket, so the TLS object goes first and
    // the descriptor last. SSL_free leaves a descriptor given by SSL_set_fd open, hence the
    // separate close.
    ~Conn() {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (fd >= 0) ::close(fd);
    }
    // Runs the server side of the handshake on the accepted socket. After a failure ssl stays set
    // and the destructor frees it; callers end the session on false.
    bool start_tls(SSL_CTX *ctx) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        return SSL_accept(ssl) == 1;
    }
    // Appends what arrives to in; false when the connection ends.
    bool more() {
        char buf[1 << 16];
        long n;
        // Both branches bring the outcome down to one number: above 0 is data, while a TLS error,
        // a closed peer and a receive timeout all end up at 0 or below.
        if (ssl) {
            std::size_t got = 0;
            n = SSL_read_ex(ssl, buf, sizeof buf, &got) == 1 ? static_cast<long>(got) : -1;
        } else {
            n = ::recv(fd, buf, sizeof buf, 0);
        }
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // Hands out one line with its LF and leaves what follows in the buffer for the next call.
    // Returns false if the connection ends before an LF comes.
    bool line(std::string &out) {
        std::size_t lf;
        while ((lf = in.find('\n')) == std::string::npos)
            if (!more()) return false;
        out.assign(in, 0, lf + 1);
        in.erase(0, lf + 1);
        return true;
    }
    // Swallows message data up to its end line; the byte count, -1 on a cut.
    long long data() {
        long long count = 0;
        for (;;) {
            if (in.compare(0, 3, ".\r\n") == 0) {
                in.erase(0, 3);
                return count;
            }
            std::size_t end = in.find("\r\n.\r\n");
            if (end != std::string::npos) {
                // Counts the CR LF that closes the last data line but not the dot line after it:
                // "ab\r\n.\r\n" adds 4 to the count, while 7 bytes leave the buffer. Doubled dots
                // are counted as received.
                count += static_cast<long long>(end + 2);
                in.erase(0, end + 5);
                return count;
            }
            // At most 4 bytes of the 5-byte end sequence can be waiting for their rest, so
            // everything before the last 4 is counted and dropped. A message of many MiB thus
            // never piles up in memory.
            if (in.size() > 4) {  // keep a tail that may hold part of the end line
                count += static_cast<long long>(in.size() - 4);
                in.erase(0, in.size() - 4);
            }
            if (!more()) return -1;
        }
    }
    // A socket send may take part of the text, so the loop drops what was written and goes on with
    // the rest. A failed write ends it without a result for the caller.
    void say(std::string_view s) {
        while (!s.empty()) {
            long n;
            if (ssl) {
                std::size_t put = 0;
                n = SSL_write_ex(ssl, s.data(), s.size(), &put) == 1 ? static_cast<long>(put) : -1;
            } else {
                n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
            }
            if (n <= 0) return;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
    }
};

// A starttls session begins plain and is upgraded on the client's command; an implicit one does
// its handshake before the greeting.
enum class Mode { plain, starttls, implicit };

// One listener with one thread; connections are served one after another,
// as the clients here make them.
class Listener {
public:
    using Session = std::function<void(Conn &)>;
    // Binds on the calling thread, so a port is listening once the constructor returns and clients
    // can connect at once. A port that can't be bound ends the whole process. The thread starts
    // last, as it uses fd_ and session_.
    Listener(int port, Session session) : session_(std::move(session)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, kHost, &sa.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0) {
            std::fprintf(stderr, "cannot listen on %s:%d: %s\n", kHost, port, std::strerror(errno));
            std::exit(1);
        }
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                // There is a single thread per port, so a stalled peer would block later clients
                // and the join in the destructor; after 30 seconds without progress its calls
                // fail.
                timeval tv{30, 0};
                ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                // Sends the short replies at once; otherwise they could be held back for an
                // acknowledgement, and that delay would show up in the measured times.
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // Lives for one pass of the loop, so the connection is closed before the next
                // accept.
                Conn conn;
                conn.fd = c;
                session_(conn);
            }
        });
    }
    // The shutdown makes the waiting accept4 fail, which ends the thread; the descriptor is closed
    // after the join so that the thread never sees a reused number.
    ~Listener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

private:
    Session session_;
    int fd_ = -1;
    std::thread thread_;
};

// Size of the last complete message data on any SMTP port. A listener thread writes it and main
// resets and reads it, hence the atomic.
std::atomic<long long> g_last_data{0};

// Runs one SMTP dialogue in the given mode until QUIT or the end of the connection. Commands are
// told apart by their first four letters in upper case, and unknown ones such as MAIL and RCPT get
// a plain 250.
void smtp_session(Conn &c, Mode mode, SSL_CTX *ctx) {
    if (mode == Mode::implicit && !c.start_tls(ctx)) return;
    c.say("220 sink\r\n");
    std::string l;
    while (c.line(l)) {
        std::string verb = l.substr(0, 4);
        for (char &ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (verb == "EHLO") {
            std::string r = "250-sink\r\n";
            // STARTTLS is offered only before the upgrade and AUTH only under TLS, so the reply to
            // a second EHLO differs from the first. The closing line has a space after 250, which
            // marks the end of the reply.
            if (mode == Mode::starttls && !c.ssl) r += "250-STARTTLS\r\n";
            if (c.ssl) r += "250-AUTH PLAIN LOGIN\r\n";
            c.say(r + "250 8BITMIME\r\n");
        } else if (verb == "STAR") {
            // This reply has to leave in plain text, before start_tls sets ssl and say begins to
            // encrypt.
            c.say("220 go ahead\r\n");
            // Drops plain bytes that came in behind the command, so they can't be taken for
            // commands sent under TLS.
            c.in.clear();
            if (!c.start_tls(ctx)) return;
        } else if (verb == "AUTH") {
            // The line still has its LF, so after the four letters it is at least 5 characters
            // long and substr can't throw; a bare "AUTH\n" gives an empty rest.
            std::string rest = l.substr(5);
            // LOGIN needs two prompts and two answer lines. The answers are read and dropped,
            // since the sink accepts any account.
            if (rest.rfind("LOGIN", 0) == 0 || rest.rfind("login", 0) == 0) {
                std::string skip;
                c.say("334 VXNlcm5hbWU6\r\n");
                if (!c.line(skip)) return;
                c.say("334 UGFzc3dvcmQ6\r\n");
                // A space after the mechanism name means the response came on the same line;
                // without one the client waits for an empty 334 prompt before it sends the
                // response.
                if (!c.line(skip)) return;
            } else if (rest.find(' ') == std::string::npos) {  // PLAIN without its response
                std::string skip;
                c.say("334 \r\n");
                if (!c.line(skip)) return;
            }
            c.say("235 ok\r\n");
        } else if (verb == "DATA") {
            c.say("354 go\r\n");
            long long n = c.data();
            // The connection ended inside the data, so there is no one to answer and the last
            // count stays as it was.
            if (n < 0) return;
            // Stored before the 250 goes out, so a client call that has returned finds its own
            // count here.
            g_last_data = n;
            c.say("250 ok\r\n");
        } else if (verb == "QUIT") {
            c.say("221 bye\r\n");
            return;
        } else {
            c.say("250 ok\r\n");
        }
    }
}

// Serves the same message to every user and accepts any login. stuffed is shared by reference and
// not copied per session, so it must outlive the listener.
void pop3_session(Conn &c, Mode mode, SSL_CTX *ctx, const std::string &stuffed) {
    if (mode == Mode::implicit && !c.start_tls(ctx)) return;
    c.say("+OK sink\r\n");
    std::string l;
    while (c.line(l)) {
        std::string verb = l.substr(0, 4);
        for (char &ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (verb == "CAPA") {
            c.say("+OK\r\nUSER\r\n.\r\n");
        } else if (verb == "STAT" || verb == "LIST") {
            c.say("+OK 1 " + std::to_string(stuffed.size()) + "\r\n");
        } else if (verb == "RETR") {
            c.say("+OK message follows\r\n");
            // The text already has doubled dots and ends in CR LF, so the dot line sent next
            // completes the end sequence.
            c.say(stuffed);
            c.say(".\r\n");
        } else if (verb == "QUIT") {
            c.say("+OK bye\r\n");
            return;
        } else {
            c.say("+OK\r\n");
        }
    }
}

struct Row {
    explicit Row(std::string n) : name(std::move(n)) {}
    std::string name;
    // Stays empty when the client was never run, which print_rows shows as not installed.
    std::vector<double> v;  // per round: seconds, or messages per second
    bool ok = true;
};

// Works on a copy, so the rounds keep their order. An empty vector gives 0, and an even count
// gives the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double seconds(F &&f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes up to three numbers; printf ignores arguments that the format has no place for, so callers
// pass only what they need. Text beyond 127 characters is cut.
std::string fmt(const char *format, double a, double b = 0, double c = 0) {
    char buf[128];
    std::snprintf(buf, sizeof buf, format, a, b, c);
    return buf;
}

// Prints one Markdown table. With rate set, the values are messages per second and the division is
// turned round: a base of 2000 and a row of 500 give 4.00×, just as 0.5 s and 2 s do for times.
void print_rows(const std::vector<Row *> &rows, const Row &base, bool rate, const char *unit) {
    std::printf("| client | median %s | min–max | time vs %s |\n|---|---:|---:|---:|\n", unit,
                base.name.c_str());
    double b = median(base.v);
    for (const Row *r : rows) {
        if (r->v.empty()) {
            std::printf("| %s | not installed | | |\n", r->name.c_str());
            continue;
        }
        double m = median(r->v);
        // The iterators point into r->v, which the check above has shown to hold at least one
        // value.
        auto [lo, hi] = std::minmax_element(r->v.begin(), r->v.end());
        // Ratios read as "how many times the baseline's cost".
        double ratio = rate ? b / m : m / b;
        std::printf("| %s%s | %s | %s | %s |\n", r->name.c_str(), r->ok ? "" : " (FAILED)",
                    fmt(rate ? "%.0f" : "%.3f", m).c_str(),
                    fmt(rate ? "%.0f–%.0f" : "%.3f–%.3f", *lo, *hi).c_str(),
                    fmt("%.2f×", ratio).c_str());
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tls_send_bench CERT KEY CA [small-count] [MiB] [rounds]\n");
        return 2;
    }
    // OpenSSL writes to the socket without MSG_NOSIGNAL, so a client that hangs up early would
    // otherwise kill the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string cert = argv[1], key = argv[2], ca = argv[3];
    // Needs the seconds as well. A lone "serve" is read as the message count instead, becomes 0
    // and is refused by the range check.
    const bool serve = argc > 5 && std::strcmp(argv[4], "serve") == 0;
    int serve_seconds = serve ? std::atoi(argv[5]) : 0;
    if (serve && (serve_seconds <= 0 || serve_seconds > 3600)) {
        std::fprintf(stderr, "tls_send_bench: serve 1..3600 seconds\n");
        return 2;
    }
    int small = argc > 4 && !serve ? std::atoi(argv[4]) : 500;
    // Serve mode gets by with a 1 MiB message. A negative argument wraps to a huge value and fails
    // the upper limit below.
    std::size_t mib = serve ? 1 : argc > 5 ? static_cast<std::size_t>(std::atoi(argv[5])) : 100;
    int rounds = argc > 6 ? std::atoi(argv[6]) : 5;
    if (small <= 0 || small > 100000 || mib == 0 || mib > 1024 || rounds <= 0 || rounds > 50) {
        std::fprintf(stderr, "tls_send_bench: counts out of range\n");
        return 2;
    }

    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "tls_send_bench: cannot load %s / %s\n", cert.c_str(), key.c_str());
        return 1;
    }

    // The large message: lines of varying length, every tenth opening with ".".
    std::string big = "Subject: bench\r\n\r\n";
    // Letters per line run from 20 to 109; for i = 10 the line is a dot and 30 times "k". Whole
    // lines are added, so the text ends in CR LF, which the POP3 end line relies on.
    for (int i = 0; big.size() < mib * 1024 * 1024; ++i) {
        if (i % 10 == 0) big += '.';
        big.append(static_cast<std::size_t>(20 + i % 90), static_cast<char>('a' + i % 26));
        big += "\r\n";
    }
    std::string stuffed;  // as a POP3 server sends it
    // Ten lines take about 666 bytes and need one extra dot, so a five-hundredth on top is enough
    // to avoid a second allocation of this size.
    stuffed.reserve(big.size() + big.size() / 500);
    for (std::size_t at = 0; at < big.size();) {
        std::size_t lf = big.find('\n', at);
        std::size_t end = lf == std::string::npos ? big.size() : lf + 1;
        // Each pass starts at the beginning of a line, so only a leading dot is doubled: ".aaa"
        // becomes "..aaa", and dots elsewhere would stay single.
        if (big[at] == '.') stuffed += '.';
        stuffed.append(big, at, end - at);
        at = end;
    }
    // Starts with 1022 letters and adds CR LF at the end, which makes 1024 bytes. The loop
    // overwrites two letters at 70, 142 and so on up to 1006, giving lines of 70 letters without
    // changing the length.
    std::string small_text(1024 - 2, 'x');
    for (std::size_t i = 70; i < small_text.size(); i += 72) small_text.replace(i, 2, "\r\n");
    small_text += "\r\n";

    char dir[] = "/tmp/tsk_tlsbench_XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 1;
    const std::string folder = dir, big_file = folder + "/big.txt", conf = folder + "/tessik32.conf",
                      out = folder + "/fetched";
    {
        FILE *f = std::fopen(big_file.c_str(), "wb");
        if (!f || std::fwrite(big.data(), 1, big.size(), f) != big.size()) return 1;
        std::fclose(f);
    }
    {
        // The settings hold the account's password, so the file is created with access for its
        // owner alone.
        int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FILE *f = fd < 0 ? nullptr : ::fdopen(fd, "w");
        if (!f) return 1;
        std::string tls_common = "ca_file = " + ca + "\nuser = bench\npassword = secret\n";
        // The second word of each section header is the name later passed to the library as the
        // host, which is how a call picks its port and TLS mode. roots.bench uses the same port as
        // implicit.bench but names no ca_file.
        std::fprintf(f,
                     "[smtp plain.bench]\nserver = %s:25\n\n"
                     "[smtp starttls.bench]\nserver = %s:587\ntls = starttls\n%s\n"
                     "[smtp implicit.bench]\nserver = %s:465\ntls = implicit\n%s\n"
                     "[smtp roots.bench]\nserver = %s:465\ntls = implicit\nuser = bench\n"
                     "password = secret\n\n"
                     "[pop3 plain.bench]\nserver = %s:110\n\n"
                     "[pop3 implicit.bench]\nserver = %s:995\ntls = implicit\nca_file = %s\n",
                     kHost, kHost, tls_common.c_str(), kHost, tls_common.c_str(), kHost, kHost, kHost,
                     ca.c_str());
        std::fclose(f);
    }
    ::setenv("TESSIK32_CONFIG", conf.c_str(), 1);

    // All ports are bound before the first client runs. The handlers refer to stuffed, which is
    // declared earlier and so is destroyed after the listeners have joined their threads.
    Listener l25(25, [&](Conn &c) { smtp_session(c, Mode::plain, ctx); });
    Listener l587(587, [&](Conn &c) { smtp_session(c, Mode::starttls, ctx); });
    Listener l465(465, [&](Conn &c) { smtp_session(c, Mode::implicit, ctx); });
    Listener l110(110, [&](Conn &c) { pop3_session(c, Mode::plain, ctx, stuffed); });
    Listener l995(995, [&](Conn &c) { pop3_session(c, Mode::implicit, ctx, stuffed); });

    if (serve) {
        std::fprintf(stderr, "sink on %s for %d s\n", kHost, serve_seconds);
        // The listener threads do the work; main only has to stay alive until the time is up.
        std::this_thread::sleep_for(std::chrono::seconds(serve_seconds));
        ::unlink(big_file.c_str());
        ::unlink(conf.c_str());
        ::rmdir(dir);
        SSL_CTX_free(ctx);
        return 0;
    }

    const bool have_curl = std::system("command -v curl >/dev/null") == 0;
    const std::string h = kHost;
    const std::string curl = "curl -s --max-time 120 --cacert " + ca + " ";
    const std::string curl_from = " --mail-from a@b.example --mail-rcpt c@d.example -T " + big_file +
                                  " >/dev/null";
    const std::string curl_user = " --user bench:secret";

    // The first row passes the bare address, which matches no section of the settings file; the
    // others pass section names.
    Row s_classic{"tessik, no settings (classic dialogue)"}, s_plain{"tessik, plain"},
        s_start{"tessik, STARTTLS + AUTH PLAIN (587)"}, s_impl{"tessik, implicit TLS + AUTH PLAIN (465)"},
        s_roots{"tessik, implicit TLS + AUTH PLAIN, system roots (SSL_CERT_DIR), no ca_file"};
    Row s_bundle{"tessik, implicit TLS + AUTH PLAIN, system roots, SSL_CERT_FILE = bundle"};
    const bool have_roots = std::getenv("SSL_CERT_DIR") != nullptr;
    const char *bundle = std::getenv("TSK_BENCH_BUNDLE");
    Row b_plain{"tessik, plain"}, b_start{"tessik, STARTTLS + AUTH PLAIN (587)"},
        b_impl{"tessik, implicit TLS + AUTH PLAIN (465)"}, c_plain{"curl, plain"},
        c_start{"curl --ssl-reqd, STARTTLS + AUTH (587)"}, c_impl{"curl smtps://, implicit TLS + AUTH (465)"};
    Row p_plain{"tessik GetPOP3, plain (110)"}, p_impl{"tessik GetPOP3, implicit TLS (995)"},
        pc_plain{"curl pop3://"}, pc_impl{"curl pop3s://"};
    long long big_wire = 0;
    bool fetched_same = true;

    // Adds one rate to the row: 500 messages in 0.25 s give 2000 per second. A failed send doesn't
    // stop the round, but it marks the row as failed for good.
    auto small_round = [&](Row &row, const char *host) {
        row.v.push_back(small / seconds([&] {
            for (int i = 0; i < small; ++i)
                row.ok &= SendSMTPMessage(host, "a@b.example", "c@d.example", "small",
                                          small_text.c_str()) == 0;
        }));
    };
    auto big_round = [&](Row &row, const char *host) {
        // Cleared first, so that the count of an earlier send can't pass the size check below.
        g_last_data = 0;
        row.v.push_back(seconds([&] {
            row.ok &= SendSMTPMessage(host, "a@b.example", "c@d.example", "big", big.c_str()) == 0;
        }));
        // Doubled dots may push the count above the size of the text, so only a smaller count is a
        // failure.
        row.ok &= g_last_data >= static_cast<long long>(big.size());
        big_wire = g_last_data;
    };
    auto cmd_round = [&](Row &row, const std::string &command) {
        // Leaves the row empty and g_last_data untouched when curl is missing.
        if (!have_curl) return;
        g_last_data = 0;
        row.v.push_back(seconds([&] { row.ok &= std::system(command.c_str()) == 0; }));
    };
    // The library writes the data as the server sent it, its end line
    // included; curl writes the message itself, unstuffed.
    const std::string with_end = stuffed + ".\r\n";
    auto same_file = [&](const std::string &want) {
        FILE *f = std::fopen(out.c_str(), "rb");
        if (!f) return false;
        // The 16 spare bytes let a file that is too long show up as longer instead of matching on
        // its first part.
        std::string got(want.size() + 16, '\0');
        std::size_t n = std::fread(got.data(), 1, got.size(), f);
        std::fclose(f);
        got.resize(n);
        if (got == want) return true;
        // The search stops at the end of the shorter text, so when one is the start of the other
        // the position equals the shorter length.
        std::size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
        std::fprintf(stderr, "fetched %zu bytes, want %zu; first difference at %zu: \"%.40s\"\n",
                     got.size(), want.size(), at, got.c_str() + std::min(at, got.size()));
        return false;
    };
    // Removes the old output first, so a fetch that writes nothing can't be passed by a file from
    // an earlier round. The comparison comes after the timing and isn't part of the measured
    // seconds.
    auto pop_round = [&](Row &row, const char *host) {
        ::unlink(out.c_str());
        row.v.push_back(seconds([&] { row.ok &= GetPOP3(host, "bench", "secret", 0, out.c_str()) == 0; }));
        fetched_same &= same_file(with_end);
    };

    // Clients take turns within each round, so slow spells of the machine spread over all rows and
    // the ratios stay comparable.
    for (int r = 0; r < rounds; ++r) {
        small_round(s_classic, kHost);
        small_round(s_plain, "plain.bench");
        small_round(s_start, "starttls.bench");
        small_round(s_impl, "implicit.bench");
        if (have_roots) small_round(s_roots, "roots.bench");
        // The bundle is set for this one series and removed again, so later library calls and the
        // curl processes, which inherit the environment, don't see it.
        if (have_roots && bundle) {
            ::setenv("SSL_CERT_FILE", bundle, 1);
            small_round(s_bundle, "roots.bench");
            ::unsetenv("SSL_CERT_FILE");
        }

        big_round(b_plain, "plain.bench");
        cmd_round(c_plain, curl + "smtp://" + h + ":25" + curl_from);
        // Checks that curl's data arrived in full. Without curl the value is still the count of
        // the library's send just before it.
        c_plain.ok &= g_last_data >= static_cast<long long>(big.size());
        big_round(b_start, "starttls.bench");
        // With --ssl-reqd curl gives up if the upgrade fails, so this row can't be a plain send by
        // mistake.
        cmd_round(c_start, curl + "--ssl-reqd smtp://" + h + ":587" + curl_user + curl_from);
        c_start.ok &= g_last_data >= static_cast<long long>(big.size());
        big_round(b_impl, "implicit.bench");
        cmd_round(c_impl, curl + "smtps://" + h + ":465" + curl_user + curl_from);
        c_impl.ok &= g_last_data >= static_cast<long long>(big.size());

        pop_round(p_plain, "plain.bench");
        ::unlink(out.c_str());
        cmd_round(pc_plain, curl + "-u bench:secret pop3://" + h + ":110/1 -o " + out);
        // Without curl no file was written, so the comparison is skipped. curl removes the doubled
        // dots and the end line, hence big and not with_end.
        fetched_same &= !have_curl || same_file(big);
        pop_round(p_impl, "implicit.bench");
        ::unlink(out.c_str());
        cmd_round(pc_impl, curl + "-u bench:secret pop3s://" + h + ":995/1 -o " + out);
        fetched_same &= !have_curl || same_file(big);
    }
    ::unlink(out.c_str());
    ::unlink(big_file.c_str());
    ::unlink(conf.c_str());
    ::rmdir(dir);

    std::printf("Sink on %s (25 plain, 587 STARTTLS, 465 and 995 implicit TLS), %d rounds "
                "interleaved, medians. Library calls go through a settings file "
                "(TESSIK32_CONFIG); TLS rows verify the chain against a test CA.\n\n",
                kHost, rounds);
    std::printf("### 1 KiB messages, one process, %d per round (messages per second)\n\n", small);
    std::vector<Row *> small_rows{&s_classic, &s_plain, &s_start, &s_impl};
    // Rows that depend on the environment are listed only when they were measured; otherwise the
    // table would call them not installed.
    if (have_roots) small_rows.push_back(&s_roots);
    if (have_roots && bundle) small_rows.push_back(&s_bundle);
    print_rows(small_rows, s_plain, true, "msg/s");
    // Turns rates into milliseconds per message before subtracting: 500 per second is 2 ms and
    // 2000 per second is 0.5 ms, so the handshake costs 1.5 ms.
    std::printf("Handshake cost per message over plain with settings: STARTTLS + AUTH %.2f ms, "
                "implicit TLS + AUTH %.2f ms.\n\n",
                1000 / median(s_start.v) - 1000 / median(s_plain.v),
                1000 / median(s_impl.v) - 1000 / median(s_plain.v));
    std::printf("### Send %zu MiB of text (%zu bytes; %lld bytes of DATA on the wire), seconds\n\n",
                mib, big.size(), big_wire);
    print_rows({&b_plain, &b_start, &b_impl, &c_plain, &c_start, &c_impl}, b_plain, false, "s");
    // The curl medians are 0 when curl is missing, so those ratios are printed as 0 instead of
    // dividing by zero.
    std::printf("TLS against plain for the same client: tessik STARTTLS %.2f×, implicit %.2f×; "
                "curl --ssl-reqd %.2f×, smtps %.2f×. curl over TLS against tessik over TLS: "
                "STARTTLS %.2f×, implicit %.2f×.\n\n",
                median(b_start.v) / median(b_plain.v), median(b_impl.v) / median(b_plain.v),
                have_curl ? median(c_start.v) / median(c_plain.v) : 0,
                have_curl ? median(c_impl.v) / median(c_plain.v) : 0,
                have_curl ? median(c_start.v) / median(b_start.v) : 0,
                have_curl ? median(c_impl.v) / median(b_impl.v) : 0);
    std::printf("### Fetch %zu MiB over POP3 into a file, seconds\n\n", mib);
    print_rows({&p_plain, &p_impl, &pc_plain, &pc_impl}, p_plain, false, "s");
    std::printf("Every fetched file held exactly what its client writes (tessik: the data as sent, "
                "end line included; curl: the message unstuffed): %s. TLS against plain: "
                "tessik %.2f×, curl %.2f×; curl pop3s against tessik POP3S: %.2f×.\n",
                fetched_same ? "yes" : "NO", median(p_impl.v) / median(p_plain.v),
                have_curl ? median(pc_impl.v) / median(pc_plain.v) : 0,
                have_curl ? median(pc_impl.v) / median(p_impl.v) : 0);
    SSL_CTX_free(ctx);
    bool ok = true;
    // A row that was never run keeps ok as true, so a missing curl or unset environment variable
    // doesn't turn the exit code into a failure.
    for (const Row *r : {&s_classic, &s_plain, &s_start, &s_impl, &s_roots, &s_bundle, &b_plain, &b_start, &b_impl,
                         &c_plain, &c_start, &c_impl, &p_plain, &p_impl, &pc_plain, &pc_impl})
        ok &= r->ok;
    return ok && fetched_same ? 0 : 1;
}
