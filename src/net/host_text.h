// Host texts as a caller or a settings file writes them: which form a text
// has, decided without any lookup, so that lenient system parsers (trailing
// words, hexadecimal or single-number addresses) never pick an address.
#pragma once

#include <string_view>

namespace tsk::net {

enum class HostForm {
    Invalid,
    Ipv4,  // four decimal parts 0-255, no leading zeros: "192.0.2.1"
    Ipv6,  // an IPv6 literal, bare or in brackets: "::1", "[2001:db8::1]"
    Name,  // letters, digits, hyphens and dots; labels of 1-63, at most 253 in all;
           // never a text a lenient parser reads as a number, nor an
           // all-digit last label
};

// The form of text. A name may end in one dot (the root); an empty text,
// blanks, control bytes and every other byte make it Invalid.
HostForm host_form(std::string_view text);

// text without the one trailing dot a name may have.
std::string_view without_root_dot(std::string_view text);

}  // namespace tsk::net
