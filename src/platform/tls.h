// TLS sessions over a connected socket, one backend per system
// (tls_openssl.cpp on POSIX, tls_schannel.cpp on Windows). The backend does
// its own reads and writes on the native socket, which is non-blocking; it
// waits with wait_socket, so every wait is bounded and signals do not extend
// it. The SMTP and POP3 code never calls this directly: the platform's socket
// operations do, once a socket has been upgraded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "frame/result_codes.h"

namespace tsk::plat::tls {

struct Options {
    // The name the certificate must carry (DNS name or IP literal), also sent
    // as SNI when it is a DNS name. Never null.
    const char *host_name = "";
    bool verify = true;
    // PEM file of trusted CAs; null or empty: the system's trusted roots.
    const char *ca_file = nullptr;
};

class Session;
struct SessionDeleter {
    void operator()(Session *session) const noexcept;  // frees without any I/O
};
using SessionPtr = std::unique_ptr<Session, SessionDeleter>;

// Runs the client handshake on the connected socket, each wait bounded by
// timeout_ms from the call. Failures: TSKERR_TLS_HANDSHAKE (protocol, no
// common version, peer closed), TSKERR_TLS_CERTIFICATE (chain or name check
// failed while verify is on), 10060 (time-out), a socket code, 8 (memory).
Result handshake(std::intptr_t native, const Options &options, std::uint32_t timeout_ms,
                 SessionPtr &out);

// Sends all n bytes; no progress for timeout_ms gives 10060.
Result send_all(Session &session, std::intptr_t native, const void *data, std::size_t n,
                std::uint32_t timeout_ms);

// Receives between 1 and cap bytes of plaintext, waiting until deadline_ms
// (monotonic_ms() time; 10060 after it). got 0 with result 0: the peer
// closed (close_notify or end of the connection).
Result recv_some(Session &session, std::intptr_t native, void *buffer, std::size_t cap,
                 std::size_t &got, std::uint64_t deadline_ms);

// Sends close_notify once, best effort: never waits for the socket.
void close_notify(Session &session, std::intptr_t native);

}  // namespace tsk::plat::tls
