/*
 * Picks a login mechanism out of the bits a server offers, gets the secret it needs and builds its
 * opening text. The calls form a chain: choose_mechanism yields one bit or kNone, and that bit
 * then steers login_secret, initial_response and, when a token is turned down, oauth_error_answer.
 * No state is kept between calls, so the caller must carry the same bit through them.
 */
#include "sasl/login.h"

#include "sasl/sasl.h"
#include "settings/credentials.h"

namespace tsk::sasl {

namespace {

unsigned bit_of(cfg::AuthMech auth) {
    switch (auth) {
    case cfg::AuthMech::Plain: return kPlain;
    case cfg::AuthMech::Login: return kLogin;
    case cfg::AuthMech::XOAuth2: return kXOAuth2;
    case cfg::AuthMech::OAuthBearer: return kOAuthBearer;
    case cfg::AuthMech::Auto: break;
    }
    return kNone;
}

}  // namespace

bool user_text_usable(std::string_view user) {
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative, fall below
    // 0x20 and rule out UTF-8 names. An empty name passes.
    for (unsigned char c : user)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

bool token_mechanism(unsigned mechanism) {
    return mechanism == kXOAuth2 || mechanism == kOAuthBearer;
}

unsigned choose_mechanism(cfg::AuthMech auth, unsigned offered, bool token, bool password) {
    if (auth != cfg::AuthMech::Auto) {
        unsigned bit = bit_of(auth);
        // A named mechanism has no fallback: Plain with a password, when only kLogin is offered,
        // gives kNone.
        bool served = token_mechanism(bit) ? token : password;
        return (offered & bit) != 0 && served ? bit : kNone;
    }
    // With both secrets at hand, the password loop is reached only if neither token mechanism is
    // offered.
    if (token) {
        for (unsigned bit : {kOAuthBearer, kXOAuth2})
            if ((offered & bit) != 0) return bit;
    }
    if (password) {
        for (unsigned bit : {kPlain, kLogin})
            if ((offered & bit) != 0) return bit;
    }
    return kNone;
}

Result login_secret(unsigned mechanism, const cfg::HostSettings *settings,
                    std::string_view password, std::uint32_t timeout_ms, cfg::Transcript *log,
                    cfg::Secret &out) {
    // Gives the resolvers a transcript to write to when log is null.
    cfg::Transcript off;
    cfg::Transcript &notes = log != nullptr ? *log : off;
    if (token_mechanism(mechanism)) {
        if (settings == nullptr) return TSKERR_AUTH_UNAVAILABLE;
        return cfg::resolve_token(*settings, timeout_ms, notes, out);
    }
    // A password passed in wins over the settings, which may then be null.
    if (!password.empty()) {
        out = cfg::Secret(password);
        return kOk;
    }
    if (settings == nullptr) return TSKERR_AUTH_UNAVAILABLE;
    return cfg::resolve_password(*settings, timeout_ms, notes, out);
}

std::string initial_response(unsigned mechanism, std::string_view user, std::string_view secret,
                             std::string_view host, unsigned port) {
    switch (mechanism) {
    case kPlain: return plain_response(user, secret);
    case kXOAuth2: return xoauth2_response(user, secret);
    case kOAuthBearer: return oauthbearer_response(user, host, port, secret);
    // LOGIN ends here: its user name and password answer separate challenges through
    // login_response.
    default: return std::string();
    }
}

const char *oauth_error_answer(unsigned mechanism) { return mechanism == kOAuthBearer ? "AQ==" : ""; }

std::string oauth_error_note(std::string_view challenge_base64) {
    std::string json;
    if (!base64_decode(challenge_base64, json) || json.empty())
        return "the server refused the token";
    return "the server refused the token: " + json;
}

}  // namespace tsk::sasl
