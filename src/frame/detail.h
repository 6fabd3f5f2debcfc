// The reason behind the last failure with one of the library's own codes
// (990001 and up), kept per thread as the system keeps a last error: the
// settings file and line, the file that is missing, the certificate problem,
// the server's refusal. TessikFormatMessage appends it to the code's text.
// Each send and fetch call starts with none.
#pragma once

#include <string_view>

#include "frame/result_codes.h"

namespace tsk::detail {

// Records text (cut to a few hundred bytes) as the reason for code on the
// calling thread, replacing any earlier one.
void set(Result code, std::string_view text);
// Forgets the reason on the calling thread.
void clear();
// The reason recorded for code on the calling thread; empty when none was,
// or when the last one recorded was for another code.
std::string_view get(Result code);

}  // namespace tsk::detail
