// The server-name rules of the TLS policy against reference models.
// The input is split at its first NUL: a dNSName pattern and a server name.
// - parse_ip must agree with the C library's inet_pton on both halves (plain
//   IPv4, IPv6 with or without brackets).
// - dns_matches must agree with a model written the long way: labels split
//   on dots, compared one by one, "*" allowed only as the whole first label
//   of a pattern of three labels or more, standing for one host label.
// - check_name must never let an address be matched by a dNSName, nor a DNS
//   name by an iPAddress.

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "tlspolicy/policy.h"

namespace {

namespace tp = tsk::tlspolicy;

std::size_t model_parse_ip(std::string_view text, unsigned char out[16]) {
    std::string s(text);
    if (s.find('\0') != std::string::npos) return 0;
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']')
        return ::inet_pton(AF_INET6, s.substr(1, s.size() - 2).c_str(), out) == 1 ? 16 : 0;
    if (::inet_pton(AF_INET, s.c_str(), out) == 1) return 4;
    if (::inet_pton(AF_INET6, s.c_str(), out) == 1) return 16;
    return 0;
}

std::vector<std::string> labels(std::string_view name) {
    std::vector<std::string> out(1);
    for (char c : name) {
        if (c == '.') out.emplace_back();
        else out.back() += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}

bool label_ok(const std::string &l) {
    if (l.empty() || l.size() > 63) return false;
    for (char c : l)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

bool name_ok(const std::vector<std::string> &ls, std::size_t text_len) {
    if (text_len > 253) return false;
    for (const std::string &l : ls)
        if (!label_ok(l)) return false;
    return ls.back().find_first_not_of("0123456789") != std::string::npos;
}

std::string_view strip_dot(std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

bool model_matches(std::string_view pattern, std::string_view host) {
    pattern = strip_dot(pattern);
    host = strip_dot(host);
    std::vector<std::string> h = labels(host), p = labels(pattern);
    if (!name_ok(h, host.size())) return false;
    bool wild = !p.empty() && p[0] == "*";
    if (wild) {
        std::vector<std::string> rest(p.begin() + 1, p.end());
        if (rest.size() < 2 || !name_ok(rest, pattern.size() - 2)) return false;
        if (h.size() != p.size()) return false;
        for (std::size_t i = 1; i < h.size(); ++i)
            if (h[i] != p[i]) return false;
        return true;
    }
    return name_ok(p, pattern.size()) && p == h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    std::size_t cut = in.find('\0');
    std::string_view pattern = in.substr(0, cut);
    std::string_view host = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);

    for (std::string_view text : {pattern, host}) {
        unsigned char got[16] = {}, want[16] = {};
        std::size_t n = tp::parse_ip(text, got);
        FUZZ_CHECK(n == model_parse_ip(text, want));
        FUZZ_CHECK(std::memcmp(got, want, n) == 0);
    }

    FUZZ_CHECK(tp::dns_matches(pattern, host) == model_matches(pattern, host));

    unsigned char ip[16];
    std::size_t ip_len = tp::parse_ip(host, ip);
    tp::AltName as_dns{false, pattern};
    tp::AltName as_ip{true, pattern};
    bool dns_hit = tp::check_name(host, std::span(&as_dns, 1)) == tp::Verdict::ok;
    bool ip_hit = tp::check_name(host, std::span(&as_ip, 1)) == tp::Verdict::ok;
    if (ip_len != 0) {
        FUZZ_CHECK(!dns_hit);
        FUZZ_CHECK(ip_hit == (pattern == std::string_view(reinterpret_cast<char *>(ip), ip_len)));
    } else {
        FUZZ_CHECK(!ip_hit);
        FUZZ_CHECK(dns_hit == (!host.empty() && tp::dns_matches(pattern, host)));
    }
    return 0;
}
