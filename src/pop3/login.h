// POP3 AUTH (RFC 5034): PLAIN, LOGIN, XOAUTH2 and OAUTHBEARER, for hosts whose
// settings name auth. Without it the dialogue logs in with USER and PASS.
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/result_codes.h"
#include "pop3/pop3.h"
#include "settings/settings.h"

namespace tsk {

// Logs in on link after the greeting (and TLS, when secure). CAPA's SASL
// line tells what the server offers; the settings' user and secrets win over
// the caller's user and password. server and port go into OAUTHBEARER. A
// refusal sends QUIT and gives TSKERR_AUTH_REFUSED; nothing that fits gives
// TSKERR_AUTH_UNAVAILABLE; a failed token or password command
// TSKERR_CREDENTIAL_COMMAND.
Result POP3Login(POP3Link &link, const cfg::HostSettings &login, bool secure,
                 std::string_view user, std::string_view password, std::string_view server,
                 std::uint16_t port);

}  // namespace tsk
