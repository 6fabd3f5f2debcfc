// The first line of a command's output, gathered chunk by chunk; shared by
// the backends of run_command.
#pragma once

#include <cstddef>
#include <string>

#include "platform/command.h"

namespace tsk::plat {

// Overwrites n bytes at p in a way the compiler cannot leave out.
void wipe_bytes(void *p, std::size_t n);

class FirstLine {
public:
    FirstLine() { text_.reserve(kMaxCommandLine + 1); }  // no reallocation leaves copies behind
    ~FirstLine();
    FirstLine(const FirstLine &) = delete;
    FirstLine &operator=(const FirstLine &) = delete;

    // Takes the next chunk of output; bytes after the first line end are dropped.
    void feed(const char *data, std::size_t n);
    bool too_long() const { return too_long_; }
    // Moves the line, without its CR LF, into out and wipes the copy held here.
    void take(std::string &out);

private:
    std::string text_;
    bool complete_ = false;
    bool too_long_ = false;
};

}  // namespace tsk::plat
