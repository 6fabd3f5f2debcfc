// The SMTP delivery dialogue: one prepared message from the greeting to QUIT.
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/result_codes.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "settings/transcript.h"

namespace tsk {

// What a host's settings ask of the dialogue. The default is the classic
// dialogue at port 25, as for every host without settings.
struct SmtpRoute {
    // EHLO with the machine's full name, envelope addresses in angle
    // brackets, Date: and Message-ID: in the header block, STARTTLS and AUTH
    // as asked. False: the classic dialogue.
    bool standard = false;
    std::string_view server;  // where to connect; empty: the caller's host
    std::uint16_t port = 25;
    cfg::TlsMode tls = cfg::TlsMode::None;
    bool verify = true;
    std::string_view ca_file;
    std::string_view user;      // empty: no login
    std::string_view password;
    // The login's settings: auth, and the token and password sources. Null:
    // PLAIN or LOGIN with password.
    const cfg::HostSettings *login = nullptr;
    bool allow_plain_auth = false;  // a login over a connection without TLS
    cfg::Transcript *log = nullptr;  // every command, reply and note of the dialogue
    // An envelope address holds UTF-8: MAIL carries SMTPUTF8, and a server
    // that does not offer it ends the dialogue before MAIL.
    bool smtputf8 = false;
    std::uint32_t connect_timeout_ms = 0;  // 0: the receive time-out
    // MIME parts instead of body text (standard sections, format = mime):
    // the trailer is not written, and the file goes out as a part of its own.
    bool mime = false;
    std::string_view file_name;  // the attachment's display name (MIME)
    bool file_binary = false;    // a base64 attachment, else an inline text part (MIME)
    // X-Sender-Host and X-Sender-Logon in the header block.
    bool identity_headers = true;
    std::uint32_t timeout_seconds = 0;  // each receive's time-out; 0: the caller's
};

// Delivers one message through the relay at host, port 25. cc, bcc, message,
// trailer and file_path may be null or empty. timeout_seconds sets each
// receive's time-out (0 selects 30 seconds). Returns 0 when the relay took
// the message (250 to the end line), whatever happens to QUIT after it;
// otherwise the code of the first step that failed.
Result SMTPDeliver(const char *host, const char *sender, const char *to, const char *cc,
                   const char *bcc, const char *subject, const char *message,
                   const char *errors_to, const char *reply_to, const char *trailer,
                   const char *file_path, std::uint32_t timeout_seconds);

// The same with the file's bytes read from an open file, from where it
// stands to its end, instead of a file named by path.
Result SMTPDeliver(const char *host, const char *sender, const char *to, const char *cc,
                   const char *bcc, const char *subject, const char *message,
                   const char *errors_to, const char *reply_to, const char *trailer,
                   plat::File &attachment, std::uint32_t timeout_seconds);

// Both along the route that a host's settings give.
Result SMTPDeliver(const SmtpRoute &route, const char *host, const char *sender, const char *to,
                   const char *cc, const char *bcc, const char *subject, const char *message,
                   const char *errors_to, const char *reply_to, const char *trailer,
                   const char *file_path, std::uint32_t timeout_seconds);
Result SMTPDeliver(const SmtpRoute &route, const char *host, const char *sender, const char *to,
                   const char *cc, const char *bcc, const char *subject, const char *message,
                   const char *errors_to, const char *reply_to, const char *trailer,
                   plat::File &attachment, std::uint32_t timeout_seconds);

}  // namespace tsk
