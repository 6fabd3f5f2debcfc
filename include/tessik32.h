/*
 * tessik32: send one message through an SMTP relay, fetch the first message
 * of a POP3 mailbox, and describe every result code in English.
 *
 * Every text is a NUL-terminated 8-bit string. Every send and retrieve call
 * returns a result code: 0 for success, otherwise a Windows error code, a
 * Windows Sockets code or one of the SMTPERR_, POP3ERR_ and TSKERR_ codes
 * below. On 32-bit Windows the functions use the stdcall convention.
 *
 * Codes every send and fetch call may return:
 *   87      an argument is missing or bad (see each function)
 *   2, 3, 5 and other Windows file codes: a named file cannot be read or made
 *   10004-11004  Windows Sockets codes, also outside Windows: 10060 time-out
 *           (each receive waits at most 30 seconds), 10061 connection refused,
 *           10054 connection reset, 11001 unknown host, 11004 a name without
 *           an address
 *   990001-990011  TLS, login and settings-file failures; only where a
 *           settings file exists (990010 and 990011 also without one).
 *           TessikFormatMessage adds the reason of the calling thread's
 *           last such failure to its text (the settings file and line, the
 *           certificate problem, the server's refusal)
 *
 * Address lists (To, Cc, Bcc) hold any number of addresses separated by ","
 * or ";"; blanks around them and empty entries are skipped. An address may
 * carry a display name: "Name <user@example.org>".
 *
 * The calls keep no state between them, start no threads and may be made
 * from several threads at once. A settings file (TESSIK32_CONFIG, else
 * $XDG_CONFIG_HOME/tessik32/tessik32.conf or ~/.config/tessik32/tessik32.conf,
 * else /etc/tessik32.conf; on Windows tessik32.ini beside the DLL, else
 * %APPDATA%\tessik32\tessik32.ini) is read on each call; hosts it does not
 * name are served exactly as without it.
 */
#ifndef TESSIK32_H
#define TESSIK32_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define TESSIK_CALL __stdcall
#else
#define TESSIK_CALL
#endif

#if defined(TESSIK_BUILDING)
#if defined(_WIN32)
#define TESSIK_API
#else
#define TESSIK_API __attribute__((visibility("default")))
#endif
#else
#define TESSIK_API
#endif

/* Attachment modes of SendSMTPEx. */
#define ENCODE_AUTO 0
#define ENCODE_TEXT 1
#define ENCODE_UU 2
#define ENCODE_BASE64 3

/* Windows codes the library returns on its own. */
#define TESSIK_ERROR_HANDLE_EOF 38u
#define TESSIK_ERROR_CANNOT_MAKE 82u
#define TESSIK_ERROR_INVALID_PARAMETER 87u
#define TESSIK_ERROR_NOACCESS 998u

/* SMTP refusals. */
#define SMTPERR_RECIPIENTS 970001u
#define SMTPERR_CONNECT 970002u
#define SMTPERR_HELO 970003u
#define SMTPERR_SENDER 970004u
#define SMTPERR_DATA 970005u
#define SMTPERR_TRANSFER 970006u
#define SMTPERR_QUIT 970007u

/* POP3 refusals and failures. */
#define POP3ERR_CONNECT 980001u
#define POP3ERR_USER 980002u
#define POP3ERR_PASS 980003u
#define POP3ERR_NOMAIL 980004u
#define POP3ERR_DELETE 980005u
#define POP3ERR_LOST 980006u
#define POP3ERR_QUIT 980007u

/* Failures of the settings-file features: TLS, logins, the settings file. */
#define TSKERR_TLS_UNAVAILABLE 990001u   /* TLS required, the server does not offer it */
#define TSKERR_TLS_HANDSHAKE 990002u     /* the TLS handshake failed */
#define TSKERR_TLS_CERTIFICATE 990003u   /* certificate not trusted or not for this host */
#define TSKERR_AUTH_UNAVAILABLE 990004u  /* no login mechanism both sides support */
#define TSKERR_AUTH_REFUSED 990005u      /* the server refused the login */
#define TSKERR_CONFIG 990006u            /* settings file unreadable or with an error */
#define TSKERR_CONFIG_PERMISSIONS 990007u /* settings file with a secret readable by others */
#define TSKERR_CREDENTIAL_COMMAND 990008u /* the token or password command failed */
#define TSKERR_SMTPUTF8_UNAVAILABLE 990009u /* a non-ASCII address, the server lacks SMTPUTF8 */
#define TSKERR_MESSAGE_TOO_LARGE 990010u  /* the POP3 message exceeds max_size */
#define TSKERR_TOO_SLOW 990011u           /* the POP3 message arrives below the minimum rate */

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the English text of any code into buffer: size bytes, the NUL
 * included; a longer text is cut to size - 1 characters. Codes without a text
 * of their own get the system's text, else "Undefined error".
 * Returns 1 when a text was written (also when cut short, and with size 1 only
 * the NUL), 0 when nothing was written: buffer NULL or size 0 (the thread's
 * last error, errno outside Windows, is then 160), or no memory. */
