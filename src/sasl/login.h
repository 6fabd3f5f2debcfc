// Choosing a login mechanism and fetching its secret, for SMTP AUTH and POP3
// AUTH alike; the dialogues send what this prepares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/result_codes.h"
#include "sasl/sasl.h"
#include "settings/settings.h"
#include "settings/transcript.h"

namespace tsk::sasl {

// The mechanism for a login (a sasl::Mechanism bit): the one that auth names
// when the server offers it and a secret for it is at hand, or for auth =
// auto the strongest that the server offers and the secrets can serve (with a
// token: OAUTHBEARER, then XOAUTH2; with a password: PLAIN, then LOGIN). kNone
// when nothing fits.
unsigned choose_mechanism(cfg::AuthMech auth, unsigned offered, bool have_token,
                          bool have_password);

// The secret for mechanism: the token from the settings' token source, or
// the password (password when not empty, else the settings' password
// sources). Command failures are noted in log.
Result login_secret(unsigned mechanism, const cfg::HostSettings *settings,
                    std::string_view password, std::uint32_t timeout_ms, cfg::Transcript *log,
                    cfg::Secret &out);

// Whether user may go into a login: no control byte (below 0x20, or 0x7f),
// which could end or extend the mechanisms' fields (XOAUTH2's ^A, PLAIN's
// NUL) or a command line.
bool user_text_usable(std::string_view user);

// Whether a mechanism sends a token rather than a password.
bool token_mechanism(unsigned mechanism);

// The initial response of mechanism for user and secret (base64). host and
// port go into OAUTHBEARER's text.
std::string initial_response(unsigned mechanism, std::string_view user, std::string_view secret,
                             std::string_view host, unsigned port);

// The client's answer to a server's error challenge after a token was sent:
// an empty line for XOAUTH2, "AQ==" (a lone ^A) for OAUTHBEARER; the server
// then ends the exchange with a refusal.
const char *oauth_error_answer(unsigned mechanism);

// A log note for the challenge text of a refused token: its JSON, decoded,
// with control bytes left to the transcript to show.
std::string oauth_error_note(std::string_view challenge_base64);

}  // namespace tsk::sasl
