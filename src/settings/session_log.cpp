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
    if (!settings.present || settings.log_path.empty()) return nullptr;
    const char *kind = protocol == Protocol::Smtp ? "smtp" : "pop3";
    std::string where(settings.server.empty() ? host : std::string_view(settings.server));
    where += ':';
    where += std::to_string(settings.effective_port(protocol));
    if (log.open(settings.log_path, std::string(kind) + " " + where) != kOk || !log.on())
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

}  // namespace tsk::cfg
