// The DHE group size read off the server's handshake records, against a
// model that parses the whole input at once: records until a
// ChangeCipherSpec or a header that is not TLS, their handshake bytes joined,
// then the first ServerKeyExchange whose p is whole and not zero. The
// scanner is fed the same bytes in pieces whose sizes come from the input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "tlspolicy/server_flight.h"

namespace {

unsigned model(std::span<const unsigned char> in) {
    std::vector<unsigned char> hs;
    std::size_t i = 0;
    while (i + 5 <= in.size()) {
        unsigned char type = in[i];
        std::size_t len = static_cast<std::size_t>(in[i + 3]) << 8 | in[i + 4];
        if (in[i + 1] != 3 || len == 0 || len > 16384 + 2048 || type < 21 || type > 23) break;
        std::size_t have = in.size() - (i + 5) < len ? in.size() - (i + 5) : len;
        if (type == 22) hs.insert(hs.end(), in.begin() + i + 5, in.begin() + i + 5 + have);
        i += 5 + len;
    }
    std::size_t at = 0;
    while (at + 4 <= hs.size()) {
        std::size_t len = static_cast<std::size_t>(hs[at + 1]) << 16 |
                          static_cast<std::size_t>(hs[at + 2]) << 8 | hs[at + 3];
        std::size_t body = at + 4;
        std::size_t have = hs.size() - body < len ? hs.size() - body : len;
        if (hs[at] == 12 && have >= 2) {
            std::size_t p_len = static_cast<std::size_t>(hs[body]) << 8 | hs[body + 1];
            if (p_len > 0 && have >= 2 + p_len) {
                std::size_t k = 0;
                while (k < p_len && hs[body + 2 + k] == 0) ++k;
                if (k < p_len) {
                    unsigned top = 0;
                    for (unsigned char b = hs[body + 2 + k]; b != 0; b >>= 1) ++top;
                    return static_cast<unsigned>((p_len - k - 1) * 8 + top);
                }
            }
        }
        at = body + len;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    unsigned step = data[0] % 7 + 1;
    std::span<const unsigned char> in(data + 1, size - 1);
    tsk::tlspolicy::ServerFlight whole, pieces;
    whole.feed(in);
    for (std::size_t i = 0; i < in.size();) {
        std::size_t n = in.size() - i < step ? in.size() - i : step;
        pieces.feed(in.subspan(i, n));
        i += n;
        step = step * 5 % 11 + 1;
    }
    FUZZ_CHECK(whole.dh_prime_bits() == pieces.dh_prime_bits());
    FUZZ_CHECK(whole.dh_prime_bits() == model(in));
    return 0;
}
