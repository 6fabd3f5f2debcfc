/*
 * Translates a host's settings into the route the SMTP dialogue follows. The route is reset first,
 * so a host without settings gets the classic defaults, and contradictory classic settings are
 * refused before anything is copied. The log, file and SMTPUTF8 fields keep their defaults for the
 * caller to fill in.
 */
#include "smtp/route.h"

namespace tsk {

Result SMTPRouteFor(const cfg::HostSettings &settings, SmtpRoute &out) {
    out = SmtpRoute{};
    if (!settings.present) return kOk;
    // Refused because the classic dialogue has neither STARTTLS nor AUTH.
    if (settings.classic && (settings.tls == cfg::TlsMode::StartTls || !settings.user.empty()))
        return TSKERR_CONFIG;
    // A classic section keeps the message bytes of a host without settings.
    if (settings.classic && settings.format_set && settings.format == cfg::MessageFormat::Mime)
        return TSKERR_CONFIG;
    out.standard = !settings.classic;
    out.mime = out.standard && settings.format == cfg::MessageFormat::Mime;
    out.identity_headers = settings.identity_headers;
    out.server = settings.server;
    out.port = settings.effective_port(cfg::Protocol::Smtp);
    out.tls = settings.tls;
    out.verify = settings.verify;
    out.ca_file = settings.ca_file;
    out.user = settings.user;
    out.password = settings.password.str();
    // Points into settings, which therefore has to outlive the route.
    out.login = &settings;
    out.allow_plain_auth = settings.allow_plain_auth;
    out.connect_timeout_ms = settings.connect_timeout_ms;
    out.timeout_seconds = settings.timeout_seconds;
    return kOk;
}

}  // namespace tsk
