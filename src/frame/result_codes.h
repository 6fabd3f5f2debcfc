// Result codes shared by every part of the library. Codes below 10000 are
// Windows error codes, 10004 to 11004 Windows Sockets codes, 97xxxx and 98xxxx
// the library's own protocol codes (SMTPERR_ and POP3ERR_, from the public
// header). Every platform reports its failures in these numbers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessik32.h"

namespace tsk {

using Result = std::uint32_t;

inline constexpr Result kOk = 0;

// Windows error codes.
inline constexpr Result kFileNotFound = 2;
inline constexpr Result kPathNotFound = 3;
inline constexpr Result kTooManyOpenFiles = 4;
inline constexpr Result kAccessDenied = 5;
inline constexpr Result kNotEnoughMemory = 8;
inline constexpr Result kHandleEof = 38;
inline constexpr Result kCannotMake = 82;
inline constexpr Result kInvalidParameter = 87;
inline constexpr Result kDiskFull = 112;
inline constexpr Result kBadArguments = 160;
inline constexpr Result kFilenameTooLong = 206;
inline constexpr Result kFileTooLarge = 223;
inline constexpr Result kNoPipeReader = 233;
inline constexpr Result kNoAccess = 998;
inline constexpr Result kInternalError = 1359;
inline constexpr Result kOperationTimedOut = 1460;

// Windows Sockets codes with a text of their own, and the range that gets
// the generic socket text.
inline constexpr Result kWsaWouldBlock = 10035;
inline constexpr Result kWsaInProgress = 10036;
inline constexpr Result kWsaNetUnreachable = 10051;
inline constexpr Result kWsaConnReset = 10054;
inline constexpr Result kWsaTimedOut = 10060;
inline constexpr Result kWsaConnRefused = 10061;
inline constexpr Result kWsaHostUnreachable = 10065;
inline constexpr Result kWsaSysNotReady = 10091;
inline constexpr Result kWsaVerNotSupported = 10092;
inline constexpr Result kWsaHostNotFound = 11001;
inline constexpr Result kSocketCodeFirst = 10004;
inline constexpr Result kSocketCodeLast = 11004;

// The library's own English text for a code, or nullptr when the code has none.
const char *result_text(Result code);

// Composes the full text of any code (own table, socket range, system text,
// "Undefined error") into out, NUL-terminated; returns its length. cap >= 64.
std::size_t compose_result_text(Result code, char *out, std::size_t cap);

}  // namespace tsk
