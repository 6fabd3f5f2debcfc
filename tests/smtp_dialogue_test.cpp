// The standard dialogue of hosts with settings against a scripted relay, byte
// for byte: EHLO, the HELO fallback, STARTTLS required, AUTH PLAIN and LOGIN,
// the bracketed envelope, Date and Message-ID, and every refusal.

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "frame/identity.h"
#include "sasl/sasl.h"
#include "smtp/deliver.h"
#include "smtp/header_fields.h"
#include "smtp_wire.h"
#include "support/harness.h"

namespace tsk {
namespace {

using test::bounded;
using test::Script;
using test::ScriptServer;
using test::visible;

// Differs from the classic port 25, so a delivery reaches the scripted relay only if it honours
// route.port.
constexpr std::uint16_t kSubmissionPort = 587;

struct Outcome {
    Result result;
    std::string wire;
};

// Sends one small message along route; the caller's host text is a name that
// does not resolve, so only the route's server can be reached.
Outcome deliver(SmtpRoute route, Script script) {
    ScriptServer server(kSubmissionPort, std::move(script));
    // This string lives until deliver returns, so route.server stays valid for the whole call even
    // if it merely refers to it.
    const std::string server_host = server.host();
    route.server = server_host;
    route.port = kSubmissionPort;
    // The addresses, subject and text given here are repeated in kEnvelope and message_data, so a
    // change to one needs the same change in the others. The text ends in a lone dot without a
    // line break, which exercises both the doubling and the added CR LF.
    Result r = bounded([&] {
        return SMTPDeliver(route, "old-relay.invalid", "Jane Doe <jane@example.org>",
                           "bob@example.net", "carol@example.net", nullptr, "Greetings",
                           "Hello\r\n.", "jane@example.org", "jane@example.org", nullptr,
                           nullptr, 5);
    });
    return {r, server.received()};
}

// Names no user, so the dialogue goes from the introduction straight to MAIL FROM without a login.
SmtpRoute standard_route() {
    SmtpRoute route;
    route.standard = true;
    return route;
}

SmtpRoute login_route(bool allow_plain) {
    SmtpRoute route = standard_route();
    route.user = "jane";
    route.password = "s3cret pass";
    // Permits the login on a connection without TLS. When it is false, the refusal cases expect
    // TSKERR_AUTH_UNAVAILABLE even though the relay offers PLAIN and LOGIN.
    route.allow_plain_auth = allow_plain;
    return route;
}

std::string ehlo() { return "EHLO " + MachineFullName() + "\r\n"; }

const std::string kGreeting = "220 relay.test ESMTP\r\n";
// The standard form has angle brackets and no blank after the colon. DATA is already included, so
// message_data can follow directly.
const std::string kEnvelope =
    "MAIL FROM:<jane@example.org>\r\nRCPT TO:<bob@example.net>\r\nRCPT TO:<carol@example.net>\r\n"
    "DATA\r\n";

// A relay that takes the message once its introduction has been run.
Script &and_accepts(Script &s) {
    // One answer for MAIL FROM and one for each of the two recipients, To and Cc. The steps are
    // appended to the script passed in, so the introduction has to be scripted first.
    s.line().send("250 sender ok\r\n").line().send("250 ok\r\n").line().send("250 ok\r\n");
    // The closing line() reads QUIT and leaves it unanswered.
    s.line().send("354 go ahead\r\n").data().send("250 queued\r\n").line();
    return s;
}

// The message data with its Date and Message-ID values checked and then
// replaced by "*", so the rest can be compared byte for byte.
std::string with_fixed_stamps(std::string wire) {
    const std::regex date(
        "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{1,2} "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "[-+][0-9]{4}\r\n");
    // 24 lower-case hex digits, a dot, decimal digits, then a host part of letters, digits, dots
    // and hyphens.
    const std::regex id("\r\nMessage-ID: <[0-9a-f]{24}\\.[0-9]+@[-A-Za-z0-9.]+>\r\n");
    // Checked before the replacement, which leaves the string as it is when nothing matches; a
    // malformed field is then reported as such and not just as a byte difference.
    EXPECT_TRUE(std::regex_search(wire, date)) << visible(wire);
    EXPECT_TRUE(std::regex_search(wire, id)) << visible(wire);
    // The pattern swallows the line ends on both sides, so the replacement puts them back. The
    // Message-ID search next needs the CR LF in front of its own line.
    wire = std::regex_replace(wire, date, "\r\nDate: *\r\n");
    return std::regex_replace(wire, id, "\r\nMessage-ID: *\r\n");
}

std::string message_data() {
    // Date and Message-ID stand between Cc and the X- lines, with the "*" that with_fixed_stamps
    // puts in.
    std::string h =
        "From: Jane Doe <jane@example.org>\r\nTo: bob@example.net\r\nSubject: Greetings\r\n"
        "Errors-to: jane@example.org\r\nReply-to: jane@example.org\r\nCc: carol@example.net\r\n"
        "Date: *\r\nMessage-ID: *\r\n";
    h += test::sender_host_line() + test::sender_logon_line();
    h += std::string("X-Original-Sender: Jane Doe <jane@example.org>\r\nX-Mailer: ") +
         MailerName + "\r\nX-Mailer-Version: " + MailerVersion + "\r\n\r\n";
    // The text's last line "." gets its CR LF and is doubled on the wire, ahead of the real end
    // line.
    return test::on_the_wire(h + "Hello\r\n.\r\n");
}

TEST(SMTPStandardDialogue, LoginWithWhicheverMechanismIsOffered) {
    const std::string plain = "AUTH PLAIN " + sasl::plain_response("jane", "s3cret pass") + "\r\n";
    {
        // PLAIN is preferred whatever the order of the offer.
        Script s;
        // LOGIN is listed first, yet the expected wire has AUTH PLAIN with its response in the
        // same line, so a single 235 completes the login.
        s.send(kGreeting).line().send("250-relay.test\r\n250-AUTH LOGIN PLAIN\r\n250 8BITMIME\r\n");
        s.line().send("235 2.7.0 accepted\r\n");
        Outcome run = deliver(login_route(true), and_accepts(s));
        EXPECT_EQ(run.result, kOk);
        EXPECT_EQ(visible(with_fixed_stamps(run.wire)),
                  visible(ehlo() + plain + kEnvelope + message_data() + "QUIT\r\n"));
    }
    // LOGIN names the user in its first line, so it takes two turns; a
    // server that asks for the name anyway, or refuses the initial response
    // as a syntax error, still gets it.
    const std::string user = sasl::base64("jane") + "\r\n";
    const std::string password = sasl::base64("s3cret pass") + "\r\n";
    struct Case {
        const char *what;
        // In the third case the four replies answer the command with the name, the bare command,
        // the name alone and the password, in that order.
        std::vector<const char *> replies;  // one per line read after EHLO
        std::string login;
    };
    // The first two cases both begin with a 334, so the code alone does not say what is wanted;
    // the client has to go by the text of the reply when it picks name or password.
    const Case cases[] = {
        {"initial response taken", {"334 UGFzc3dvcmQ6\r\n", "235 accepted\r\n"},
         "AUTH LOGIN " + user + password},
        {"name asked for anyway",
         {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 accepted\r\n"},
         "AUTH LOGIN " + user + user + password},
        {"initial response refused as syntax",
         {"501 5.5.2 syntax\r\n", "334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n",
          "235 accepted\r\n"},
         "AUTH LOGIN " + user + "AUTH LOGIN\r\n" + user + password},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Script s;
        // The mechanism is joined to AUTH by an equals sign instead of a blank, and has to be
        // recognised as an offer all the same.
        s.send(kGreeting).line().send("250-relay.test\r\n250 AUTH=LOGIN\r\n");
        for (const char *reply : c.replies) s.line().send(reply);
        Outcome run = deliver(login_route(true), and_accepts(s));
        EXPECT_EQ(run.result, kOk);
        EXPECT_EQ(visible(with_fixed_stamps(run.wire)),
                  visible(ehlo() + c.login + kEnvelope + message_data() + "QUIT\r\n"));
    }
}

TEST(SMTPStandardDialogue, HeloWhenEhloIsRefusedAndNothingMoreIsAsked) {
    Script s;
    // A refused EHLO is not fatal when no login is asked: HELO follows on the same connection. The
    // bracketed envelope and the Date and Message-ID lines are still expected afterwards.
    s.send(kGreeting).line().send("502 5.5.1 command not implemented\r\n");
    s.line().send("250 relay.test\r\n");
    Outcome run = deliver(standard_route(), and_accepts(s));
    EXPECT_EQ(run.result, kOk);
    EXPECT_EQ(visible(with_fixed_stamps(run.wire)),
              visible(ehlo() + "HELO " + MachineFullName() + "\r\n" + kEnvelope + message_data() +
                      "QUIT\r\n"));
}

TEST(SMTPStandardDialogue, RefusalsEndTheDialogueWithTheirOwnCodes) {
    SmtpRoute starttls = standard_route();
    starttls.tls = cfg::TlsMode::StartTls;
    // Plain-text login is not allowed on this route, so STARTTLS has to succeed before any
    // credentials may go out.
    SmtpRoute starttls_login = login_route(false);
    starttls_login.tls = cfg::TlsMode::StartTls;
    const std::string plain = "AUTH PLAIN " + sasl::plain_response("jane", "s3cret pass") + "\r\n";
    struct Case {
        const char *what;
        SmtpRoute route;
        // A bar separates the replies. A reply of several lines counts as one piece, because the
        // client sends nothing until it has read it to the end.
        std::string replies_after_greeting;  // one reply per line read
        // Must equal the number of pieces in the string above, as each line read is answered by
        // one piece.
        int lines;
        Result result;
        std::string wire;
    };
    // Failures after an accepted EHLO are closed with QUIT; a failed EHLO or HELO ends the
    // dialogue without one. The 504 to AUTH LOGIN is final, unlike the 501 in the login test,
    // which makes the client try again without the initial response.
    const Case cases[] = {
        {"STARTTLS required, not offered", starttls, "250-relay.test\r\n250 AUTH PLAIN\r\n", 1,
         TSKERR_TLS_UNAVAILABLE, ehlo() + "QUIT\r\n"},
        {"STARTTLS refused", starttls_login,
         "250-relay.test\r\n250 STARTTLS\r\n|454 4.7.0 TLS not available\r\n", 2,
         TSKERR_TLS_UNAVAILABLE, ehlo() + "STARTTLS\r\nQUIT\r\n"},
        {"login over plain text without allow_plain_auth", login_route(false),
         "250-relay.test\r\n250 AUTH PLAIN LOGIN\r\n", 1, TSKERR_AUTH_UNAVAILABLE,
         ehlo() + "QUIT\r\n"},
        {"no mechanism offered that the library speaks", login_route(true),
         "250-relay.test\r\n250 AUTH CRAM-MD5 GSSAPI\r\n", 1, TSKERR_AUTH_UNAVAILABLE,
         ehlo() + "QUIT\r\n"},
        {"no AUTH offered at all", login_route(true), "250 relay.test\r\n", 1,
         TSKERR_AUTH_UNAVAILABLE, ehlo() + "QUIT\r\n"},
        {"wrong password, PLAIN", login_route(true),
         "250-relay.test\r\n250 AUTH PLAIN\r\n|535 5.7.8 authentication failed\r\n", 2,
         TSKERR_AUTH_REFUSED, ehlo() + plain + "QUIT\r\n"},
        {"wrong password, LOGIN", login_route(true),
         "250-relay.test\r\n250 AUTH LOGIN\r\n|334 UGFzc3dvcmQ6\r\n"
         "|535 5.7.8 authentication failed\r\n",
         3, TSKERR_AUTH_REFUSED,
         ehlo() + "AUTH LOGIN " + sasl::base64("jane") + "\r\n" + sasl::base64("s3cret pass") +
             "\r\nQUIT\r\n"},
        {"AUTH LOGIN itself refused", login_route(true),
         "250-relay.test\r\n250 AUTH LOGIN\r\n|504 5.5.4 unrecognised\r\n", 2, TSKERR_AUTH_REFUSED,
         ehlo() + "AUTH LOGIN " + sasl::base64("jane") + "\r\nQUIT\r\n"},
        // With a login asked for, a server without EHLO cannot serve it.
        {"EHLO refused while a login is asked", login_route(true), "502 no EHLO here\r\n", 1,
         SMTPERR_HELO, ehlo()},
        {"HELO refused after EHLO", standard_route(), "502 no EHLO\r\n|550 go away\r\n", 2,
         SMTPERR_HELO, ehlo() + "HELO " + MachineFullName() + "\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Script s;
        s.send(kGreeting);
        std::string rest = c.replies_after_greeting;
        for (int i = 0; i < c.lines; ++i) {
            std::size_t bar = rest.find('|');
            // Without a bar left, bar is npos and substr returns all that remains. For "250
            // ...|454 ..." the first turn sends the 250 part and the second the 454 part.
            s.line().send(rest.substr(0, bar));
            rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
        }
        Outcome run = deliver(c.route, s);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(visible(run.wire), visible(c.wire));
        // The password may appear only in its base64 form, and in the cases without a usable login
        // not at all.
        EXPECT_EQ(run.wire.find("s3cret"), std::string::npos);
    }
}

TEST(SMTPStandardDialogue, ClassicRouteKeepsTheClassicBytesAtItsServer) {
    Script s;
    // A 250 to the first line suffices, since a classic route opens with HELO and never tries
    // EHLO.
    s.send(kGreeting).line().send("250 relay.test\r\n");
    SmtpRoute classic;  // classic = yes: only where to connect changes
    Outcome run = deliver(classic, and_accepts(s));
    EXPECT_EQ(run.result, kOk);
    // Only the part before DATA is compared here: HELO, then the envelope with blanks and without
    // brackets, although the connection went to the route's server and port.
    EXPECT_EQ(run.wire.substr(0, run.wire.find("DATA\r\n")),
              test::helo_line() +
                  "MAIL FROM: jane@example.org\r\nRCPT TO: bob@example.net\r\n"
                  "RCPT TO: carol@example.net\r\n");
    // The two stamps belong to the standard dialogue alone, so classic messages must go out
    // without them.
    EXPECT_EQ(run.wire.find("\r\nDate: "), std::string::npos);
    EXPECT_EQ(run.wire.find("\r\nMessage-ID: "), std::string::npos);
}

}  // namespace
}  // namespace tsk
