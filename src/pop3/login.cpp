/*
 * Logs in to a POP3 server through AUTH on a connection that has already been greeted. The route
 * is one way: the TLS condition, the CAPA offer, the choice of mechanism, the user name check, the
 * secret, then the exchange itself. Each line sent must be followed by reading its status line
 * before the next goes out, because replies are matched to commands by order alone. Once the
 * choice is made, LOGIN answers two challenges in turn, while the other mechanisms send one
 * prepared response.
 */
#include "pop3/login.h"

#include <string>

#include "pop3/capa.h"
#include "sasl/login.h"
#include "sasl/sasl.h"
#include "settings/credentials.h"

namespace tsk {

namespace {

// A command with its initial response must stay within 255 octets, CR LF
// included; a longer response follows the server's "+ " instead.
constexpr std::size_t kMaxInitialLine = 255;
constexpr std::size_t kCapaTextSize = 4096;
// POP3Command stores at most 1022 characters of the line here and drops the rest.
constexpr std::size_t kStatusSize = 1024;  // room for a JSON challenge

// Sends text and CR LF in one piece (of any length, unlike POP3Command) and
// wipes the copy; the log shows login data as hidden.
Result send_login_line(POP3Link &link, std::string text) {
    // Logged before CR LF is added. A continuation line holds nothing but login data, so its text
    // is not passed to the log.
    if (link.log != nullptr) {
        if (text.rfind("AUTH ", 0) == 0)
            link.log->client(text);
        else
            link.log->client_hidden();
    }
    text += "\r\n";
    Result rc = plat::send_all(link.sock, text.data(), text.size());
    sasl::wipe(text);
    return rc;
}

// The next status line, into status.
Result status_line(POP3Link &link, std::string &status) {
    // An empty command makes POP3Command read without sending. It terminates the buffer before
    // reading, so the assign below is valid on failure too.
    char line[kStatusSize];
    Result rc = POP3Command(link, {}, line, sizeof line, TSKERR_AUTH_REFUSED);
    status.assign(line);
    return rc;
}

// POP3Command accepts whatever begins with "+", so this separates a request for more data from
// "+OK", which has no space after the plus.
bool is_challenge(const std::string &status) { return status.rfind("+ ", 0) == 0 || status == "+"; }

// The reply to QUIT is not awaited and a failed send is ignored, so the caller gets the original
// refusal.
Result quit_after(POP3Link &link, Result refusal) {
    if (link.log != nullptr) link.log->client("QUIT\r\n");
    (void)plat::send_all(link.sock, "QUIT\r\n", 6);
    return refusal;
}

// What CAPA's SASL line offers; 0 when CAPA is refused.
Result offered_mechanisms(POP3Link &link, unsigned &offered) {
    offered = 0;
    plat::Buffer capa;
    Result rc = plat::alloc_zeroed(kCapaTextSize, capa);
    if (rc != kOk) return rc;
    rc = POP3Command(link, "CAPA", nullptr, 0, TSKERR_AUTH_UNAVAILABLE);
    // This code marks a refused CAPA, which is no error here: the offer stays 0. Socket errors
    // have other codes and end the login.
    if (rc == TSKERR_AUTH_UNAVAILABLE) return kOk;
    if (rc != kOk) return rc;
    std::size_t size = 0;
    bool cut = false;
    // The list must be read through its "." line, or the next status read would take a capability
    // line for its reply.
    if ((rc = POP3MultiLine(link, capa.data(), capa.size(), size, cut)) != kOk) return rc;
    std::string_view text(capa.data(), size);
    if (link.log != nullptr) {
        for (std::string_view rest = text; !rest.empty();) {
            std::size_t lf = rest.find('\n');
            link.log->server(rest.substr(0, lf));
            rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        }
        link.log->server(".");
    }
    offered = POP3Capabilities(text).mechanisms;
    return kOk;
}

// AUTH with the initial response on the command line when it fits, else
// after the server's empty challenge.
Result send_auth(POP3Link &link, unsigned mechanism, std::string response, std::string &status) {
    std::string command = std::string("AUTH ") + sasl::mechanism_name(mechanism);
    Result rc;
    // The 1 is the space and the 2 is CR LF: after "AUTH PLAIN" (10 characters) a response of up
    // to 242 characters fits, since 10 + 1 + 242 + 2 = 255.
    if (command.size() + 1 + response.size() + 2 <= kMaxInitialLine) {
        command += ' ';
        command += response;
        sasl::wipe(response);
        rc = send_login_line(link, std::move(command));
    } else {
        if ((rc = send_login_line(link, command)) != kOk) return rc;
        rc = status_line(link, status);
        // Anything but a challenge ends the attempt before the response is sent, even "+OK".
        if (rc != kOk || !is_challenge(status)) return rc == kOk ? TSKERR_AUTH_REFUSED : rc;
        rc = send_login_line(link, std::move(response));
    }
    sasl::wipe(response);
    if (rc != kOk) return rc;
    return status_line(link, status);
}

}  // namespace

Result POP3Login(POP3Link &link, const cfg::HostSettings &login, bool secure,
                 std::string_view user, std::string_view password, std::string_view server,
                 std::uint16_t port) {
    if (!secure && !login.allow_plain_auth) {
        if (link.log != nullptr)
            link.log->note("no login over a connection without TLS (allow_plain_auth is off)");
        return quit_after(link, TSKERR_AUTH_UNAVAILABLE);
    }
    unsigned offered = 0;
    Result rc = offered_mechanisms(link, offered);
    if (rc != kOk) return rc;
    // Under Auto an empty offer stays empty, as no mechanism is named to fall back on.
    if (login.auth != cfg::AuthMech::Auto && offered == 0) {
        // No CAPA (or no SASL line): the mechanism the settings name is tried.
        offered = sasl::mechanisms_in(login.auth == cfg::AuthMech::Plain      ? "PLAIN"
                                      : login.auth == cfg::AuthMech::Login    ? "LOGIN"
                                      : login.auth == cfg::AuthMech::XOAuth2  ? "XOAUTH2"
                                                                              : "OAUTHBEARER");
    }
    // The settings' password sources win over the caller's password.
    const std::string_view caller_password = cfg::has_password_source(login) ? "" : password;
    const std::string_view name = login.user.empty() ? user : std::string_view(login.user);
    const unsigned mechanism =
        sasl::choose_mechanism(login.auth, offered, cfg::has_token_source(login),
                               !caller_password.empty() || cfg::has_password_source(login));
    if (mechanism == sasl::kNone) {
        if (link.log != nullptr) link.log->note("no login mechanism offered that can be used");
        return quit_after(link, TSKERR_AUTH_UNAVAILABLE);
    }
    // Checked before the secret is fetched, so a token or password command is not run for a login
    // that cannot proceed.
    if (!sasl::user_text_usable(name)) {
        if (link.log != nullptr) link.log->note("the user name holds a control byte: no login");
        return quit_after(link, TSKERR_AUTH_UNAVAILABLE);
    }
    cfg::Secret secret;
    rc = sasl::login_secret(mechanism, &login, caller_password, link.sock.recv_timeout_ms(),
                            link.log, secret);
    if (rc != kOk) return quit_after(link, rc);

    std::string status;
    // Expected course: AUTH LOGIN, "+ ", name, "+ ", password, "+OK". A reply that is no challenge
    // skips the remaining steps and is judged at the end.
    if (mechanism == sasl::kLogin) {
        if ((rc = send_login_line(link, "AUTH LOGIN")) == kOk) rc = status_line(link, status);
        if (rc == kOk && is_challenge(status) &&
            (rc = send_login_line(link, sasl::login_response(name))) == kOk)
            rc = status_line(link, status);
        if (rc == kOk && is_challenge(status) &&
            (rc = send_login_line(link, sasl::login_response(secret.str()))) == kOk)
            rc = status_line(link, status);
    } else {
        rc = send_auth(link, mechanism,
                       sasl::initial_response(mechanism, name, secret.str(), server, port), status);
        if (rc == kOk && is_challenge(status) && sasl::token_mechanism(mechanism)) {
            // A refused token: the server's reason, then the answer that
            // ends the exchange.
            if (link.log != nullptr)
                link.log->note(sasl::oauth_error_note(std::string_view(status).substr(1)));
            // The answer lets the server finish the exchange, so its last line is read before
            // QUIT. Even a "+" reply to it counts as a refusal, while a socket error keeps its
            // code.
            if ((rc = send_login_line(link, sasl::oauth_error_answer(mechanism))) == kOk)
                rc = status_line(link, status);
            if (rc == kOk) rc = TSKERR_AUTH_REFUSED;
        }
    }
    // A challenge still open here, such as a third "+ " in LOGIN, has passed as kOk but is no
    // login.
    if (rc == kOk && status.rfind("+OK", 0) != 0) rc = TSKERR_AUTH_REFUSED;
    // Socket errors return without QUIT.
    return rc == TSKERR_AUTH_REFUSED ? quit_after(link, rc) : rc;
}

}  // namespace tsk
