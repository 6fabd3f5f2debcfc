/*
 * Checks a settings file and tells its findings through a report callback. check_settings leaves
 * the work to check_file and adds a closing line. check_file finds the file, parses it again and
 * again to collect its syntax errors, then looks at permissions, at the section serving the host
 * and at the secret files named there. Syntax errors end the check before those later stages.
 * Permission findings do not, and the result is then the code of the latest finding.
 */
#include "settings/check.h"

#include <vector>

#include "platform/config_env.h"

namespace tsk::cfg {

namespace {

constexpr std::size_t kMaxSettingsFile = 1024 * 1024;

bool secret_key(std::string_view key) { return key == "password"; }

// The text with line (1-based) made harmless, so that parsing goes on past
// it: a bad section line becomes a section of no host anyone uses, anything
// else a comment.
void neutralise(std::string &text, unsigned line) {
    std::size_t start = 0;
    for (unsigned n = 1; n < line && start != std::string::npos; ++n) {
        start = text.find('\n', start);
        if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) return;
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view old(text.data() + start, end - start);
    std::size_t first = old.find_first_not_of(" \t");
    bool section = first != std::string_view::npos && old[first] == '[';
    std::string replacement = section ? "[smtp (line-" + std::to_string(line) + ")]" : "#";
    // The line end itself stays, so the line numbers of later errors still match the file.
    text.replace(start, end - start, replacement);
}

}  // namespace

namespace {

// Expects path empty and fills it only once a file has been read. An empty path afterwards means
// that none was found or that reading failed.
Result check_file(std::string_view path_given, Protocol protocol, std::string_view host,
                  std::string_view system_file, CheckReport report, void *context,
                  std::string &path) {
    std::vector<std::string> places;
    bool required = false;
    if (!path_given.empty()) {
        places.emplace_back(path_given);
        required = true;
    } else {
        places = settings_file_places(system_file, required);
    }
    std::string text;
    plat::FileFacts facts;
    for (std::size_t i = 0; i < places.size(); ++i) {
        Result rc = plat::read_small_regular_file(places[i].c_str(), kMaxSettingsFile, text, facts);
        // A missing file sends the search to the next place, unless it is the first one and
        // required, as a path given by the caller is. Any other read error stops the search, so a
        // later file never hides an unreadable earlier one.
        if ((rc == kFileNotFound || rc == kPathNotFound) && !(i == 0 && required)) continue;
        if (rc != kOk) {
            report(context, places[i], 0,
                   rc == kFileNotFound || rc == kPathNotFound ? std::string("no such file")
                   : !facts.problem.empty()                   ? facts.problem
                   : "cannot be read (code " + std::to_string(rc) + ")");
            wipe_text(text);
            return TSKERR_CONFIG;
        }
        path = places[i];
        break;
    }
    if (path.empty()) {
        std::string searched;
        for (const std::string &p : places) searched += (searched.empty() ? "" : ", ") + p;
        report(context, "", 0, "no settings file (searched: " + searched + "): every host as without one");
        return kOk;
    }

    Result result = kOk;
    // Starts at 1 to count a last line without a line end. The count limits the rounds below, one
    // repaired line each, so a line that still fails after its replacement cannot keep the loop
    // going for ever.
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    Settings settings;
    for (std::size_t round = 0; round <= lines; ++round) {
        ParseError error;
        if (parse(text, settings, error) == kOk) break;
        report(context, path, error.line, error.reason);
        // Stays set even when a later round parses, since that success is owed to replaced lines.
        result = TSKERR_CONFIG;
        neutralise(text, error.line);
    }
    // The text may hold a password and is not needed once parsed.
    wipe_text(text);
    // Past this point the first round succeeded, so settings holds the file as written, without
    // any replaced line.
    if (result != kOk) return result;

    bool secret = false;
    for (const Section &section : settings.sections)
        for (const auto &key : section.keys) secret |= key.first == "password" || key.first == "password_file";
    if (!facts.others_change.empty()) {
        // The reason names the path itself; the report line starts with it.
        std::string why = facts.others_change;
        if (why.rfind(path + ": ", 0) == 0) why.erase(0, path.size() + 2);
        report(context, path, 0, why + ": the library refuses it");
        result = TSKERR_CONFIG_PERMISSIONS;
    }
    // Being readable by others counts as an error only when a password key is present, whereas
    // being changeable by others counts for any file. Both can be reported.
    if (facts.others_read && secret) {
        report(context, path, 0, "holds a password and others may read it (chmod 600 " + path + ")");
        result = TSKERR_CONFIG_PERMISSIONS;
    }
    if (host.empty()) return result;

    const char *kind = protocol == Protocol::Smtp ? "smtp" : "pop3";
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    auto same_host = [&](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (lower(a[i]) != lower(b[i])) return false;
        return true;
    };
    const Section *chosen = nullptr;
    // An exact host wins wherever it stands, so the search goes on after a "*" section and keeps
    // the first one as fallback. With [smtp *] before [smtp a], host "a" gets the second and host
    // "b" the first.
    for (const Section &section : settings.sections) {
        if (section.protocol != protocol) continue;
        if (same_host(section.host, host)) {
            chosen = &section;
            break;
        }
        if (section.host == "*" && chosen == nullptr) chosen = &section;
    }
    // Having no section for the host is not an error: result keeps what the permission checks left
    // in it.
    if (chosen == nullptr) {
        report(context, path, 0,
               std::string("no ") + kind + " section serves " + std::string(host) +
                   ": the library's defaults for a host without settings" +
                   (protocol == Protocol::Smtp
                        ? std::string(" (the original dialogue, \"MAIL FROM: address\"; a relay "
                                      "that refuses it takes the standard one from a section [smtp ") +
                              std::string(host) + "] or [smtp *])"
                        : std::string()));
        return result;
    }
    report(context, path, chosen->line,
           std::string("[") + kind + " " + chosen->host + "] serves " + std::string(host));
    // Lists the keys as the chosen section has them, not the values that lookup works out below.
    for (const auto &[key, value] : chosen->keys)
        report(context, path, chosen->line,
               "  " + key + " = " + (secret_key(key) ? std::string("<hidden>") : value));
    // The secret files the section names must be there and private.
    HostSettings found;
    if (lookup(settings, protocol, host, found) != kOk) return TSKERR_CONFIG;
    for (const std::string *file : {&found.password_file, &found.token_file}) {
        if (file->empty()) continue;
        std::string name = *file;
        // A relative name is taken from the settings file's folder: "pw" named in /etc/x/conf
        // means /etc/x/pw. "~/pw" goes to the home folder, but is treated like other relative
        // names when that folder is unknown.
        if (!plat::absolute_path(name)) {
            std::string home;
            if (name.rfind("~/", 0) == 0 && plat::home_folder(home)) {
                name = home + name.substr(1);
            } else {
                std::size_t cut = path.find_last_of("/\\");
                if (cut != std::string::npos) name = path.substr(0, cut + 1) + name;
            }
        }
        std::string content;
        plat::FileFacts named;
        Result rc = plat::read_small_regular_file(name.c_str(), 64 * 1024, content, named);
        const bool open_to_others = named.others_read;
        // The file was read only to learn whether it can be and who has access, so its content is
        // wiped before anything is reported.
        wipe_text(content);
        // The loop runs over the addresses of the two fields, so comparing pointers tells which
        // key is being checked.
        const char *key = file == &found.password_file ? "password_file" : "token_file";
        // At most one finding per file, and a file that cannot be read comes first, then one
        // others may change, then one others may read.
        if (rc != kOk) {
            report(context, path, chosen->line, std::string(key) + " " + name + ": cannot be read (code " +
                                                    std::to_string(rc) + ")");
            result = TSKERR_CONFIG;
        } else if (!named.others_change.empty()) {
            report(context, path, chosen->line,
                   std::string(key) + " " + named.others_change + ": the library refuses it");
            result = TSKERR_CONFIG_PERMISSIONS;
        } else if (open_to_others) {
            report(context, path, chosen->line,
                   std::string(key) + " " + name + " may be read by others (chmod 600 " + name + ")");
            result = TSKERR_CONFIG_PERMISSIONS;
        }
    }
    return result;
}

}  // namespace

Result check_settings(std::string_view path_given, Protocol protocol, std::string_view host,
                      std::string_view system_file, CheckReport report, void *context) {
    std::string path;
    Result r = check_file(path_given, protocol, host, system_file, report, context, path);
    // The last line names the file read and sums up.
    if (!path.empty()) report(context, path, 0, r == kOk ? "no error" : "in error");
    return r;
}

}  // namespace tsk::cfg
