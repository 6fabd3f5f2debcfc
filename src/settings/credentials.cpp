/*
 * Turns a host's settings into one secret, taken from a value held there, a command's output or,
 * for tokens, a file. Both resolvers clear out first and then use the first source that is set. If
 * that source fails the call fails, without trying the next. from_command serves passwords and
 * tokens alike, and the local strings that receive secret text are wiped on return.
 */
#include "settings/credentials.h"

#include <string>

#include "frame/detail.h"
#include "platform/command.h"
#include "platform/config_env.h"

namespace tsk::cfg {

namespace {

// Wipes on every way out of a scope, early returns included. It holds a reference, so it must be
// declared after its string: destruction runs in reverse, and the string has to be alive still.
struct WipeOnExit {
    std::string &text;
    ~WipeOnExit() { wipe_text(text); }
};

// Runs a password or token command; what kind names it in the log.
Result from_command(const std::string &command, const char *kind, std::uint32_t timeout_ms,
                    Transcript &log, Secret &out) {
    std::string line;
    WipeOnExit wipe_line{line};
    plat::CommandOutcome outcome;
    Result rc = plat::run_command(command.c_str(), timeout_ms, line, outcome);
    std::string note = std::string(kind) + " command ";
    // The note tells how the command ended but never quotes line, which may be the secret.
    switch (outcome.end) {
    case plat::CommandEnd::Exited:
        note += "exited with status " + std::to_string(outcome.exit_status);
        if (outcome.exit_status == 0 && rc != kOk) note += " and printed no line";
        break;
    case plat::CommandEnd::NotStarted:
        note += "could not be started (system error " + std::to_string(outcome.system_error) + ")";
        break;
    case plat::CommandEnd::TimedOut:
        note += "did not end within " + std::to_string(timeout_ms) + " ms and was stopped";
        break;
    case plat::CommandEnd::Signalled:
        // For this ending exit_status carries the signal number.
        note += "was ended by signal " + std::to_string(outcome.exit_status);
        break;
    case plat::CommandEnd::TooLong:
        note += "printed a first line of more than " + std::to_string(plat::kMaxCommandLine) +
                " bytes";
        break;
    }
    log.note(note);
    // The caller gets one code for each kind of failure; only the log tells them apart.
    if (rc != kOk) return TSKERR_CREDENTIAL_COMMAND;
    out = Secret(line);
    return kOk;
}

}  // namespace

bool has_password_source(const HostSettings &hs) {
    return !hs.password.empty() || !hs.password_command.empty();
}

bool has_token_source(const HostSettings &hs) {
    return !hs.token.empty() || !hs.token_command.empty() || !hs.token_file.empty();
}

Result resolve_password(const HostSettings &hs, std::uint32_t timeout_ms, Transcript &log,
                        Secret &out) {
    // Clearing first means that a failure cannot leave an earlier secret in out.
    out = Secret();
    if (!hs.password.empty()) {
        out = hs.password;
        return kOk;
    }
    if (hs.password_command.empty()) return TSKERR_CONFIG;
    return from_command(hs.password_command, "password", timeout_ms, log, out);
}

Result resolve_token(const HostSettings &hs, std::uint32_t timeout_ms, Transcript &log,
                     Secret &out) {
    out = Secret();
    if (!hs.token.empty()) {
        out = hs.token;
        return kOk;
    }
    if (!hs.token_command.empty())
        return from_command(hs.token_command, "token", timeout_ms, log, out);
    if (hs.token_file.empty()) return TSKERR_CONFIG;
    std::string content;
    WipeOnExit wipe_content{content};
    plat::FileFacts facts;
    if (Result rc = plat::read_small_regular_file(hs.token_file.c_str(), plat::kMaxCommandLine,
                                                  content, facts);
        rc != kOk) {
        log.note("token file " + facts.problem + ": cannot be read");
        detail::set(TSKERR_CONFIG, "token file " + facts.problem);
        // Code 4 is passed on as it is; other read failures become TSKERR_CONFIG.
        return rc == 4 ? rc : TSKERR_CONFIG;
    }
    // Either access is enough to refuse the file, and the reason names the right to change it
    // first. The content is already in memory by now, and wipe_content clears it on this return
    // too.
    if (!facts.others_change.empty() || facts.others_read) {
        const std::string reason =
            "token file " + (facts.others_change.empty() ? hs.token_file + " may be read by others"
                                                         : facts.others_change);
        log.note(reason + ": refused");
        detail::set(TSKERR_CONFIG_PERMISSIONS, reason);
        return TSKERR_CONFIG_PERMISSIONS;
    }
    // Only the first line counts: "abc\r\ndef" gives "abc", and text without a line end is taken
    // whole. A blank first line means no token, whatever follows. first points into content, so
    // out must be set before content is wiped.
    std::string_view first = std::string_view(content).substr(0, content.find_first_of("\r\n"));
    if (first.empty()) {
        log.note("token file " + hs.token_file + " holds no token");
        return TSKERR_CONFIG;
    }
    out = Secret(first);
    return kOk;
}

}  // namespace tsk::cfg
