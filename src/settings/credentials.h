// The secrets a login needs, fetched when the login is about to happen: the
// password (from the settings, a password file or a password command) and the
// OAuth2 access token (from a token command or a token file). Only how a
// command ended goes to the transcript, never what it printed.
#pragma once

#include <cstdint>

#include "frame/result_codes.h"
#include "settings/settings.h"
#include "settings/transcript.h"

namespace tsk::cfg {

// Whether the settings name a source for a password or a token.
bool has_password_source(const HostSettings &hs);
bool has_token_source(const HostSettings &hs);

// The password: password = or password_file (the loader has read both into
// hs.password), else the first line of password_command, run within
// timeout_ms. A failed command: TSKERR_CREDENTIAL_COMMAND. No source: TSKERR_CONFIG.
Result resolve_password(const HostSettings &hs, std::uint32_t timeout_ms, Transcript &log,
                        Secret &out);

// The access token: the first line of token_command, run within timeout_ms,
// or of token_file. A failed command: TSKERR_CREDENTIAL_COMMAND. A token file
// that cannot be read or holds no line: TSKERR_CONFIG; one that others may
// read: TSKERR_CONFIG_PERMISSIONS (POSIX). No source: TSKERR_CONFIG.
Result resolve_token(const HostSettings &hs, std::uint32_t timeout_ms, Transcript &log,
                     Secret &out);

}  // namespace tsk::cfg
