// POP3 retrieval: the status-line exchange and the dialogue that fetches
// message 1 of a mailbox into an open file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/result_codes.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "settings/transcript.h"

namespace tsk {

inline constexpr std::uint16_t kPOP3Port = 110;
inline constexpr std::uint32_t kPOP3ReceiveTimeoutMs = 30000;
inline constexpr std::size_t kPOP3DataBufferSize = 65530;
inline constexpr std::size_t kPOP3StatusBufferSize = 128;
// Longest command text sent, without its CR LF (the 1024-byte formatting
// limit, NUL included).
inline constexpr std::size_t kPOP3MaxCommand = 1023;

// One connection to the server. Bytes received after a status line or after
// the message's terminating line stay in the connection's read-ahead; the
// next read starts there.
struct POP3Link {
    plat::Socket sock;
    cfg::Transcript *log = nullptr;  // gets every command and response line
};

// Sends command and CR LF in one piece (nothing when command is empty), then
// reads one status line: CR and NUL dropped, at most capacity - 2
// characters stored NUL-terminated in reply (a private 128-byte buffer when
// reply is null). Returns 0 when the line begins with "+", failure when it
// does not, is empty or the server closed the connection first; a failed
// send or receive gives its socket code. The whole line must arrive within
// the receive time-out from the moment it is awaited, otherwise 10060; what
// follows its LF stays for the next read.
Result POP3Command(POP3Link &link, std::string_view command, char *reply, std::size_t capacity,
                   Result failure);

// Reads the rest of a multi-line response (CAPA, after its "+" status line)
// up to and including the "." line, within one receive time-out from now.
// The lines, CR and NUL dropped and a leading stuffing dot taken off, go
// into text, each ended by LF, at most capacity - 1 bytes in all and
// NUL-terminated (cut tells that some did not fit). POP3ERR_LOST when the
// server closes first, 10060 at the deadline.
Result POP3MultiLine(POP3Link &link, char *text, std::size_t capacity, std::size_t &size,
                     bool &cut);

// Finds the end of message data: CR LF "." CR LF, or "." CR LF as the very
// first line. Fed the data in pieces of any size, in order.
class POP3EndScan {
public:
    static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
    // The count of bytes of this piece up to and including the terminating
    // line's LF, or kNotFound when the piece does not complete it.
    std::size_t feed(const char *p, std::size_t n);

private:
    // How much of CR LF "." CR LF the data seen so far end with; the data
    // begin as if a CR LF stood in front of them.
    unsigned matched_ = 2;
};

// Where and how a host's settings ask the dialogue to connect; the default is
// host:110 in plain text, as for every host without settings.
struct Pop3Route {
    std::string_view server;  // empty: the caller's host
    std::uint16_t port = kPOP3Port;
    cfg::TlsMode tls = cfg::TlsMode::None;
    bool verify = true;
    std::string_view ca_file;
    cfg::Transcript *log = nullptr;
    // Settings that name auth: the login goes through AUTH with them. Null:
    // USER and PASS with the caller's user and password.
    const cfg::HostSettings *login = nullptr;
    // Message data: the most bytes written to the file, the end line
    // included (0: no limit; more gives TSKERR_MESSAGE_TOO_LARGE), and the
    // least bytes per second over each receive time-out (0: no minimum;
    // fewer gives TSKERR_TOO_SLOW).
    std::uint64_t max_size = cfg::kDefaultMaxSize;
    std::uint32_t min_rate = cfg::kDefaultMinRate;
    std::uint32_t connect_timeout_ms = 0;  // 0: the receive time-out
    // USER and PASS may go out over a connection without TLS: always for a
    // host without settings or a classic section, else only with
    // allow_plain_auth = yes (otherwise TSKERR_AUTH_UNAVAILABLE before USER).
    bool plain_login = true;
    std::uint32_t timeout_ms = 0;  // each receive's time-out; 0: the caller's
};

// The route for a host's settings: server, port, TLS, and AUTH when the
// settings name auth (else the caller's user and password go out with USER
// and PASS). Views into settings.
Pop3Route POP3RouteFor(const cfg::HostSettings &settings);

// The caller's two turns in the dialogue; a non-zero result ends it there
// without another command.
class POP3Turns {
public:
    // A piece of message data as received (the terminating line last): into
    // the file, unless the caller takes the data itself.
    virtual Result data(plat::File &file, const char *p, std::size_t n) {
        return plat::write_all(file, p, n);
    }
    // The server's size of the message from its RETR reply, when it gave one.
    virtual void announced(std::uint64_t /*octets*/) {}
    // The message data are in the file, before DELE: get them out.
    virtual Result stored() { return kOk; }
    // DELE is answered (or was not asked), before QUIT: put the file in place.
    virtual Result kept() { return kOk; }

protected:
    ~POP3Turns() = default;
};

// Logs in at host:110 as user with password, retrieves message 1 into file
// (open for writing, at its start), gives turns their say, deletes the
// message on the server when delete_flag is non-zero and ends with QUIT only
// after complete success. Once QUIT is sent the message is the caller's: its
// reply, or the lack of one, no longer changes the result. Each receive
// waits at most recv_timeout_ms.
Result POP3Retrieve(const char *host, const char *user, const char *password,
                    std::int32_t delete_flag, plat::File &file, std::uint32_t recv_timeout_ms,
                    POP3Turns *turns = nullptr);
// The same along route: its server and port, TLS right after connecting
// (implicit) or through CAPA and STLS (starttls; a server that does not offer
// STLS ends the call with TSKERR_TLS_UNAVAILABLE after QUIT).
Result POP3Retrieve(const Pop3Route &route, const char *host, const char *user,
                    const char *password, std::int32_t delete_flag, plat::File &file,
                    std::uint32_t recv_timeout_ms, POP3Turns *turns = nullptr);

}  // namespace tsk
