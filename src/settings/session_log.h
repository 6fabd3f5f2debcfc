// The transcript of one call: opened from the host's settings with a tag that
// names the protocol and where it connects, and closed with the result.
#pragma once

#include <string_view>

#include "frame/result_codes.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "settings/transcript.h"

namespace tsk::cfg {

// Opens the log that settings name (nothing without one) and notes where the
// call goes: "smtp to mail.example.org:587, tls starttls". host is the
// caller's host text; a log that cannot be opened leaves the call unlogged.
// Returns the log to hand to the dialogue, or null.
Transcript *open_session_log(const HostSettings &settings, Protocol protocol,
                             std::string_view host, Transcript &log);

// Upgrades the connection to TLS; the certificate must name server (unless
// verify is off). The outcome is noted in log (null: no log).
Result start_logged_tls(plat::Socket &sock, const char *server, bool verify,
                        std::string_view ca_file, Transcript *log);

// The call's result with its text as the last line.
void log_result(Transcript *log, Result result);

}  // namespace tsk::cfg
