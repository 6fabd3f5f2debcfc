// What a POP3 server offers in its CAPA response, as far as this library
// uses it.
#pragma once

#include <string_view>

namespace tsk {

struct Pop3Capabilities {
    bool stls = false;
    bool user = false;
    unsigned mechanisms = 0;  // sasl::Mechanism bits from SASL
};

// One capability line ("STLS", "SASL PLAIN XOAUTH2", "USER"); keywords count
// without regard to case.
void POP3CapabilityLine(std::string_view text, Pop3Capabilities &caps);

// The whole CAPA response: "+OK" line, capability lines, then "." (the
// status line and the end line may be left off).
Pop3Capabilities POP3Capabilities(std::string_view response);

}  // namespace tsk
