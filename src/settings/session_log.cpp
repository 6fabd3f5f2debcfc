/*
 * Runs the transcript around one call. open_session_log decides whether there is a log, puts the
 * protocol and the place it connects to in the tag and first note, and returns the caller's own
 * log object or null. That pointer then goes to start_logged_tls and log_result, which both do
 * without notes when it is null.
 */
#include "settings/session_log.h"

#include <string>

namespace tsk::cfg {

namespace {
const char *mode_name(TlsMode mode) {
    switch (mode) {
    case TlsMode::StartTls: return "starttls";
    case TlsMode::Implicit: return "implicit";
    case TlsMode::None: break;
    }
    return "none";
}
}  // namespace

Transcript *open_session_log(const HostSettings &settings, Protocol protocol,
                             std::string_view host, Transcript &log) {
    // Without a settings section nothing is logged; with one, either a log path or the mirror is
    // enough to go on.
    if (!settings.present || (settings.log_path.empty() && !mirrored())) return nullptr;
    const char *kind = protocol == Protocol::Smtp ? "smtp" : "pop3";
    std::string where(settings.server.empty() ? host : std::string_view(settings.server));
    where += ':';
    where += std::to_string(settings.effective_port(protocol));
    // A log file that cannot be opened leaves the mirror, when there is one.
    if ((log.open(settings.log_path, std::string(kind) + " " + where) != kOk && !mirrored()) ||
        !log.on())
        return nullptr;
    std::string start = std::string(kind) + " for " + std::string(host) + " to " + where +
                        ", tls " + mode_name(settings.tls);
    if (settings.classic) start += ", classic dialogue";
    log.note(start);
    return &log;
}

void log_result(Transcript *log, Result result) {
    if (log == nullptr) return;
    char text[512];
    compose_result_text(result, text, sizeof text);
    log->note("result " + std::to_string(result) + ": " + text);
}

Result start_logged_tls(plat::Socket &sock, const char *server, bool verify,
                        std::string_view ca_file, Transcript *log) {
    // A string_view need not end in a NUL, so the path is copied for c_str(); the copy outlives
    // the start_tls call that uses the pointer.
    const std::string ca(ca_file);
    plat::tls::Options options;
    options.host_name = server;
    options.verify = verify;
    options.ca_file = ca.empty() ? nullptr : ca.c_str();
    if (log != nullptr && !verify)
        log->note("warning: verify = no: the server's certificate and name are not checked");
    Result r = plat::start_tls(sock, options);
    if (log != nullptr) log->note(r == kOk ? "TLS established" : "TLS handshake failed");
    return r;
}

}  // namespace tsk::cfg
