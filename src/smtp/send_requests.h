// The send requests' own preparation steps, visible to the tests: the content
// scan of automatic mode and the display name of an attachment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tsk {

// The display name holds at most 127 characters and its terminator.
inline constexpr std::size_t kDisplayNameSize = 128;

// Automatic mode's verdict on the first bytes of a file: ENCODE_TEXT when
// every byte is a tab, a line end or printable ASCII, else ENCODE_UU.
std::uint32_t ScanContent(const unsigned char *bytes, std::size_t n);

// The name an attachment is announced under, from its path: the long form is
// the base name (cut to 127 characters), the short form an upper-case 8.3
// style name. out holds kDisplayNameSize bytes.
void MakeDisplayName(const char *path, bool short_form, char *out);

}  // namespace tsk
