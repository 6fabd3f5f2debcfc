// Builds without a TLS backend: every upgrade is refused as unavailable, so
// plain connections work and nothing else is reachable.

#include "platform/tls.h"

namespace tsk::plat::tls {

class Session {};

void SessionDeleter::operator()(Session *session) const noexcept { delete session; }

Result handshake(std::intptr_t, const Options &, std::uint32_t, SessionPtr &out) {
    out.reset();
    return TSKERR_TLS_UNAVAILABLE;
}

Result send_all(Session &, std::intptr_t, const void *, std::size_t, std::uint32_t) {
    return TSKERR_TLS_UNAVAILABLE;
}

Result recv_some(Session &, std::intptr_t, void *, std::size_t, std::size_t &got,
                 std::uint64_t) {
    got = 0;
    return TSKERR_TLS_UNAVAILABLE;
}

void close_notify(Session &, std::intptr_t) {}

}  // namespace tsk::plat::tls
