// The POP3 retrieval dialogue: greeting, USER, PASS, RETR 1 with its message
// data into the file, DELE 1 when asked, QUIT after complete success.

#include <cstring>

#include "frame/progress.h"
#include "pop3/capa.h"
#include "pop3/pop3.h"
#include "pop3/login.h"
#include "settings/session_log.h"

namespace tsk {

namespace {

constexpr char kEndLine[] = "\r\n.\r\n";

struct NoTurns final : POP3Turns {};
constexpr unsigned kEndLineSize = 5;

// "VERB argument" into out, the argument cut at its first CR or LF so that
// the command stays one line, and the whole cut to the command limit.
std::string_view form_command(char *out, const char *verb, const char *argument) {
    std::size_t verb_len = std::strlen(verb);
    std::size_t arg_len = std::strcspn(argument, "\r\n");
    if (arg_len > kPOP3MaxCommand - verb_len) arg_len = kPOP3MaxCommand - verb_len;
    std::memcpy(out, verb, verb_len);
    std::memcpy(out + verb_len, argument, arg_len);
    return {out, verb_len + arg_len};
}

// Message data in large receives, each written to the file at once, up to
// and including the terminating line. Bytes of the last receive that follow
// it stay in the connection's read-ahead for the next status line.
//
// Bounds: at most route.max_size bytes; and in each window of one receive
// time-out at least route.min_rate bytes a second, so a server that drips
// cannot hold the call. Silence for a whole receive time-out stays a lost
// connection, as it always was.
Result receive_message(POP3Link &link, plat::File &file, const Pop3Route &route,
                       POP3Turns &turns) {
    POP3EndScan scan;
    std::uint64_t bytes = 0;
    const std::uint32_t window = link.sock.recv_timeout_ms();
    const std::uint64_t least =
        static_cast<std::uint64_t>(route.min_rate) * window / 1000;
    std::uint64_t now = plat::monotonic_ms();
    std::uint64_t window_end = now + window;
    std::uint64_t window_bytes = 0;
    std::uint64_t silent_until = now + window;  // the receive time-out since the last byte
    for (;;) {
        if (link.sock.pending_size() == 0) {
            std::uint64_t deadline = least != 0 && window_end < silent_until ? window_end : silent_until;
            std::size_t added = 0;
            Result rc = plat::fill(link.sock, deadline, added);
            now = plat::monotonic_ms();
            if (rc == kWsaTimedOut && now < silent_until) {  // the window ended first
                if (window_bytes < least) return TSKERR_TOO_SLOW;
                window_end = now + window;
                window_bytes = 0;
                continue;
            }
            // Closed or failed before the terminating line: the message is incomplete.
            if (rc != kOk || added == 0) return POP3ERR_LOST;
            silent_until = now + window;
        }
        const char *data = link.sock.pending_data();
        std::size_t got = link.sock.pending_size();
        std::size_t end = scan.feed(data, got);
        std::size_t keep = end == POP3EndScan::kNotFound ? got : end;
        if (route.max_size != 0 && keep > route.max_size - bytes) return TSKERR_MESSAGE_TOO_LARGE;
        Result rc = turns.data(file, data, keep);
        link.sock.consume(keep);
        if (rc != kOk) return rc;
        bytes += keep;
        window_bytes += keep;
        progress::report(keep);
        if (end != POP3EndScan::kNotFound) {
            if (link.log != nullptr) link.log->message_data(bytes, true);
            return kOk;
        }
        if (least != 0 && (now = plat::monotonic_ms()) >= window_end) {
            if (window_bytes < least) return TSKERR_TOO_SLOW;
            window_end = now + window;
            window_bytes = 0;
        }
    }
}

// "+OK 1234 octets" and the like: the number right after "+OK ".
bool announced_size(const char *status, std::uint64_t &octets) {
    if (std::strncmp(status, "+OK ", 4) != 0) return false;
    const char *p = status + 4;
    std::uint64_t n = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 19; ++p, ++digits) n = n * 10 + static_cast<unsigned>(*p - '0');
    if (digits == 0 || (*p != '\0' && *p != ' ')) return false;
    octets = n;
    return true;
}

constexpr std::size_t kCapaTextSize = 4096;

// Upgrades the connection to TLS; the certificate must name the server
// connected to (unless verify is off).
Result start_tls(POP3Link &link, const Pop3Route &route, const std::string &server) {
    return cfg::start_logged_tls(link.sock, server.c_str(), route.verify, route.ca_file, link.log);
}

// CAPA, then STLS and the upgrade. TLS asked for is never given up: without
// STLS on offer (or CAPA refused) QUIT goes out and the call ends.
Result upgrade_by_stls(POP3Link &link, const Pop3Route &route, const std::string &server) {
    plat::Buffer capa;
    Result rc = plat::alloc_zeroed(kCapaTextSize, capa);
    if (rc != kOk) return rc;
    std::size_t size = 0;
    bool cut = false;
    rc = POP3Command(link, "CAPA", nullptr, 0, TSKERR_TLS_UNAVAILABLE);
    if (rc == kOk) rc = POP3MultiLine(link, capa.data(), capa.size(), size, cut);
    if (rc == kOk && link.log != nullptr) {
        std::string_view text(capa.data(), size);
        while (!text.empty()) {
            std::size_t lf = text.find('\n');
            link.log->server(text.substr(0, lf));
            text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        }
        link.log->server(".");
    }
    if (rc == kOk && !POP3Capabilities(std::string_view(capa.data(), size)).stls)
        rc = TSKERR_TLS_UNAVAILABLE;
    if (rc == kOk) rc = POP3Command(link, "STLS", nullptr, 0, TSKERR_TLS_UNAVAILABLE);
    if (rc == TSKERR_TLS_UNAVAILABLE) {
        if (link.log != nullptr) {
            link.log->note("STLS is required but not offered");
            link.log->client("QUIT\r\n");
        }
        (void)plat::send_all(link.sock, "QUIT\r\n", 6);
        return rc;
    }
    if (rc != kOk) return rc;
    return start_tls(link, route, server);
}

// Every step up to and including the message data; the first failure decides.
Result run_steps(POP3Link &link, plat::Buffer &data, const Pop3Route &route, const char *host,
                 const char *user, const char *password, plat::File &file,
                 std::uint32_t recv_timeout_ms, POP3Turns &turns) {
    const std::string target(route.server.empty() ? std::string_view(host) : route.server);
    Result rc = plat::connect_host(target.c_str(), route.port, recv_timeout_ms, link.sock,
                                   route.connect_timeout_ms);
    if (rc != kOk) return rc;
    // Commands are formed in it and the RETR status line is read into it,
    // each written before it is read: it need not be zeroed first.
    rc = plat::alloc_uninit(kPOP3DataBufferSize, data);
    if (rc != kOk) return rc;
    if (route.tls == cfg::TlsMode::Implicit && (rc = start_tls(link, route, target)) != kOk)
        return rc;

    rc = POP3Command(link, {}, nullptr, 0, POP3ERR_CONNECT);
    if (rc != kOk) return rc;
    if (route.tls == cfg::TlsMode::StartTls && (rc = upgrade_by_stls(link, route, target)) != kOk)
        return rc;
    if (route.login != nullptr) {
        rc = POP3Login(link, *route.login, route.tls != cfg::TlsMode::None,
                       user != nullptr ? user : "", password != nullptr ? password : "", target,
                       route.port);
        if (rc != kOk) return rc;
    } else {
        if (route.tls == cfg::TlsMode::None && !route.plain_login) {
            if (link.log != nullptr) {
                link.log->note("no USER and PASS over a connection without TLS "
                               "(allow_plain_auth is off)");
                link.log->client("QUIT\r\n");
            }
            (void)plat::send_all(link.sock, "QUIT\r\n", 6);
            return TSKERR_AUTH_UNAVAILABLE;
        }
        rc = POP3Command(link, form_command(data.data(), "USER ", user), nullptr, 0, POP3ERR_USER);
        if (rc != kOk) return rc;
        rc = POP3Command(link, form_command(data.data(), "PASS ", password), nullptr, 0,
                         POP3ERR_PASS);
        if (rc != kOk) return rc;
    }
    rc = POP3Command(link, "RETR 1", data.data(), data.size(), POP3ERR_NOMAIL);
    if (rc != kOk) return rc;
    if (std::uint64_t octets = 0; announced_size(data.data(), octets)) turns.announced(octets);
    return receive_message(link, file, route, turns);
}

}  // namespace

