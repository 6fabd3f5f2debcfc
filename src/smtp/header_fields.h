// The Date: and Message-ID: values added to the header block of hosts with
// settings, and the machine's full name that EHLO and Message-ID carry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tsk {

// RFC 5322 date-time for a moment in Unix seconds seen at a zone offset in
// minutes east of UTC: "Tue, 1 Dec 2026 22:58:36 +0100". Day and month names
// are English whatever the locale. An offset of a day or more gives UTC.
std::string HeaderDate(std::int64_t unix_seconds, int offset_minutes);

// "<HEX.SECONDS@HOST>": the random bytes in lower-case hex, the Unix time in
// decimal, the host name with every character that a message id cannot hold
// left out ("localhost" when nothing remains).
std::string HeaderMessageId(std::span<const std::uint8_t> random, std::int64_t unix_seconds,
                            std::string_view host);

// The machine's full name: the official name that a lookup of the local
// host name gives, else that plain name, else "localhost".
std::string MachineFullName();

// The Date: value for now in local time, and a fresh Message-ID: value with
// the machine's full name. Platform failures fall back to UTC and to a time
// based id rather than failing the send.
std::string HeaderDateNow();
std::string HeaderMessageIdNow(std::string_view full_name);

}  // namespace tsk
