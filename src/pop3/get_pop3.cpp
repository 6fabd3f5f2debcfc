// The exported retrieve request: argument checks, the output file, the
// dialogue, and the file removed again after any failure.

#include "frame/export_guard.h"
#include "platform/platform.h"
#include "pop3/pop3.h"
#include "settings/session_log.h"
#include "settings/settings.h"

namespace tsk {
namespace {

bool missing(const char *s) { return s == nullptr || s[0] == '\0'; }

Result get_pop3(const char *host, const char *user, const char *password,
                std::int32_t delete_flag, const char *output_path) {
    // Every text is probed before anything is read from it, so a bad pointer
    // ends the call before a file exists or a connection is made.
    for (const char *text : {host, user, password, output_path})
        if (text != nullptr && !plat::readable_text(text)) return kNoAccess;
    if (missing(host) || missing(output_path) || missing(user) || password == nullptr)
        return kInvalidParameter;

    // A settings file in error ends the call before the output file exists.
    cfg::HostSettings settings;
    Result result = cfg::load_host_settings(cfg::Protocol::Pop3, host, settings);
    if (result != kOk) return result;
    Pop3Route route = POP3RouteFor(settings);

    plat::File file;
    result = plat::create_always(output_path, file);
    if (result != kOk) return result;  // an existing file there is left as it was

    cfg::Transcript log;
    route.log = cfg::open_session_log(settings, cfg::Protocol::Pop3, host, log);
    result = POP3Retrieve(route, host, user, password, delete_flag, file, kPOP3ReceiveTimeoutMs);
    // A file whose data did not get out is no success either.
    Result closed = plat::close(file);
    if (result == kOk) result = closed;
    if (result != kOk) (void)plat::remove_file(output_path);
    cfg::log_result(route.log, result);
    return result;
}

}  // namespace
}  // namespace tsk

extern "C" TESSIK_API std::uint32_t TESSIK_CALL GetPOP3(const char *host, const char *user,
                                                        const char *password,
                                                        std::int32_t delete_flag,
                                                        const char *output_path) {
    return tsk::guarded_export(
        [&] { return tsk::get_pop3(host, user, password, delete_flag, output_path); });
}
