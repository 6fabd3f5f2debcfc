#include "smtp/deliver.h"

#include <cstring>
#include <string>
#include <string_view>

#include "frame/detail.h"
#include "frame/identity.h"
#include "platform/platform.h"
#include "sasl/login.h"
#include "sasl/sasl.h"
#include "settings/credentials.h"
#include "settings/session_log.h"
#include "smtp/address.h"
#include "smtp/command.h"
#include "smtp/ehlo.h"
#include "smtp/header_fields.h"
#include "smtp/transaction.h"
#include "smtp/mime_message.h"
#include "mime/header_text.h"

namespace tsk {

namespace {

constexpr std::size_t kChunkArea = 16384;      // the HELO line; later the commands sent in front of a BDAT chunk
constexpr std::size_t kBatchSize = 512 * 1024;  // message data: file reads go straight in, sends of 256 KiB and more
constexpr std::size_t kHeloNameCap = 128;
constexpr std::size_t kHostAreaSize = 256;
constexpr std::size_t kLogonCap = 255;

constexpr char kMailFromPrefix[] = "MAIL FROM: ";
constexpr std::size_t kMailFromPrefixLen = sizeof kMailFromPrefix - 1;
constexpr char kMailFromBracketPrefix[] = "MAIL FROM:<";
static_assert(sizeof kMailFromBracketPrefix == sizeof kMailFromPrefix);

bool has_text(const char *s) { return s != nullptr && s[0] != '\0'; }
std::string_view text_of(const char *s) { return s != nullptr ? std::string_view(s) : std::string_view(); }

// "MAIL FROM: " and the bare address of the whole sender; with
// angle_brackets the standard "MAIL FROM:<address>", and " SMTPUTF8" after
// it when asked.
Result send_sender(plat::Socket &sock, const char *sender, bool angle_brackets,
                   cfg::Transcript *log, std::string_view host, bool smtputf8 = false) {
    std::string_view from = text_of(sender);
    plat::Buffer line;
    if (Result r = plat::alloc_zeroed(kMailFromPrefixLen + from.size() + 11, line); r != kOk)
        return r;
    std::memcpy(line.data(), angle_brackets ? kMailFromBracketPrefix : kMailFromPrefix,
                kMailFromPrefixLen);
    std::memcpy(line.data() + kMailFromPrefixLen, from.data(), from.size());
    NormalizeAddress(line.data() + kMailFromPrefixLen);
    if (angle_brackets) std::strcat(line.data(), ">");
    if (smtputf8) std::strcat(line.data(), " SMTPUTF8");
    SMTPReply reply;
    Result r = SMTPCommand(sock, line.data(), "250", SMTPERR_SENDER, SMTPTrace{log, &reply});
    // Strict relays refuse the classic form without angle brackets; the
    // standard dialogue of a section sends "MAIL FROM:<address>".
    if (r == SMTPERR_SENDER && !angle_brackets && log != nullptr && reply.size > 0 &&
        reply.text[0] == '5')
        log->note("the relay refused the classic \"MAIL FROM: address\"; a settings section [smtp " +
                  std::string(host) +
                  "] (or [smtp *] for every host) without classic = yes sends the standard "
                  "\"MAIL FROM:<address>\"");
    return r;
}

void route_note(const SmtpRoute &route, std::string_view text) {
    if (route.log != nullptr) route.log->note(text);
}

// A refusal in the standard dialogue ends it politely: QUIT goes out (its
// reply is not awaited) and the refusal stays the result.
Result quit_after(plat::Socket &sock, cfg::Transcript *log, Result refusal) {
    (void)SMTPCommand(sock, "QUIT", nullptr, 0, SMTPTrace{log});
    return refusal;
}

Result smtputf8_unavailable(plat::Socket &sock, const SmtpRoute &route) {
    route_note(route, "an address needs SMTPUTF8, which the server does not offer");
    detail::set(TSKERR_SMTPUTF8_UNAVAILABLE, "an address has a non-ASCII local part");
    return quit_after(sock, route.log, TSKERR_SMTPUTF8_UNAVAILABLE);
}

// Upgrades the connection to TLS; the certificate must name the server
// connected to (unless verify is off).
Result start_tls(plat::Socket &sock, const SmtpRoute &route, const std::string &server) {
    return cfg::start_logged_tls(sock, server.c_str(), route.verify, route.ca_file, route.log);
}

// Sends one login line, prefix and response, and wipes both copies of the
// response once it is out.
Result send_login_line(plat::Socket &sock, std::string_view prefix, std::string response,
                       const char *expected, const SMTPTrace &trace) {
    std::string line;
    line.reserve(prefix.size() + response.size());
    line += prefix;
    line += response;
    sasl::wipe(response);
    Result r = SMTPCommand(sock, line.c_str(), expected, TSKERR_AUTH_REFUSED, trace);
    sasl::wipe(line);
    return r;
}

// The server's reply line that begins with code, without it and its blank.
std::string_view reply_after(const SMTPReply &reply, std::string_view code) {
    std::string_view text(reply.text, reply.size);
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (line.size() >= code.size() && line.substr(0, code.size()) == code)
            return line.substr(code.size() < line.size() ? code.size() + 1 : line.size());
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    }
    return {};
}

// A token login in one line. A refused token comes back as a 334 challenge
// with the server's reason (JSON): it goes to the log, the client answers as
// the mechanism wants, and the server's final refusal ends the login.
Result oauth_login(plat::Socket &sock, const SmtpRoute &route, unsigned mechanism,
                   std::string response) {
    SMTPReply reply;
    const std::string prefix = std::string("AUTH ") + sasl::mechanism_name(mechanism) + " ";
    Result r = send_login_line(sock, prefix, std::move(response), "235",
                               SMTPTrace{route.log, &reply});
    if (r != TSKERR_AUTH_REFUSED || reply.size < 3 || std::memcmp(reply.text, "334", 3) != 0)
        return r;
    route_note(route, sasl::oauth_error_note(reply_after(reply, "334")));
    const char *answer = sasl::oauth_error_answer(mechanism);
    if (*answer == '\0') {
        if (route.log != nullptr) route.log->client("\r\n");
        if ((r = plat::send_all(sock, "\r\n", 2)) != kOk) return r;
        answer = nullptr;
    }
    return SMTPCommand(sock, answer, "235", TSKERR_AUTH_REFUSED, SMTPTrace{route.log});
}

// The mechanism that the settings ask for (auth = auto: the strongest that
// the server offers and the secrets serve), its secret fetched now.
Result log_in(plat::Socket &sock, const SmtpRoute &route, const std::string &server,
              unsigned offered) {
    const SMTPTrace trace{route.log};
    const SMTPTrace secret_trace{route.log, nullptr, true};
    const cfg::HostSettings *login = route.login;
    const cfg::AuthMech auth = login != nullptr ? login->auth : cfg::AuthMech::Auto;
    const bool have_token = login != nullptr && cfg::has_token_source(*login);
    const bool have_password =
        !route.password.empty() || (login != nullptr && cfg::has_password_source(*login));
    const unsigned mechanism = sasl::choose_mechanism(auth, offered, have_token, have_password);
    if (mechanism == sasl::kNone) {
        route_note(route, "no login mechanism offered that can be used");
        return quit_after(sock, route.log, TSKERR_AUTH_UNAVAILABLE);
    }
    if (!sasl::user_text_usable(route.user)) {
        route_note(route, "the user name holds a control byte: no login");
        return quit_after(sock, route.log, TSKERR_AUTH_UNAVAILABLE);
    }
    cfg::Secret secret;
    Result r = sasl::login_secret(mechanism, login, route.password, sock.recv_timeout_ms(),
                                  route.log, secret);
    if (r != kOk) return quit_after(sock, route.log, r);

    if (sasl::token_mechanism(mechanism)) {
        r = oauth_login(sock, route, mechanism,
                        sasl::initial_response(mechanism, route.user, secret.str(), server,
                                               route.port));
    } else if (mechanism == sasl::kPlain) {
        r = send_login_line(sock, "AUTH PLAIN ", sasl::plain_response(route.user, secret.str()),
                            "235", trace);
    } else {
        // LOGIN with the user name as its initial response: two turns. A
        // server that still asks for the name ("Username:") gets it; one that
        // takes the initial response for a syntax error (501) gets the
        // exchange without it.
        SMTPReply reply;
        r = send_login_line(sock, "AUTH LOGIN ", sasl::login_response(route.user), "334",
                            SMTPTrace{route.log, &reply});
        const bool syntax_error = reply.size >= 3 && std::memcmp(reply.text, "501", 3) == 0;
        if (r == TSKERR_AUTH_REFUSED && syntax_error)
            r = SMTPCommand(sock, "AUTH LOGIN", "334", TSKERR_AUTH_REFUSED, trace);
        if (r == kOk && (syntax_error || reply_after(reply, "334") == "VXNlcm5hbWU6"))
            r = send_login_line(sock, "", sasl::login_response(route.user), "334", secret_trace);
        if (r == kOk)
            r = send_login_line(sock, "", sasl::login_response(secret.str()), "235", secret_trace);
    }
    return r == TSKERR_AUTH_REFUSED ? quit_after(sock, route.log, r) : r;
}

// The standard introduction: EHLO (HELO when the server refuses EHLO and
// neither TLS nor a login is asked for), STARTTLS and EHLO again when asked,
// then the login when a user is set. TLS asked for is never given up. caps
// gets what the server offers last (nothing after HELO).
Result introduce(plat::Socket &sock, const SmtpRoute &route, const std::string &server,
                 const std::string &full_name, SmtpCapabilities &caps) {
    const std::string ehlo = "EHLO " + full_name;
    SMTPReply reply;
    const SMTPTrace trace{route.log, &reply};
    Result r = SMTPCommand(sock, ehlo.c_str(), "250", SMTPERR_HELO, trace);
    if (r == SMTPERR_HELO && route.tls == cfg::TlsMode::None && route.user.empty()) {
        if (route.smtputf8) return smtputf8_unavailable(sock, route);
        const std::string helo = "HELO " + full_name;
        return SMTPCommand(sock, helo.c_str(), "250", SMTPERR_HELO, SMTPTrace{route.log});
    }
    if (r != kOk) return r;
    caps = EHLOCapabilities(std::string_view(reply.text, reply.size));

    bool secure = route.tls == cfg::TlsMode::Implicit;
    if (route.tls == cfg::TlsMode::StartTls) {
        if (!caps.starttls) {
            route_note(route, "STARTTLS is required but not offered");
            return quit_after(sock, route.log, TSKERR_TLS_UNAVAILABLE);
        }
        r = SMTPCommand(sock, "STARTTLS", "220", TSKERR_TLS_UNAVAILABLE, SMTPTrace{route.log});
        if (r == TSKERR_TLS_UNAVAILABLE) return quit_after(sock, route.log, r);
        if (r != kOk) return r;
        if ((r = start_tls(sock, route, server)) != kOk) return r;
        if ((r = SMTPCommand(sock, ehlo.c_str(), "250", SMTPERR_HELO, trace)) != kOk) return r;
        caps = EHLOCapabilities(std::string_view(reply.text, reply.size));
        secure = true;
    }

    if (route.smtputf8 && !caps.smtputf8) return smtputf8_unavailable(sock, route);
    if (route.user.empty()) return kOk;
    if (!secure && !route.allow_plain_auth) {
        route_note(route, "no login over a connection without TLS (allow_plain_auth is off)");
        return quit_after(sock, route.log, TSKERR_AUTH_UNAVAILABLE);
    }
    return log_in(sock, route, server, caps.mechanisms);
}

Result header_line(MessageWriter &out, std::string_view name, const char *value) {
    if (Result r = out.put(name); r != kOk) return r;
    if (Result r = out.put_header_value(text_of(value)); r != kOk) return r;
    return out.put("\r\n");
}

// The header block. Every line goes out whole, whatever the length of its
// value. For a standard section (full_name given) the Date: and Message-ID:
// lines are added and the address lists are written entry by entry; in the
// MIME form the texts outside ASCII become encoded words and the MIME lines
// follow, written by the body. Otherwise the empty line ends the block here.
Result write_header(MessageWriter &out, const SmtpRoute &route, const char *sender,
                    const char *to, const char *cc, const char *subject, const char *errors_to,
                    const char *reply_to, const std::string *full_name) {
    Result r = kOk;
    const bool lists = full_name != nullptr;
    const bool mime = lists && route.mime;
    if (mime) {
        if ((r = WriteAddressHeader(out, "From", text_of(sender), true)) != kOk) return r;
    } else if ((r = header_line(out, "From: ", sender)) != kOk) {
        return r;
    }
    if (lists) {
        if ((r = WriteAddressHeader(out, "To", text_of(to), mime)) != kOk) return r;
    } else if ((r = header_line(out, "To: ", to)) != kOk) {
        return r;
    }
    if (mime) {
        if ((r = out.put(mime::TextHeader("Subject", text_of(subject)))) != kOk) return r;
        if ((r = WriteAddressHeader(out, "Errors-to", text_of(errors_to), true)) != kOk) return r;
    } else {
        if ((r = header_line(out, "Subject: ", subject)) != kOk) return r;
        if ((r = header_line(out, "Errors-to: ", errors_to)) != kOk) return r;
    }
    if (lists) {
        if ((r = WriteAddressHeader(out, "Reply-to", text_of(reply_to), mime)) != kOk) return r;
        if ((r = WriteAddressHeader(out, "Cc", text_of(cc), mime)) != kOk) return r;
    } else {
        if ((r = header_line(out, "Reply-to: ", reply_to)) != kOk) return r;
        if (has_text(cc) && (r = header_line(out, "Cc: ", cc)) != kOk) return r;
    }
    if (full_name != nullptr) {
        if ((r = header_line(out, "Date: ", HeaderDateNow().c_str())) != kOk) return r;
        if ((r = header_line(out, "Message-ID: ", HeaderMessageIdNow(*full_name).c_str())) != kOk)
            return r;
    }

    char host[kHostAreaSize] = {};
    char official[kHostAreaSize] = {};
    char dotted[16] = {};
    if (route.identity_headers && plat::local_host_name(host, sizeof host) == kOk &&
        plat::lookup_official(host, official, sizeof official, dotted) == kOk) {
        if ((r = out.put("X-Sender-Host: ")) != kOk) return r;
        if ((r = out.put_header_value(official)) != kOk) return r;
        if ((r = out.put(" (")) != kOk) return r;
        if ((r = out.put_header_value(dotted)) != kOk) return r;
        if ((r = out.put(")\r\n")) != kOk) return r;
    }
    char logon[kHostAreaSize] = {};
    if (route.identity_headers && plat::logon_name(logon, kLogonCap) == kOk &&
        (r = header_line(out, "X-Sender-Logon: ", logon)) != kOk)
        return r;

    if (mime) {
        if ((r = WriteAddressHeader(out, "X-Original-Sender", text_of(sender), true)) != kOk)
            return r;
    } else if ((r = header_line(out, "X-Original-Sender: ", sender)) != kOk) {
        return r;
    }
    if ((r = header_line(out, "X-Mailer: ", MailerName)) != kOk) return r;
    if ((r = header_line(out, "X-Mailer-Version: ", MailerVersion)) != kOk) return r;
    return mime ? kOk : out.put("\r\n");
}

// A body segment and the CR LF after it; an empty segment is left out.
Result write_segment(MessageWriter &out, const char *text) {
    if (!has_text(text)) return kOk;
    if (Result r = out.put(text); r != kOk) return r;
    return out.put("\r\n");
}

// The file's bytes, unaltered but for the transparency rule. On a file
// failure the data written so far still reaches the relay first; a send
// failure there decides the result, as it would have come first. Each read
// goes into the writer's batch, where its dots are stuffed in place.
Result write_open_file(MessageWriter &out, plat::File &file) {
    for (;;) {
        char *area = nullptr;
        std::size_t size = 0;
        if (Result r = out.room(area, size); r != kOk) return r;
        std::size_t got = 0;
        if (Result r = plat::read(file, area, size, got); r != kOk) {
            Result sent = out.flush();
            return sent != kOk ? sent : r;
        }
        if (got == 0) return kOk;  // the end of the file; the owner closes it
        out.commit(got);
    }
}

Result write_file(MessageWriter &out, const char *path) {
    plat::File file;
    if (Result r = plat::open_read(path, file); r != kOk) {
        Result sent = out.flush();
        return sent != kOk ? sent : r;
    }
    return write_open_file(out, file);
}

// The end line, its 250 and QUIT.
// With BDAT chunks the last chunk's reply stands for the end line's.
Result end_data(plat::Socket &sock, MessageWriter &out, cfg::Transcript *log,
                PipelinedTransaction *chunks) {
    Result r = kOk;
    if ((r = out.finish()) != kOk) return r;
    if (log != nullptr) log->message_data(out.data_bytes());
    const SMTPTrace trace{log};
    r = chunks != nullptr ? chunks->finish()
                          : SMTPCommand(sock, nullptr, "250", SMTPERR_TRANSFER, trace);
    if (r != kOk) return r;
    // The relay has taken the message: whatever becomes of QUIT, reporting a
    // failure now would make the host send it a second time.
    (void)SMTPCommand(sock, "QUIT", nullptr, 0, trace);
    return kOk;
}

// The attachment: a file named by path, an open file, or none.
struct Attachment {
    const char *path = nullptr;
    plat::File *open = nullptr;
};

Result deliver(const SmtpRoute &route, const char *host, const char *sender, const char *to,
               const char *cc, const char *bcc, const char *subject, const char *message,
               const char *errors_to, const char *reply_to, const char *trailer,
               Attachment attachment, std::uint32_t timeout_seconds);

}  // namespace

