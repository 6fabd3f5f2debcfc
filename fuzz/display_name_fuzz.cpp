// Display names of an attachment path against a step-by-step model:
// - the base name follows the last backslash, else the last slash, else the
//   last colon, else it is the whole path;
// - long form: the base name, at most 127 characters;
// - short form: the characters 0x21..0x7F of the base name before its first
//   full stop, at most 8 of them ("UNNAMED" when none), then the extension
//   from the last full stop (".TXT" without one), all of it cut to 127 and
//   upper-cased (a-z only);
// - nothing is written past the 128-byte buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "smtp/send_requests.h"

namespace {

std::string base_of(const std::string &path) {
    for (char sep : {'\\', '/', ':'}) {
        std::size_t at = path.rfind(sep);
        if (at != std::string::npos) return path.substr(at + 1);
    }
    return path;
}

std::string short_model(const std::string &base) {
    std::string name;
    for (char ch : base) {
        if (ch == '.') break;
        unsigned c = static_cast<unsigned char>(ch);
        if (c >= 0x21 && c <= 0x7F) name += ch;
        if (name.size() == 8) break;
    }
    if (name.empty()) name = "UNNAMED";
    std::size_t dot = base.rfind('.');
    name += dot == std::string::npos ? std::string(".TXT") : base.substr(dot);
    if (name.size() > 127) name.resize(127);
    for (char &c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // A path is a C string: it ends at the first NUL.
    std::string path(reinterpret_cast<const char *>(data), size);
    path.resize(std::strlen(path.c_str()));
    std::string base = base_of(path);

    char out[tsk::kDisplayNameSize + 16];
    // A guard after the buffer: nothing may be written past 128 bytes.
    std::memset(out, 0x5A, sizeof out);
    tsk::MakeDisplayName(path.c_str(), false, out);
    FUZZ_CHECK(std::string(out) == base.substr(0, 127));
    for (std::size_t i = tsk::kDisplayNameSize; i < sizeof out; ++i) FUZZ_CHECK(out[i] == 0x5A);

    std::memset(out, 0x5A, sizeof out);
    tsk::MakeDisplayName(path.c_str(), true, out);
    FUZZ_CHECK(std::string(out) == short_model(base));
    for (std::size_t i = tsk::kDisplayNameSize; i < sizeof out; ++i) FUZZ_CHECK(out[i] == 0x5A);
    return 0;
}
