// The library's two identity strings, set once while the library is loaded
// and only read afterwards (X-Mailer and X-Mailer-Version header lines).
#pragma once

namespace tsk {

inline constexpr unsigned kIdentitySize = 256;
extern char MailerName[kIdentitySize];
extern char MailerVersion[kIdentitySize];

}  // namespace tsk