Result SMTPDeliver(const char *host, const char *sender, const char *to, const char *cc,
                   const char *bcc, const char *subject, const char *message,
                   const char *errors_to, const char *reply_to, const char *trailer,
                   const char *file_path, std::uint32_t timeout_seconds) {
    return SMTPDeliver(SmtpRoute{}, host, sender, to, cc, bcc, subject, message, errors_to,
                       reply_to, trailer, file_path, timeout_seconds);
}

Result SMTPDeliver(const char *host, const char *sender, const char *to, const char *cc,
                   const char *bcc, const char *subject, const char *message,
                   const char *errors_to, const char *reply_to, const char *trailer,
                   plat::File &file, std::uint32_t timeout_seconds) {
    return SMTPDeliver(SmtpRoute{}, host, sender, to, cc, bcc, subject, message, errors_to,
                       reply_to, trailer, file, timeout_seconds);
}

Result SMTPDeliver(const SmtpRoute &route, const char *host, const char *sender, const char *to,
                   const char *cc, const char *bcc, const char *subject, const char *message,
                   const char *errors_to, const char *reply_to, const char *trailer,
                   const char *file_path, std::uint32_t timeout_seconds) {
    Attachment attachment;
    if (has_text(file_path)) attachment.path = file_path;
    return deliver(route, host, sender, to, cc, bcc, subject, message, errors_to, reply_to,
                   trailer, attachment, timeout_seconds);
}

