// The IDNA form of a domain name, from the system (libidn2 on POSIX,
// IdnToAscii on Windows).
#pragma once

#include <string>
#include <string_view>

namespace tsk::plat {

// The A-label form of a domain given in UTF-8 ("bücher.example" ->
// "xn--bcher-kva.example"), IDNA2008 without the transitional mapping: "ß"
// stays a letter of its own ("straße" -> "xn--strae-oqa"), as "ς" does.
// False when the domain has no such form.
bool domain_to_ascii(std::string_view domain, std::string &out);

}  // namespace tsk::plat
