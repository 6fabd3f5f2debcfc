// The headers of a MIME message and its parts: the boundary, the media type
// of a file by its extension, and the file name parameters (a quoted name
// when it is short ASCII, else RFC 2231 continuations, with an RFC 2047 name
// for older readers). Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tsk::mime {

// A boundary made of the random bytes: "=_" and their hex digits. Neither
// base64 nor quoted-printable output holds "=_", and 7bit text is only
// chosen when it holds none, so it cannot occur inside a part.
std::string Boundary(std::span<const std::uint8_t> random);

// The media type for a file name by its extension (case does not matter):
// the common document, image and archive types, else
// "application/octet-stream".
std::string_view MediaTypeFor(std::string_view file_name);

// The header lines of one part (or of a single-part message), each folded at
// 78 and ended by CR LF, without the empty line after them.
//  - text: "Content-Type: text/plain; charset=utf-8" and the transfer
//    encoding; with a file name also "Content-Disposition: inline" and it.
//  - attachment: the media type with name=, "Content-Disposition:
//    attachment" with the file name, "Content-Transfer-Encoding: base64".
std::string TextPartHeaders(bool seven_bit, std::string_view file_name = {});
std::string AttachmentPartHeaders(std::string_view file_name);

// The file name parameter lines of a Content-Disposition, from "; " on:
// filename="name" when it fits on the line and is ASCII without control
// bytes, else filename*0*=utf-8''%XX...; filename*1*=... continuations.
// used is how many characters of the line stand before it.
std::string FileNameParameter(std::string_view file_name, std::size_t used);

}  // namespace tsk::mime