TESSIK_API int32_t TESSIK_CALL TessikFormatMessage(uint32_t code, char *buffer, uint32_t size);

/* Fetches message 1 of the mailbox (USER, PASS, RETR 1, then QUIT) into
 * output_path, byte for byte as the server sends it up to and including the
 * end line; deletes it on the server (DELE 1) when delete_flag is non-zero.
 *   host         IPv4 address or host name; not NULL or empty (87)
 *   user         not NULL or empty (87)
 *   password     not NULL (87); may be empty
 *   output_path  not NULL or empty (87); created or truncated before the
 *                connection; deleted again when the call fails
 * Returns 0, 87, the file code of output_path, a socket code, or
 * POP3ERR_CONNECT (greeting), POP3ERR_USER, POP3ERR_PASS, POP3ERR_NOMAIL (no
 * message 1), POP3ERR_LOST (the connection failed inside the message),
 * POP3ERR_DELETE, POP3ERR_QUIT, TSKERR_MESSAGE_TOO_LARGE (more than 2 GiB
 * unless the settings say otherwise), TSKERR_TOO_SLOW (below 1 KiB/s over a
 * receive time-out). A pipe or device as output_path is written straight
 * into: 233 when a pipe has no reader, 1460 when it takes nothing for the
 * receive time-out. */
TESSIK_API uint32_t TESSIK_CALL GetPOP3(const char *host, const char *user, const char *password,
                                        int32_t delete_flag, const char *output_path);

/* SendSMTPEx with no Cc, Bcc, Errors-to or Reply-to, the file's display name
 * without its folder, and the automatic encoding mode. */
TESSIK_API uint32_t TESSIK_CALL SendSMTP(const char *host, const char *sender, const char *to,
                                         const char *subject, const char *message,
                                         const char *file_path);

/* The full send request; the other three send functions call it.
 *   host, sender, to  not NULL or empty (87); host is an IPv4 address or a
 *                     host name, to an address list
 *   cc, bcc           address lists or NULL; Bcc is named in no header line
 *   subject           NULL or empty: "FILE: name" with a file, else "(no subject)"
 *   errors_to, reply_to  NULL or empty: the sender
 *   message           the text; NULL or empty for none, then file_path is
 *                     needed (87 without both)
 *   file_path         a file to attach, or NULL or empty
 *   short_name        non-zero: the file's display name without its folder
 *   encoding          ENCODE_AUTO (binary files uuencoded, text as it is),
 *                     ENCODE_TEXT, ENCODE_UU or ENCODE_BASE64; above 3: 87
 * Returns 0, 87, the file code of file_path (before any connection), a socket
 * code, or SMTPERR_CONNECT (greeting), SMTPERR_HELO, SMTPERR_SENDER,
 * SMTPERR_RECIPIENTS (first refused address), SMTPERR_DATA or SMTPERR_TRANSFER
 * (the message refused after its data). SMTPERR_QUIT is never returned: the
 * reply to QUIT is not waited for. */
TESSIK_API uint32_t TESSIK_CALL SendSMTPEx(const char *host, const char *sender, const char *to,
                                           const char *cc, const char *bcc, const char *subject,
                                           const char *errors_to, const char *reply_to,
                                           const char *message, const char *file_path,
                                           int32_t short_name, uint32_t encoding);

/* Sends a file alone: SendSMTPEx with no subject (so "FILE: name"), no text,
 * the short display name and the automatic mode. */
TESSIK_API uint32_t TESSIK_CALL SendSMTPFile(const char *host, const char *sender, const char *to,
                                             const char *file_path);

/* Sends a message text without a file; the text must not be NULL or
 * empty (87). */
TESSIK_API uint32_t TESSIK_CALL SendSMTPMessage(const char *host, const char *sender,
                                                const char *to, const char *subject,
                                                const char *message);

#ifdef __cplusplus
}
#endif

#endif /* TESSIK32_H */
