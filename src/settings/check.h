// A settings check for people: every error of a settings file with its line,
// the permission problems, and the values that serve one host.
#pragma once

#include <string>
#include <string_view>

#include "frame/result_codes.h"
#include "settings/settings.h"

namespace tsk::cfg {

// One finding: the file, its line (0: the file as a whole) and the text.
using CheckReport = void (*)(void *context, const std::string &file, unsigned line,
                             const std::string &text);

// Checks path, or the file the library would read when path is empty.
// Reports every error, then, when host is not empty, the section and values
// that serve host for protocol (secrets as <hidden>). 0 when there is no
// error (no file is none), else TSKERR_CONFIG or TSKERR_CONFIG_PERMISSIONS.
Result check_settings(std::string_view path, Protocol protocol, std::string_view host,
                      std::string_view system_file, CheckReport report, void *context);

}  // namespace tsk::cfg
