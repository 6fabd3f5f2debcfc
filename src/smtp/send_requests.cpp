// The four exported send requests. SendSMTPEx checks its arguments, fills
// the defaults, prepares the attachment (content scan, display name, an
// encoded copy in a temporary file for binary content; in the MIME form the
// dialogue encodes the file itself), builds the trailer text and the
// subject, and hands everything to the delivery dialogue. The
// other three call it with fixed values. Nothing is connected, sent or left
// behind when a request stops early.

#include "smtp/send_requests.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "encode/encoder.h"
#include "frame/export_guard.h"
#include "platform/platform.h"
#include "settings/session_log.h"
#include "settings/settings.h"
#include "smtp/deliver.h"
#include "smtp/request_texts.h"
#include "smtp/route.h"

namespace tsk {

namespace {

constexpr std::size_t kWorkSize = 1024;
constexpr std::size_t kTempNameSize = 261;
constexpr std::size_t kTrailerSize = 4096;
constexpr std::size_t kScanBytes = 128;
constexpr std::size_t kShortNamePart = 8;
constexpr std::uint32_t kReceiveTimeoutSeconds = 30;
constexpr const char *kTempPrefix = "TSK";

constexpr std::string_view kSeparator =
    "\r\n------------------------------------------------------------------------------\r\n";
constexpr std::string_view kBinaryNotice =
    "This message contains a binary attachment.  If your email client\r\n"
    "does not decode it for you automatically, save this message as a\r\n"
    "text file, then use a decoder program to recover the attachment.\r\n\r\n";

bool is_empty(const char *s) { return s == nullptr || s[0] == '\0'; }

// The part of the path after its last backslash, else after its last slash,
// else after its last colon, else the whole path.
const char *base_name(const char *path) {
    for (char sep : {'\\', '/', ':'}) {
        if (const char *at = std::strrchr(path, sep)) return at + 1;
    }
    return path;
}

// Appends s to the text at out (cap bytes), as far as it fits.
void append(char *out, std::size_t cap, std::string_view s) {
    std::size_t len = std::strlen(out);
    std::size_t n = s.size() < cap - 1 - len ? s.size() : cap - 1 - len;
    std::memcpy(out + len, s.data(), n);
    out[len + n] = '\0';
}

// Reads up to n bytes from the start of the file; got is how many came.
Result read_start(plat::File &file, unsigned char *out, std::size_t n, std::size_t &got) {
    got = 0;
    while (got < n) {
        std::size_t piece = 0;
        if (Result rc = plat::read(file, out + got, n - got, piece); rc != kOk) return rc;
        if (piece == 0) break;
        got += piece;
    }
    return kOk;
}

Result send_request(const char *host, const char *sender, const char *to, const char *cc,
                    const char *bcc, const char *subject, const char *errors_to,
                    const char *reply_to, const char *message, const char *file_path,
                    std::int32_t short_name, std::uint32_t encoding) {
    // Caller memory first: a text that cannot be read stops the request
    // before anything else is looked at.
    const char *const texts[] = {host, sender, to,       cc,      bcc,
                                 subject, errors_to, reply_to, message, file_path};
    if (!plat::readable_texts(texts, std::size(texts))) return kNoAccess;

    plat::Buffer work, temp_name, trailer, display;
    if (Result rc = plat::alloc_zeroed(kWorkSize, work); rc != kOk) return rc;
    if (Result rc = plat::alloc_zeroed(kTempNameSize, temp_name); rc != kOk) return rc;
    if (Result rc = plat::alloc_zeroed(kTrailerSize, trailer); rc != kOk) return rc;
    if (Result rc = plat::alloc_zeroed(kDisplayNameSize, display); rc != kOk) return rc;
    // The encoded copy: it goes with its handle, on every path and however
    // the process ends.
    plat::File copy;

    append(trailer.data(), kTrailerSize, kSeparator);

    if (encoding > ENCODE_BASE64 || is_empty(host) || is_empty(to) || is_empty(sender))
        return kInvalidParameter;
    if (is_empty(errors_to)) errors_to = sender;
    if (is_empty(reply_to)) reply_to = sender;
    if (is_empty(message)) message = nullptr;

    // The host's settings decide the route before anything is prepared; a
    // settings file in error ends the request here.
    cfg::HostSettings settings;
    if (Result rc = cfg::load_host_settings(cfg::Protocol::Smtp, host, settings); rc != kOk)
        return rc;
    SmtpRoute route;
    if (Result rc = SMTPRouteFor(settings, route); rc != kOk) return rc;
    // A standard section sends the texts in UTF-8, read in the section's charset.
    RequestTexts converted;
    if (route.standard) {
        const char *const in[kRequestTextCount] = {sender,    to,       cc,      bcc, subject,
                                                   errors_to, reply_to, message};
        if (Result rc = PrepareRequestTexts(settings, in, converted); rc != kOk) return rc;
        sender = converted.get(kSenderText), to = converted.get(kToText);
        cc = converted.get(kCcText), bcc = converted.get(kBccText);
        subject = converted.get(kSubjectText), errors_to = converted.get(kErrorsToText);
        reply_to = converted.get(kReplyToText), message = converted.get(kMessageText);
        route.smtputf8 = converted.smtputf8;
    }

    const char *file_to_send = nullptr;
    // The attachment is opened once: what the scan saw is what is sent, even
    // when the file at the path is replaced meanwhile.
    plat::File file;
    if (is_empty(file_path)) {
        if (message == nullptr) return kInvalidParameter;
    } else {
        // Opened in every mode, so a file that cannot be read fails the
        // request before any connection.
        if (Result rc = plat::open_read(file_path, file); rc != kOk) return rc;
        if (encoding == ENCODE_AUTO) {
            auto *start = reinterpret_cast<unsigned char *>(work.data());
            std::size_t got = 0;
            if (Result rc = read_start(file, start, kScanBytes, got); rc != kOk) return rc;
            // An empty file is nothing to send; say so rather than succeed.
            if (got == 0) return kHandleEof;
            encoding = ScanContent(start, got);
            if (Result rc = plat::rewind(file); rc != kOk) return rc;
        }

        MakeDisplayName(file_path, short_name != 0, display.data());
        if (route.standard) ConvertDisplayName(converted, display.data(), kDisplayNameSize);

        if (route.mime) {
            // The file becomes a part of its own, encoded as it is read, with
            // no trailer. The long form keeps the whole name.
            route.file_name = short_name != 0 ? std::string_view(display.data())
                                              : std::string_view(base_name(file_path));
            route.file_binary = encoding != ENCODE_TEXT;
        }
        // Binary files of the body-text form go out from an encoded copy, and
        // a text file of a standard section from a copy in UTF-8; a binary
        // MIME part needs no copy.
        const bool text_copy = route.standard && encoding == ENCODE_TEXT;
        const bool encoded_copy =
            !route.mime && (encoding == ENCODE_UU || encoding == ENCODE_BASE64);
        if (text_copy || encoded_copy) {
            std::memset(work.data(), 0, kWorkSize);
            plat::temp_folder(work.data(), kWorkSize);
            const char *folder =
                work.data()[0] != '\0' ? work.data() : plat::fallback_temp_folder();
            if (Result rc = plat::temp_file_open(folder, kTempPrefix, temp_name.data(),
                                                 kTempNameSize, copy);
                rc != kOk)
                return rc;
            // Written through the handle that made it and read back from it.
            // A copy that cannot be made is 82, unless the cause is the
            // process's own state: out of memory, descriptors or file size.
            Result rc = encoding == ENCODE_TEXT
                            ? ConvertTextFile(converted, file, copy)
                            : EncodeOpenFile(file, copy, display.data(),
                                             encoding == ENCODE_BASE64 ? 1 : 0);
            if (rc != kOk)
                return rc == kNotEnoughMemory || rc == kTooManyOpenFiles || rc == kFileTooLarge
                           ? rc
                           : kCannotMake;
            (void)plat::close(file);
            if (Result rc = plat::rewind(copy); rc != kOk) return rc;
            file_to_send = temp_name.data();
        } else {
            file_to_send = file_path;
        }

        if (!route.mime) {
            append(trailer.data(), kTrailerSize, "Attached file: ");
            append(trailer.data(), kTrailerSize, display.data());
            append(trailer.data(), kTrailerSize, "\r\n\r\n");
            if (encoding != ENCODE_TEXT) append(trailer.data(), kTrailerSize, kBinaryNotice);
        }
    }

    if (is_empty(subject)) {
        if (file_to_send != nullptr)
            std::snprintf(work.data(), kWorkSize, "FILE: %.*s",
                          static_cast<int>(route.mime ? route.file_name.size()
                                                      : std::strlen(display.data())),
                          route.mime ? route.file_name.data() : display.data());
        else
            std::snprintf(work.data(), kWorkSize, "(no subject)");
        subject = work.data();
    }

    cfg::Transcript log;
    route.log = cfg::open_session_log(settings, cfg::Protocol::Smtp, host, log);
    LogConversion(converted, route.log);
    plat::File *open = copy.is_open() ? &copy : file.is_open() ? &file : nullptr;
    Result result =
        open != nullptr
            ? SMTPDeliver(route, host, sender, to, cc, bcc, subject, message, errors_to, reply_to,
                          trailer.data(), *open, kReceiveTimeoutSeconds)
            : SMTPDeliver(route, host, sender, to, cc, bcc, subject, message, errors_to, reply_to,
                          trailer.data(), file_to_send, kReceiveTimeoutSeconds);
    cfg::log_result(route.log, result);
    return result;
}

}  // namespace

std::uint32_t ScanContent(const unsigned char *bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = bytes[i];
        bool text = c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E);
        // Everything else, 0xFF included, is binary: a JPEG or UTF-16 file
        // starts with 0xFF and must not be sent raw.
        if (!text) return ENCODE_UU;
    }
    return ENCODE_TEXT;
}

