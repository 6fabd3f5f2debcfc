// The connection code both backends share: the read-ahead buffer, deadlines
// on every wait, and the switch to TLS. The system calls themselves are the
// backend's (backend.h).

#include <cstring>
#include <new>

#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/tls.h"

namespace tsk::plat {

namespace {

#if defined(TSK_FAULT_INJECTION)
#define TSK_FAULT(op)                                                  \
    do {                                                               \
        Result injected_ = 0;                                          \
        if (backend::fault_hit(fault::Op::op, injected_)) return injected_; \
    } while (0)
#else
#define TSK_FAULT(op) \
    do {              \
    } while (0)
#endif

constexpr std::uint64_t kNoDeadline = ~std::uint64_t{0};

std::uint64_t deadline_after(std::uint32_t ms) { return monotonic_ms() + ms; }

// One receive of at least one byte (or the peer's close) into buffer,
// waiting until deadline_ms. A reply is rarely there yet when it is awaited,
// so the receive waits first, unless the last one filled all its room and
// more is likely queued (message data).
Result receive_into(std::intptr_t native, tls::Session *session, char *buffer, std::size_t cap,
                    std::size_t &got, std::uint64_t deadline_ms, bool &more_queued) {
    got = 0;
    Result r = kOk;
    if (session != nullptr) {
        r = tls::recv_some(*session, native, buffer, cap, got, deadline_ms);
    } else {
        if (!more_queued && (r = wait_socket(native, false, deadline_ms)) != kOk) return r;
        while ((r = backend::recv_once(native, buffer, cap, got)) == kWsaWouldBlock) {
            if ((r = wait_socket(native, false, deadline_ms)) != kOk) return r;
        }
    }
    more_queued = r == kOk && got == cap;
    return r;
}

}  // namespace

Socket::~Socket() { close(); }

bool Socket::is_open() const { return handle_ != kNone; }

void Socket::close() {
    if (handle_ == kNone) return;
    if (tls_) tls::close_notify(*tls_, handle_);
    tls_.reset();
    backend::close_native(handle_);
    handle_ = kNone;
    ahead_.reset();
    ahead_begin_ = ahead_end_ = 0;
}

Result Socket::adopt(std::intptr_t handle, std::uint32_t recv_timeout_ms) {
    close();
    ahead_.reset(new (std::nothrow) char[kReadAhead]);
    if (!ahead_) {
        backend::close_native(handle);
        return kNotEnoughMemory;
    }
    handle_ = handle;
    recv_timeout_ms_ = recv_timeout_ms;
    more_queued_ = false;
    return kOk;
}

Result send_all(Socket &sock, const void *data, std::size_t n) {
    TSK_FAULT(Send);
    if (sock.tls_) return tls::send_all(*sock.tls_, sock.handle_, data, n, sock.recv_timeout_ms_);
    const char *p = static_cast<const char *>(data);
    std::uint64_t deadline = kNoDeadline;  // set at the first wait
    while (n > 0) {
        std::size_t sent = 0;
        Result r = backend::send_once(sock.handle_, p, n, sent);
        if (r == kWsaWouldBlock) {
            if (deadline == kNoDeadline) deadline = deadline_after(sock.recv_timeout_ms_);
            if ((r = wait_socket(sock.handle_, true, deadline)) != kOk) return r;
            continue;
        }
        if (r != kOk) return r;
        p += sent;
        n -= sent;
        deadline = kNoDeadline;  // progress: the next wait gets the whole time-out again
    }
    return kOk;
}

Result fill(Socket &sock, std::uint64_t deadline_ms, std::size_t &got) {
    got = 0;
    TSK_FAULT(Recv);
    if (!sock.ahead_) return 10057;  // WSAENOTCONN
    // A reply past its deadline ends here even when the server keeps sending.
    if (monotonic_ms() >= deadline_ms) return kWsaTimedOut;
    if (sock.ahead_end_ == Socket::kReadAhead && sock.ahead_begin_ > 0) {
        std::size_t keep = sock.pending_size();
        std::memmove(sock.ahead_.get(), sock.ahead_.get() + sock.ahead_begin_, keep);
        sock.ahead_begin_ = 0;
        sock.ahead_end_ = keep;
    }
    std::size_t room = Socket::kReadAhead - sock.ahead_end_;
    if (room == 0) return 10055;  // WSAENOBUFS
    Result r = receive_into(sock.handle_, sock.tls_.get(), sock.ahead_.get() + sock.ahead_end_,
                            room, got, deadline_ms, sock.more_queued_);
    if (r != kOk) {
        got = 0;
        return r;
    }
    sock.ahead_end_ += got;
    return kOk;
}

Result recv_some(Socket &sock, void *buffer, std::size_t cap, std::size_t &got) {
    got = 0;
    if (std::size_t have = sock.pending_size(); have > 0) {
        got = have < cap ? have : cap;
        std::memcpy(buffer, sock.pending_data(), got);
        sock.consume(got);
        return kOk;
    }
    TSK_FAULT(Recv);
    if (!sock.is_open()) return 10057;
    Result r = receive_into(sock.handle_, sock.tls_.get(), static_cast<char *>(buffer), cap, got,
                            deadline_after(sock.recv_timeout_ms_), sock.more_queued_);
    if (r != kOk) got = 0;
    return r;
}

Result recv_peek(Socket &sock, void *buffer, std::size_t cap, std::size_t &got) {
    got = 0;
    if (sock.pending_size() == 0) {
        std::size_t added = 0;
        if (Result r = fill(sock, reply_deadline(sock), added); r != kOk) return r;
    }
    std::size_t have = sock.pending_size();
    got = have < cap ? have : cap;
    std::memcpy(buffer, sock.pending_data(), got);
    return kOk;
}

Result recv_view(Socket &sock, const char *&data, std::size_t &size) {
    data = nullptr;
    size = 0;
    if (sock.pending_size() == 0) {
        std::size_t added = 0;
        if (Result r = fill(sock, reply_deadline(sock), added); r != kOk) return r;
    }
    data = sock.pending_data();
    size = sock.pending_size();
    return kOk;
}

std::uint64_t reply_deadline(const Socket &sock) { return deadline_after(sock.recv_timeout_ms()); }

Result start_tls(Socket &sock, const tls::Options &options) {
    if (!sock.is_open()) return 10057;
    // Bytes that came before the handshake are no part of the protected stream.
    if (sock.tls_ || sock.pending_size() > 0) return TSKERR_TLS_HANDSHAKE;
    tls::SessionPtr session;
    if (Result r = tls::handshake(sock.handle_, options, sock.recv_timeout_ms_, session); r != kOk)
        return r;
    sock.tls_ = std::move(session);
    return kOk;
}

}  // namespace tsk::plat
