// Login mechanisms as pure functions: the base64 texts that SMTP AUTH and
// POP3 AUTH send, and the mechanism names that servers offer. No I/O here.
// Results that carry a password or token are plain strings; callers clear
// them with wipe() once they are sent.
#pragma once

#include <string>
#include <string_view>

namespace tsk::sasl {

// One bit per mechanism this library can speak.
enum Mechanism : unsigned {
    kNone = 0,
    kPlain = 1u << 0,
    kLogin = 1u << 1,
    kXOAuth2 = 1u << 2,
    kOAuthBearer = 1u << 3,
};

// The bit of a mechanism name (compared without regard to case); kNone for
// names this library does not speak.
unsigned mechanism_of(std::string_view name);
// The bits of a list of names separated by blanks ("PLAIN LOGIN CRAM-MD5").
unsigned mechanisms_in(std::string_view words);
// The name sent after AUTH: "PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER".
const char *mechanism_name(unsigned mechanism);

// Standard base64 (RFC 4648) with padding, on one line.
std::string base64(std::string_view bytes);
// Decodes standard base64; blanks and line breaks are skipped. False on any
// other character outside the alphabet or a bad length or padding.
bool base64_decode(std::string_view text, std::string &out);

// PLAIN initial response: base64 of NUL user NUL password (no authorisation
// identity).
std::string plain_response(std::string_view user, std::string_view password);
// LOGIN answers one challenge at a time: base64 of the user name, then of the
// password.
std::string login_response(std::string_view answer);
// XOAUTH2: base64 of "user=NAME^Aauth=Bearer TOKEN^A^A".
std::string xoauth2_response(std::string_view user, std::string_view token);
// OAUTHBEARER (RFC 7628): base64 of
// "n,a=USER,^Ahost=HOST^Aport=PORT^Aauth=Bearer TOKEN^A^A"; "," and "=" in
// the user name are escaped as =2C and =3D.
std::string oauthbearer_response(std::string_view user, std::string_view host,
                                 unsigned port, std::string_view token);

// Overwrites the string's bytes (its whole capacity) before emptying it, so
// a secret does not linger in freed memory.
void wipe(std::string &text);

}  // namespace tsk::sasl
