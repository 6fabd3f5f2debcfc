// Host texts against the system's own parsers: a text is an IPv4 address
// exactly when inet_pton takes it as one, an IPv6 literal (bare or in
// brackets) exactly when inet_pton takes it as IPv6, and a text called a name
// is never something the lenient inet_aton reads as an address, and holds only
// letters, digits, hyphens and dots.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "net/host_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const tsk::net::HostForm form = tsk::net::host_form(text);
    const bool has_nul = text.find('\0') != std::string::npos;
    unsigned char buf[16];
    const bool v4 = !has_nul && inet_pton(AF_INET, text.c_str(), buf) == 1;
    FUZZ_CHECK((form == tsk::net::HostForm::Ipv4) == v4);

    std::string bare = text;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    const bool v6 = !has_nul && !v4 && bare.find(':') != std::string::npos &&
                    inet_pton(AF_INET6, bare.c_str(), buf) == 1;
    FUZZ_CHECK((form == tsk::net::HostForm::Ipv6) == v6);

    if (form == tsk::net::HostForm::Name) {
        for (char c : text)
            FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.');
        in_addr addr{};
        FUZZ_CHECK(inet_aton(text.c_str(), &addr) == 0);
    }
    return 0;
}
