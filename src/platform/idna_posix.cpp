// IDNA with libidn2.

#include "platform/idna.h"

#include <idn2.h>

namespace tsk::plat {

bool domain_to_ascii(std::string_view domain, std::string &out) {
    // The view may lack the ending NUL that libidn2 reads up to.
    const std::string in(domain);
    char *ascii = nullptr;
    int rc = idn2_to_ascii_8z(in.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) return false;
    out = ascii;
    // libidn2 allocated this text, so its own call releases it, once copied.
    idn2_free(ascii);
    return true;
}

}  // namespace tsk::plat
