// The transcript log of one dialogue: a time-stamped line per command, reply
// and note, appended to the file that the host's settings name. Without a log
// every method does nothing. This is the one place that knows how to keep
// passwords and login data out of the log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/result_codes.h"
#include "platform/config_env.h"

namespace tsk::cfg {

class Transcript {
public:
    // Opens path for appending. An empty path leaves the transcript off and
    // returns 0; a log that cannot be opened is off too (its code returned).
    // tag, when given, starts every line after the time stamp (for example
    // "smtp mail.example.com:587"), so that concurrent dialogues in one log
    // can be told apart.
    Result open(const std::string &path, std::string_view tag = {});
    // A file is open, or the calling thread mirrors transcripts.
    bool on() const;

    // A line the client sent, CR LF and all; AUTH data and POP3 passwords are
    // replaced by <hidden>.
    void client(std::string_view line);
    // A line the server sent.
    void server(std::string_view line);
    // A client line that holds login data only (a SASL response).
    void client_hidden();
    // The message itself, summarised by its size: sent by the client (SMTP)
    // or by the server (a POP3 retrieval).
    void message_data(std::uint64_t bytes, bool from_server = false);
    // Anything else worth knowing: TLS established, an error, a time-out.
    void note(std::string_view text);

private:
    void write(std::string_view marker, std::string_view text);
    plat::AppendFile file_;
    std::string tag_;
};

// Every transcript line written on the calling thread also goes to mirror
// (null: none), whether or not a log file is open.
using Mirror = void (*)(void *context, const char *line, std::size_t size);
void set_mirror(Mirror mirror, void *context);
bool mirrored();

// One log line: "2026-12-22T22:40:01.123Z [tag] C: text\n". Control bytes in
// text are shown as \xNN, so a server cannot forge lines.
std::string transcript_line(const plat::UtcTime &time, std::string_view tag,
                            std::string_view marker, std::string_view text);

// A client line as the log shows it: without its line end, and with the data
// of AUTH, PASS and APOP replaced by <hidden>.
std::string hide_login_data(std::string_view line);

}  // namespace tsk::cfg