Pop3Route POP3RouteFor(const cfg::HostSettings &settings) {
    Pop3Route route;
    if (!settings.present) return route;
    route.server = settings.server;
    route.port = settings.effective_port(cfg::Protocol::Pop3);
    route.tls = settings.tls;
    route.verify = settings.verify;
    route.ca_file = settings.ca_file;
    route.timeout_ms = settings.timeout_seconds * 1000u;
    if (settings.auth_set) route.login = &settings;
    route.max_size = settings.max_size;
    route.min_rate = settings.min_rate;
    route.connect_timeout_ms = settings.connect_timeout_ms;
    route.plain_login = settings.classic || settings.allow_plain_auth;
    return route;
}

std::size_t POP3EndScan::feed(const char *p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        if (matched_ == 0) {
            // Nothing pending: skip to the next CR in one sweep.
            const void *cr = std::memchr(p + i, '\r', n - i);
            if (cr == nullptr) return kNotFound;
            i = static_cast<std::size_t>(static_cast<const char *>(cr) - p) + 1;
            matched_ = 1;
            continue;
        }
        char c = p[i++];
        if (c == kEndLine[matched_]) {
            if (++matched_ == kEndLineSize) {
                matched_ = 0;
                return i;
            }
        } else {
            // The only shorter start of the end line a mismatch can leave is a CR.
            matched_ = c == '\r' ? 1 : 0;
        }
    }
    return kNotFound;
}

Result POP3Retrieve(const char *host, const char *user, const char *password,
                    std::int32_t delete_flag, plat::File &file, std::uint32_t recv_timeout_ms,
                    POP3Turns *turns) {
    return POP3Retrieve(Pop3Route{}, host, user, password, delete_flag, file, recv_timeout_ms,
                        turns);
}

Result POP3Retrieve(const Pop3Route &route, const char *host, const char *user,
                    const char *password, std::int32_t delete_flag, plat::File &file,
                    std::uint32_t recv_timeout_ms, POP3Turns *turns) {
    POP3Link link;
    link.log = route.log;
    plat::Buffer data;
    NoTurns none;
    if (turns == nullptr) turns = &none;
    if (route.timeout_ms != 0) recv_timeout_ms = route.timeout_ms;
    // The server removes a deleted message only after QUIT, so each failure
    // up to QUIT leaves the message on the server.
    Result result =
        run_steps(link, data, route, host, user, password, file, recv_timeout_ms, *turns);
    if (result == kOk) result = turns->stored();
    if (result == kOk && delete_flag != 0)
        result = POP3Command(link, "DELE 1", nullptr, 0, POP3ERR_DELETE);
    if (result == kOk) result = turns->kept();
    if (result == kOk) (void)POP3Command(link, "QUIT", nullptr, 0, POP3ERR_QUIT);
    return result;
}

}  // namespace tsk