void MakeDisplayName(const char *path, bool short_form, char *out) {
    const char *base = base_name(path);
    if (!short_form) {
        std::size_t n = std::strlen(base);
        if (n > kDisplayNameSize - 1) n = kDisplayNameSize - 1;
        std::memcpy(out, base, n);
        out[n] = '\0';
        return;
    }
    // Name part: up to the first full stop, visible ASCII only (blanks,
    // control and 8-bit characters are skipped), at most 8 characters.
    std::size_t len = 0;
    for (const char *p = base; *p != '\0' && *p != '.'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x21 && c <= 0x7F) out[len++] = *p;
        if (len == kShortNamePart) break;
    }
    out[len] = '\0';
    if (len == 0) append(out, kDisplayNameSize, "UNNAMED");
    // The extension from the last full stop, as long as the buffer allows.
    const char *dot = std::strrchr(base, '.');
    append(out, kDisplayNameSize, dot != nullptr ? dot : ".TXT");
    for (char *p = out; *p != '\0'; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
}

}  // namespace tsk

extern "C" {

TESSIK_API uint32_t TESSIK_CALL SendSMTPEx(const char *host, const char *sender, const char *to,
                                           const char *cc, const char *bcc, const char *subject,
                                           const char *errors_to, const char *reply_to,
                                           const char *message, const char *file_path,
                                           int32_t short_name, uint32_t encoding) {
    return tsk::guarded_export([&] {
        return tsk::send_request(host, sender, to, cc, bcc, subject, errors_to, reply_to, message,
                                 file_path, short_name, encoding);
    });
}

TESSIK_API uint32_t TESSIK_CALL SendSMTP(const char *host, const char *sender, const char *to,
                                         const char *subject, const char *message,
                                         const char *file_path) {
    return SendSMTPEx(host, sender, to, nullptr, nullptr, subject, nullptr, nullptr, message,
                      file_path, 1, ENCODE_AUTO);
}

TESSIK_API uint32_t TESSIK_CALL SendSMTPMessage(const char *host, const char *sender,
                                                const char *to, const char *subject,
                                                const char *message) {
    return SendSMTPEx(host, sender, to, nullptr, nullptr, subject, nullptr, nullptr, message,
                      nullptr, 0, ENCODE_AUTO);
}

TESSIK_API uint32_t TESSIK_CALL SendSMTPFile(const char *host, const char *sender, const char *to,
                                             const char *file_path) {
    return SendSMTPEx(host, sender, to, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      file_path, 1, ENCODE_AUTO);
}

}  // extern "C"
