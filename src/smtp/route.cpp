#include "smtp/route.h"

namespace tsk {

Result SMTPRouteFor(const cfg::HostSettings &settings, SmtpRoute &out) {
    out = SmtpRoute{};
    if (!settings.present) return kOk;
    if (settings.classic && (settings.tls == cfg::TlsMode::StartTls || !settings.user.empty()))
        return TSKERR_CONFIG;
    out.standard = !settings.classic;
    out.server = settings.server;
    out.port = settings.effective_port(cfg::Protocol::Smtp);
    out.tls = settings.tls;
    out.verify = settings.verify;
    out.ca_file = settings.ca_file;
    out.user = settings.user;
    out.password = settings.password.str();
    out.login = &settings;
    out.allow_plain_auth = settings.allow_plain_auth;
    out.timeout_seconds = settings.timeout_seconds;
    return kOk;
}

}  // namespace tsk
