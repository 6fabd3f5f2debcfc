/*
 * tessik32: send one message through an SMTP relay, fetch the first message
 * of a POP3 mailbox, and describe every result code in English.
 *
 * Every text is a NUL-terminated 8-bit string. Every send and retrieve call
 * returns a result code: 0 for success, otherwise a Windows error code, a
 * Windows Sockets code or one of the SMTPERR_ and POP3ERR_ codes below.
 * On 32-bit Windows the functions use the stdcall convention.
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

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the English text of code into buffer (size bytes, NUL included).
 * Returns 1 when a text was written (also when cut short), 0 when nothing
 * was written; the thread's last error (errno outside Windows) then says why. */
TESSIK_API int32_t TESSIK_CALL TessikFormatMessage(uint32_t code, char *buffer, uint32_t size);

/* Fetches message 1 of the mailbox into output_path; deletes it on the
 * server when delete_flag is non-zero. */
TESSIK_API uint32_t TESSIK_CALL GetPOP3(const char *host, const char *user, const char *password,
                                        int32_t delete_flag, const char *output_path);

/* Sends a message with an optional file (short display name, automatic mode). */
TESSIK_API uint32_t TESSIK_CALL SendSMTP(const char *host, const char *sender, const char *to,
                                         const char *subject, const char *message,
                                         const char *file_path);

/* The full send request; the other three send functions call it. */
TESSIK_API uint32_t TESSIK_CALL SendSMTPEx(const char *host, const char *sender, const char *to,
                                           const char *cc, const char *bcc, const char *subject,
                                           const char *errors_to, const char *reply_to,
                                           const char *message, const char *file_path,
                                           int32_t short_name, uint32_t encoding);

/* Sends a file alone (short display name, automatic mode). */
TESSIK_API uint32_t TESSIK_CALL SendSMTPFile(const char *host, const char *sender, const char *to,
                                             const char *file_path);

/* Sends a message text without a file. */
TESSIK_API uint32_t TESSIK_CALL SendSMTPMessage(const char *host, const char *sender,
                                                const char *to, const char *subject,
                                                const char *message);

#ifdef __cplusplus
}
#endif

#endif /* TESSIK32_H */
