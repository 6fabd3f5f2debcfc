// What a server offers in its EHLO reply, as far as this library uses it.
#pragma once

#include <string_view>

namespace tsk {

struct SmtpCapabilities {
    bool starttls = false;
    bool smtputf8 = false;    // SMTPUTF8: addresses and headers in UTF-8
    unsigned mechanisms = 0;  // sasl::Mechanism bits from AUTH and AUTH=
    bool pipelining = false;  // commands may go out in groups (RFC 2920)
    bool chunking = false;    // BDAT may carry the message (RFC 3030)
};

// One line of the EHLO reply without its code and separator ("STARTTLS",
// "AUTH PLAIN LOGIN", "AUTH=LOGIN"). Keywords count without regard to case.
void EHLOCapabilityLine(std::string_view text, SmtpCapabilities &caps);

// The whole EHLO reply as received ("250-name ...\r\n250-STARTTLS\r\n250 ...");
// the first line names the server and offers nothing.
SmtpCapabilities EHLOCapabilities(std::string_view reply);

}  // namespace tsk
