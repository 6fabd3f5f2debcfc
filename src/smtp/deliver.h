// The SMTP delivery dialogue: one prepared message from the greeting to QUIT.
#pragma once

#include <cstdint>

#include "frame/result_codes.h"
#include "platform/platform.h"

namespace tsk {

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

}  // namespace tsk