Result SMTPDeliver(const SmtpRoute &route, const char *host, const char *sender, const char *to,
                   const char *cc, const char *bcc, const char *subject, const char *message,
                   const char *errors_to, const char *reply_to, const char *trailer,
                   plat::File &file, std::uint32_t timeout_seconds) {
    Attachment attachment;
    attachment.open = &file;
    return deliver(route, host, sender, to, cc, bcc, subject, message, errors_to, reply_to,
                   trailer, attachment, timeout_seconds);
}

namespace {

Result deliver(const SmtpRoute &route, const char *host, const char *sender, const char *to,
               const char *cc, const char *bcc, const char *subject, const char *message,
               const char *errors_to, const char *reply_to, const char *trailer,
               Attachment attachment, std::uint32_t timeout_seconds) {
    // Nothing here is read before it is written: no need to zero it.
    plat::Buffer work;
    if (Result r = plat::alloc_uninit(kChunkArea + kBatchSize, work); r != kOk) return r;
    char *chunk = work.data();
    char *batch = work.data() + kChunkArea;

    const std::string target(route.server.empty() ? text_of(host) : route.server);
    plat::Socket sock;
    if (route.timeout_seconds != 0) timeout_seconds = route.timeout_seconds;
    if (Result r = plat::connect_host(target.c_str(), route.port,
                                      SMTPReceiveTimeoutMs(timeout_seconds), sock,
                                      route.connect_timeout_ms);
        r != kOk)
        return r;
    if (route.tls == cfg::TlsMode::Implicit) {
        if (Result r = start_tls(sock, route, target); r != kOk) return r;
    }

    Result r = kOk;
    const SMTPTrace trace{route.log};
    if ((r = SMTPCommand(sock, nullptr, "220", SMTPERR_CONNECT, trace)) != kOk) return r;

    std::string full_name;
    SmtpCapabilities caps;
    if (route.standard) {
        full_name = MachineFullName();
        if ((r = introduce(sock, route, target, full_name, caps)) != kOk) return r;
    } else {
        std::memcpy(chunk, "HELO ", 5);
        if (plat::local_host_name(chunk + 5, kHeloNameCap) != kOk)
            std::strcpy(chunk + 5, "VELLUMAR");
        if ((r = SMTPCommand(sock, chunk, "250", SMTPERR_HELO, trace)) != kOk) return r;
    }

    // A server that offers PIPELINING gets the envelope in one send; with
    // CHUNKING too the message goes in BDAT chunks (a message without
    // recipients keeps DATA, which the server refuses as before).
    const Envelope envelope{sender, to, cc, bcc, route.smtputf8};
    const bool pipelined = route.standard && caps.pipelining;
    const bool chunked = pipelined && caps.chunking && RecipientCount(envelope) > 0;
    PipelinedTransaction transaction(sock, route.log, kChunkArea);
    MessageWriter out(sock, batch, kBatchSize);
    if (chunked) {
        if ((r = transaction.open_chunks(envelope)) != kOk) return r;
        out.use_chunks(transaction);
    } else if (pipelined) {
        if ((r = transaction.open_data(envelope)) != kOk) return r;
    } else {
        if ((r = send_sender(sock, sender, route.standard, route.log, text_of(host),
                             route.smtputf8)) != kOk)
            return r;
        if ((r = SMTPRecipients(sock, to, route.standard, route.log)) != kOk) return r;
        if ((r = SMTPRecipients(sock, cc, route.standard, route.log)) != kOk) return r;
        if ((r = SMTPRecipients(sock, bcc, route.standard, route.log)) != kOk) return r;
        if ((r = SMTPCommand(sock, "DATA", "354", SMTPERR_DATA, trace)) != kOk) return r;
    }

    if ((r = write_header(out, route, sender, to, cc, subject, errors_to, reply_to,
                          route.standard ? &full_name : nullptr)) != kOk)
        return r;
    if (route.standard && route.mime) {
        // The MIME form: the message and the file as parts; the file named by
        // path is encoded as it is read, and no trailer text is written.
        if ((r = WriteMimeBody(out, route, text_of(message), attachment.path, attachment.open)) !=
            kOk)
            return r;
        return end_data(sock, out, route.log, chunked ? &transaction : nullptr);
    }
    if ((r = write_segment(out, message)) != kOk) return r;
    if ((r = write_segment(out, trailer)) != kOk) return r;
    if (attachment.path != nullptr && (r = write_file(out, attachment.path)) != kOk)
        return r;
    if (attachment.open != nullptr && (r = write_open_file(out, *attachment.open)) != kOk)
        return r;
    return end_data(sock, out, route.log, chunked ? &transaction : nullptr);
}

}  // namespace

}  // namespace tsk
