// Running a helper command that prints a secret (an access token or a
// password) on its first line of output. The command runs with standard input
// closed and no window, within a time limit; the library installs no signal
// handler and keeps no state, so concurrent calls from many threads are safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/result_codes.h"

namespace tsk::plat {

// The longest first line taken; a longer one is a failure (a cut token is no use).
inline constexpr std::size_t kMaxCommandLine = 64 * 1024;

// How a command ended, for the transcript (never its output).
enum class CommandEnd {
    Exited,      // ran to its end; exit_status holds its code
    NotStarted,  // could not be started (system_error says why)
    TimedOut,    // killed at the time limit
    Signalled,   // ended by a signal (POSIX); exit_status holds its number
    TooLong,     // first line longer than kMaxCommandLine
};

struct CommandOutcome {
    CommandEnd end = CommandEnd::NotStarted;
    int exit_status = -1;
    int system_error = 0;  // errno (POSIX) or GetLastError (Windows) of a failed start
};

// Runs command_line (POSIX: /bin/sh -c COMMAND; Windows: CreateProcessA with
// the line as given) and puts its first line of output, without CR LF, into
// first_line. Output past the first line is read and dropped so the command
// never blocks on a full pipe. 0 when the command exits with status 0 and its
// first line is not empty; TSKERR_CREDENTIAL_COMMAND otherwise (first_line
// then empty). Every buffer that held output is wiped.
Result run_command(const char *command_line, std::uint32_t timeout_ms, std::string &first_line,
                   CommandOutcome &outcome);

}  // namespace tsk::plat
