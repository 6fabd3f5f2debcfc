// From a host's settings to the route the SMTP dialogue takes.
#pragma once

#include "frame/result_codes.h"
#include "settings/settings.h"
#include "smtp/deliver.h"

namespace tsk {

// The SMTP route for settings (views into them, so they must outlive it).
// Without settings: the classic dialogue at port 25. classic = yes keeps the
// classic dialogue and takes only where to connect and implicit TLS; such a
// section that also asks for STARTTLS or a login contradicts itself and gives
// TSKERR_CONFIG, so that a host never goes out in plain text or without the
// login it asked for.
Result SMTPRouteFor(const cfg::HostSettings &settings, SmtpRoute &out);

}  // namespace tsk
