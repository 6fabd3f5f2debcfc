// What each system backend provides to the connection code that both share
// (connection.cpp): single non-blocking socket calls and the fault hook.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace tsk::plat::backend {

// One send on a non-blocking socket: kOk with sent > 0, kWsaWouldBlock when
// the socket takes nothing now, otherwise the socket code.
Result send_once(std::intptr_t native, const char *data, std::size_t n, std::size_t &sent);
// One receive on a non-blocking socket: kOk with got > 0, kOk with got 0
// when the peer closed, kWsaWouldBlock when nothing is there now, otherwise
// the socket code.
Result recv_once(std::intptr_t native, char *buffer, std::size_t cap, std::size_t &got);
void close_native(std::intptr_t native);

#if defined(TSK_FAULT_INJECTION)
// True when the armed failure of op is due now; code is then its result.
bool fault_hit(fault::Op op, Result &code);
#endif

}  // namespace tsk::plat::backend
