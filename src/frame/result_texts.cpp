// English texts of result codes and the TessikFormatMessage export.

#include <cstdio>
#include <cstring>

#include "frame/detail.h"
#include "frame/result_codes.h"
#include "platform/platform.h"
#include "tessik32.h"

namespace tsk {

namespace {

// One row of the text table; the text is a string literal, so pointers to it stay valid while the
// library is loaded.
struct CodeText {
    Result code;
    const char *text;
};

// Searched from the top, so a code listed twice would show only its first text. A socket code
// without a row, such as 10054, gets the generic socket text in compose_result_text instead.
constexpr CodeText kTexts[] = {
    {0, "Mail operation completed successfully."},
    {kWsaWouldBlock, "Winsock: Blocking error."},
    {kWsaInProgress, "Winsock: Blocking error."},
    {kWsaNetUnreachable, "Winsock: Destination network unreachable."},
    {kWsaTimedOut, "Winsock: Transaction timed out."},
    {kWsaConnRefused, "Winsock: Destination host refused connection."},
    {kWsaHostUnreachable, "Winsock: Destination host unreachable."},
    {kWsaSysNotReady, "Winsock: Socket subsystem not ready."},
    {kWsaVerNotSupported, "Winsock: Socket version not supported."},
    {kWsaHostNotFound, "Winsock: Host not found."},
    {SMTPERR_RECIPIENTS, "The SMTP host rejected one or more recipients."},
    {SMTPERR_CONNECT, "The SMTP host did not respond to connection attempt."},
    {SMTPERR_HELO, "The SMTP host rejected the HELO command."},
    {SMTPERR_SENDER, "The SMTP host rejected the sender email address."},
    {SMTPERR_DATA, "The SMTP host rejected the DATA command."},
    {SMTPERR_TRANSFER, "The SMTP host disconnected unexpectedly during mail transfer."},
    {SMTPERR_QUIT, "The SMTP host rejected the QUIT command."},
    {POP3ERR_CONNECT, "The POP3 host did not respond to connection attempt."},
    {POP3ERR_USER, "The POP3 server rejected the username."},
    {POP3ERR_PASS, "The POP3 server rejected the password."},
    {POP3ERR_NOMAIL, "No mail waiting on POP3 server."},
    {POP3ERR_DELETE, "The POP3 server rejected the DELETE command."},
    {POP3ERR_LOST, "Lost connection to POP3 server while retrieving mail."},
    {POP3ERR_QUIT, "The POP3 server rejected the QUIT command."},
    {TSKERR_TLS_UNAVAILABLE, "The mail server does not offer the TLS encryption that the settings require."},
    {TSKERR_TLS_HANDSHAKE, "The TLS handshake with the mail server failed."},
    {TSKERR_TLS_CERTIFICATE, "The mail server's certificate is not trusted or not issued for this host."},
    {TSKERR_AUTH_UNAVAILABLE, "The mail server offers no login method that the settings allow."},
    {TSKERR_AUTH_REFUSED, "The mail server refused the login."},
    {TSKERR_CONFIG, "The mail settings file cannot be read or has an error."},
    {TSKERR_CONFIG_PERMISSIONS, "The mail settings file holds a secret but others may read it."},
    {TSKERR_CREDENTIAL_COMMAND, "The command that supplies the password or token failed."},
    {TSKERR_SMTPUTF8_UNAVAILABLE, "The mail server cannot take an address with non-ASCII characters (no SMTPUTF8)."},
    {TSKERR_MESSAGE_TOO_LARGE, "The message on the POP3 server is larger than the settings allow."},
    {TSKERR_TOO_SLOW, "The mail server sends the message more slowly than the settings allow."},
};

// Leaves room for the longest row above plus a recorded detail, which detail::set cuts to 512
// bytes.
constexpr std::size_t kWorkSize = 1024;
// Codes from here up may have a detail appended. A new library code numbered below this one would
// show its table text alone.
constexpr Result kOwnCodeFirst = TSKERR_TLS_UNAVAILABLE;

}  // namespace

// Null is not an error here: it sends compose_result_text on to its next source.
const char *result_text(Result code) {
    for (const CodeText &entry : kTexts)
        if (entry.code == code) return entry.text;
    return nullptr;
}

// The first source that knows the code wins, so the order matters: 10060 has a table row and reads
// "Winsock: Transaction timed out.", although it also lies in the socket range below.
std::size_t compose_result_text(Result code, char *out, std::size_t cap) {
    // "%d" shows the code as a signed 32-bit number: 4294967295 reads -1.
    const auto as_signed = static_cast<int>(static_cast<std::int32_t>(code));
    if (const char *text = result_text(code)) {
        // The detail belongs to the calling thread and comes back empty when the last one recorded
        // was for another code, so a stale reason is not attached to this text.
        std::string_view why = code >= kOwnCodeFirst ? detail::get(code) : std::string_view();
        // The detail is a view without a NUL at its end, which is why the format with a detail
        // passes its length as a precision.
        if (why.empty())
            std::snprintf(out, cap, "%s", text);
        else
            std::snprintf(out, cap, "%s (%.*s)", text, static_cast<int>(why.size()), why.data());
    } else if (code >= kSocketCodeFirst && code <= kSocketCodeLast) {
        // For example, 10054 gives "Winsock: Internal error 10054."
        std::snprintf(out, cap, "Winsock: Internal error %d.", as_signed);
    } else if (std::size_t n = plat::system_message(code, out, cap); n > 0) {
        // Each line break or tab becomes one blank, so the message fits on a single line and its
        // length does not change.
        for (std::size_t i = 0; i < n; ++i)
            if (out[i] == '\r' || out[i] == '\n' || out[i] == '\t') out[i] = ' ';
    } else {
        std::snprintf(out, cap, "Undefined error: %d", as_signed);
    }
    // Measured from the buffer because snprintf returns the length the uncut text would have had,
    // which can exceed cap.
    return std::strlen(out);
}

}  // namespace tsk

// Composes the text in a work buffer of its own and copies it only after the caller's buffer has
// passed its checks. Returns 1 when a text was written, even a shortened one, and 0 otherwise.
extern "C" TESSIK_API int32_t TESSIK_CALL TessikFormatMessage(uint32_t code, char *buffer,
                                                             uint32_t size) {
    using namespace tsk;
    try {
        // A size of 0 must be turned away here, since size - 1 below would wrap to the largest
        // 32-bit value and lift the limit.
        if (size == 0 || buffer == nullptr) {
            plat::set_last_error(kBadArguments);
            return 0;
        }
        plat::Buffer work;
        if (plat::alloc_zeroed(kWorkSize, work) != kOk) return 0;  // last error as the allocator left it
        std::size_t n = compose_result_text(code, work.data(), work.size());
        // With size 10 at most 9 characters are kept, and the NUL goes into buffer[9].
        if (n > size - 1) n = size - 1;
        // Only the bytes that will be written are probed: the declared size
        // may be far larger than the text, and probing it all costs time and
        // memory in proportion.
        if (!plat::writable_block(buffer, n + 1)) {
            plat::set_last_error(kBadArguments);
            return 0;
        }
        std::memcpy(buffer, work.data(), n);
        buffer[n] = '\0';
        return 1;
    } catch (...) {
        // Unlike the argument failures above, this path sets no last error itself.
        return 0;
    }
}
