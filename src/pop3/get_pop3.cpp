// The exported retrieve request: argument checks, the output, the dialogue.
// The message goes into a new file beside the output, which replaces the
// output only once the message is safe, so a failure leaves the output path
// as it was before the call.

#include <iterator>

#include "frame/export_guard.h"
#include "frame/private_api.h"
#include "settings/credentials.h"
#include "platform/platform.h"
#include "pop3/pop3.h"
#include "settings/session_log.h"
#include "settings/settings.h"

namespace tsk {
namespace {

constexpr std::size_t kPathSize = 4096;

bool missing(const char *s) { return s == nullptr || s[0] == '\0'; }

// A device or pipe is written straight into and never removed; its data
// are out before DELE.
struct DirectOutput final : POP3Turns {
    explicit DirectOutput(plat::File &f) : file(f) {}
    Result stored() override { return plat::close(file); }
    plat::File &file;
};

// A new file beside the target, unnamed where the system allows it. With
// the delete flag its data are synced before DELE and its folder after it
// is put in place; it is put in the target's place before QUIT.
struct NewFileOutput final : POP3Turns {
    NewFileOutput(plat::File &f, const char *from, const char *to, bool durable)
        : file(f), temp(from), target(to), sync(durable) {}
    Result stored() override { return sync ? plat::sync(file) : kOk; }
    Result kept() override {
        Result r = plat::put_in_place(file, temp, target, sync);
        placed = r == kOk;
        return r;
    }
    plat::File &file;
    const char *temp;
    const char *target;
    bool sync;
    bool placed = false;
};

// The message data handed to the tool's sink; its done() decides whether
// DELE may follow.
struct SinkOutput final : POP3Turns {
    explicit SinkOutput(priv::FetchSink &s) : sink(s) {}
    Result data(plat::File &, const char *p, std::size_t n) override { return sink.write(p, n); }
    void announced(std::uint64_t octets) override { sink.announced(octets); }
    Result stored() override { return sink.done(); }
    priv::FetchSink &sink;
};

// Settings that give a password (password, password_file, password_command)
// without naming auth log in with USER and PASS: the settings' user, when
// written, and that password stand in for the caller's.
Result settings_login(const cfg::HostSettings &settings, cfg::Transcript &log, const char *&user,
                      const char *&password, cfg::Secret &kept) {
    if (!settings.present || settings.auth_set || !cfg::has_password_source(settings)) return kOk;
    if (Result r = cfg::resolve_password(settings, kPOP3ReceiveTimeoutMs, log, kept); r != kOk)
        return r;
    if (!settings.user.empty()) user = settings.user.c_str();
    password = kept.str().c_str();
    return kOk;
}

Result fetch_to_sink(const char *host, const char *user, const char *password,
                     std::int32_t delete_flag, priv::FetchSink *sink) {
    const char *const texts[] = {host, user, password};
    if (!plat::readable_texts(texts, std::size(texts))) return kNoAccess;
    if (missing(host) || sink == nullptr || user == nullptr || password == nullptr)
        return kInvalidParameter;
    cfg::HostSettings settings;
    if (Result r = cfg::load_host_settings(cfg::Protocol::Pop3, host, settings); r != kOk)
        return r;
    Pop3Route route = POP3RouteFor(settings);
    cfg::Transcript log;
    route.log = cfg::open_session_log(settings, cfg::Protocol::Pop3, host, log);
    cfg::Secret kept;
    Result result = settings_login(settings, log, user, password, kept);
    if (result == kOk && missing(user)) result = kInvalidParameter;
    plat::File unused;  // the sink takes every byte
    SinkOutput out(*sink);
    if (result == kOk)
        result = POP3Retrieve(route, host, user, password, delete_flag, unused,
                              kPOP3ReceiveTimeoutMs, &out);
    cfg::log_result(route.log, result);
    return result;
}

Result get_pop3(const char *host, const char *user, const char *password,
                std::int32_t delete_flag, const char *output_path) {
    // Every text is probed before anything is read from it, so a bad pointer
    // ends the call before a file exists or a connection is made.
    const char *const texts[] = {host, user, password, output_path};
    if (!plat::readable_texts(texts, std::size(texts))) return kNoAccess;
    if (missing(host) || missing(output_path) || missing(user) || password == nullptr)
        return kInvalidParameter;

    // A settings file in error ends the call before any file exists.
    cfg::HostSettings settings;
    if (Result r = cfg::load_host_settings(cfg::Protocol::Pop3, host, settings); r != kOk)
        return r;
    Pop3Route route = POP3RouteFor(settings);
    cfg::Transcript log;
    cfg::Secret kept;
    if (Result r = settings_login(settings, log, user, password, kept); r != kOk) return r;

    char target[kPathSize] = {};
    char temp[kPathSize] = {};
    plat::PathKind kind = plat::PathKind::Missing;
    if (Result r = plat::inspect_output(output_path, target, kPathSize, kind); r != kOk) return r;

    plat::File file;
    if (kind == plat::PathKind::Other) {
        // Opened without waiting for a reader; each write waits as a send does.
        if (Result r = plat::open_direct_output(output_path, kPOP3ReceiveTimeoutMs, file); r != kOk)
            return r;
        DirectOutput out(file);
        route.log = cfg::open_session_log(settings, cfg::Protocol::Pop3, host, log);
        Result result = POP3Retrieve(route, host, user, password, delete_flag, file,
                                     kPOP3ReceiveTimeoutMs, &out);
        Result closed = plat::close(file);  // already closed after a complete message
        if (result == kOk) result = closed;
        cfg::log_result(route.log, result);
        return result;
    }

    if (Result r = plat::create_beside(target, temp, kPathSize, file); r != kOk) return r;
    NewFileOutput out(file, temp, target, delete_flag != 0);
    route.log = cfg::open_session_log(settings, cfg::Protocol::Pop3, host, log);
    Result result = POP3Retrieve(route, host, user, password, delete_flag, file,
                                 kPOP3ReceiveTimeoutMs, &out);
    (void)plat::close(file);  // an unnamed copy goes with its handle
    if (!out.placed && temp[0] != '\0') (void)plat::remove_file(temp);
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

extern "C" TESSIK_PRIVATE std::uint32_t tessik32_private_fetch(const char *host, const char *user,
                                                               const char *password,
                                                               std::int32_t delete_flag,
                                                               tsk::priv::FetchSink *sink) {
    return tsk::guarded_export(
        [&] { return tsk::fetch_to_sink(host, user, password, delete_flag, sink); });
}
