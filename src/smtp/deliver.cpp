#include "smtp/deliver.h"

#include <cstring>
#include <string_view>

#include "frame/identity.h"
#include "platform/platform.h"
#include "smtp/address.h"
#include "smtp/command.h"

namespace tsk {

namespace {

constexpr std::uint16_t kSmtpPort = 25;
constexpr std::size_t kChunkArea = 16384;      // the HELO line
constexpr std::size_t kBatchSize = 512 * 1024;  // message data: file reads go straight in, sends of 256 KiB and more
constexpr std::size_t kHeloNameCap = 128;
constexpr std::size_t kHostAreaSize = 256;
constexpr std::size_t kLogonCap = 255;

constexpr char kMailFromPrefix[] = "MAIL FROM: ";
constexpr std::size_t kMailFromPrefixLen = sizeof kMailFromPrefix - 1;

bool has_text(const char *s) { return s != nullptr && s[0] != '\0'; }
std::string_view text_of(const char *s) { return s != nullptr ? std::string_view(s) : std::string_view(); }

// "MAIL FROM: " and the bare address of the whole sender.
Result send_sender(plat::Socket &sock, const char *sender) {
    std::string_view from = text_of(sender);
    plat::Buffer line;
    if (Result r = plat::alloc_zeroed(kMailFromPrefixLen + from.size() + 1, line); r != kOk)
        return r;
    std::memcpy(line.data(), kMailFromPrefix, kMailFromPrefixLen);
    std::memcpy(line.data() + kMailFromPrefixLen, from.data(), from.size());
    NormalizeAddress(line.data() + kMailFromPrefixLen);
    return SMTPCommand(sock, line.data(), "250", SMTPERR_SENDER);
}

Result header_line(MessageWriter &out, std::string_view name, const char *value) {
    if (Result r = out.put(name); r != kOk) return r;
    if (Result r = out.put_header_value(text_of(value)); r != kOk) return r;
    return out.put("\r\n");
}

// The header block and the empty line that ends it. Every line goes out
// whole, whatever the length of its value.
Result write_header(MessageWriter &out, const char *sender, const char *to, const char *cc,
                    const char *subject, const char *errors_to, const char *reply_to) {
    Result r = kOk;
    if ((r = header_line(out, "From: ", sender)) != kOk) return r;
    if ((r = header_line(out, "To: ", to)) != kOk) return r;
    if ((r = header_line(out, "Subject: ", subject)) != kOk) return r;
    if ((r = header_line(out, "Errors-to: ", errors_to)) != kOk) return r;
    if ((r = header_line(out, "Reply-to: ", reply_to)) != kOk) return r;
    if (has_text(cc) && (r = header_line(out, "Cc: ", cc)) != kOk) return r;

    char host[kHostAreaSize] = {};
    char official[kHostAreaSize] = {};
    char dotted[16] = {};
    if (plat::local_host_name(host, sizeof host) == kOk &&
        plat::lookup_official(host, official, sizeof official, dotted) == kOk) {
        if ((r = out.put("X-Sender-Host: ")) != kOk) return r;
        if ((r = out.put_header_value(official)) != kOk) return r;
        if ((r = out.put(" (")) != kOk) return r;
        if ((r = out.put_header_value(dotted)) != kOk) return r;
        if ((r = out.put(")\r\n")) != kOk) return r;
    }
    char logon[kHostAreaSize] = {};
    if (plat::logon_name(logon, kLogonCap) == kOk &&
        (r = header_line(out, "X-Sender-Logon: ", logon)) != kOk)
        return r;

    if ((r = header_line(out, "X-Original-Sender: ", sender)) != kOk) return r;
    if ((r = header_line(out, "X-Mailer: ", MailerName)) != kOk) return r;
    if ((r = header_line(out, "X-Mailer-Version: ", MailerVersion)) != kOk) return r;
    return out.put("\r\n");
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

// The attachment: a file named by path, an open file, or none.
struct Attachment {
    const char *path = nullptr;
    plat::File *open = nullptr;
};

Result deliver(const char *host, const char *sender, const char *to, const char *cc,
               const char *bcc, const char *subject, const char *message,
               const char *errors_to, const char *reply_to, const char *trailer,
               Attachment attachment, std::uint32_t timeout_seconds);

}  // namespace

Result SMTPDeliver(const char *host, const char *sender, const char *to, const char *cc,
                   const char *bcc, const char *subject, const char *message,
                   const char *errors_to, const char *reply_to, const char *trailer,
                   const char *file_path, std::uint32_t timeout_seconds) {
    Attachment attachment;
    if (has_text(file_path)) attachment.path = file_path;
    return deliver(host, sender, to, cc, bcc, subject, message, errors_to, reply_to, trailer,
                   attachment, timeout_seconds);
}

Result SMTPDeliver(const char *host, const char *sender, const char *to, const char *cc,
                   const char *bcc, const char *subject, const char *message,
                   const char *errors_to, const char *reply_to, const char *trailer,
                   plat::File &file, std::uint32_t timeout_seconds) {
    Attachment attachment;
    attachment.open = &file;
    return deliver(host, sender, to, cc, bcc, subject, message, errors_to, reply_to, trailer,
                   attachment, timeout_seconds);
}

namespace {

Result deliver(const char *host, const char *sender, const char *to, const char *cc,
               const char *bcc, const char *subject, const char *message,
               const char *errors_to, const char *reply_to, const char *trailer,
               Attachment attachment, std::uint32_t timeout_seconds) {
    // Nothing here is read before it is written: no need to zero it.
    plat::Buffer work;
    if (Result r = plat::alloc_uninit(kChunkArea + kBatchSize, work); r != kOk) return r;
    char *chunk = work.data();
    char *batch = work.data() + kChunkArea;

    plat::Socket sock;
    if (Result r = plat::connect_host(host != nullptr ? host : "", kSmtpPort,
                                      SMTPReceiveTimeoutMs(timeout_seconds), sock);
        r != kOk)
        return r;

    Result r = kOk;
    if ((r = SMTPCommand(sock, nullptr, "220", SMTPERR_CONNECT)) != kOk) return r;

    std::memcpy(chunk, "HELO ", 5);
    if (plat::local_host_name(chunk + 5, kHeloNameCap) != kOk) std::strcpy(chunk + 5, "VELLUMAR");
    if ((r = SMTPCommand(sock, chunk, "250", SMTPERR_HELO)) != kOk) return r;

    if ((r = send_sender(sock, sender)) != kOk) return r;
    if ((r = SMTPRecipients(sock, to)) != kOk) return r;
    if ((r = SMTPRecipients(sock, cc)) != kOk) return r;
    if ((r = SMTPRecipients(sock, bcc)) != kOk) return r;
    if ((r = SMTPCommand(sock, "DATA", "354", SMTPERR_DATA)) != kOk) return r;

    MessageWriter out(sock, batch, kBatchSize);
    if ((r = write_header(out, sender, to, cc, subject, errors_to, reply_to)) != kOk) return r;
    if ((r = write_segment(out, message)) != kOk) return r;
    if ((r = write_segment(out, trailer)) != kOk) return r;
    if (attachment.path != nullptr && (r = write_file(out, attachment.path)) != kOk)
        return r;
    if (attachment.open != nullptr && (r = write_open_file(out, *attachment.open)) != kOk)
        return r;
    if ((r = out.finish()) != kOk) return r;
    if ((r = SMTPCommand(sock, nullptr, "250", SMTPERR_TRANSFER)) != kOk) return r;
    // The relay has taken the message: whatever becomes of QUIT, reporting a
    // failure now would make the host send it a second time.
    (void)SMTPCommand(sock, "QUIT", nullptr, 0);
    return kOk;
}

}  // namespace

}  // namespace tsk
