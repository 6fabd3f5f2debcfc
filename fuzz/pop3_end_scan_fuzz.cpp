// The message-data terminator scan against a naive search. The first byte
// picks the piece sizes; the rest is the data, fed in pieces in order. The
// scanner must report the end exactly where a search of CR LF "." CR LF in
// CR LF + data ends, in the piece that completes it, and nowhere before.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "pop3/pop3.h"

using tsk::POP3EndScan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    unsigned seed = data[0];
    std::string_view body(reinterpret_cast<const char *>(data + 1), size - 1);

    // The data begin as if a line had just ended before them.
    std::string framed = "\r\n" + std::string(body);
    std::size_t hit = framed.find("\r\n.\r\n");
    std::size_t expected_end =
        hit == std::string::npos ? POP3EndScan::kNotFound : hit + 5 - 2;  // in body offsets

    POP3EndScan scan;
    std::size_t pos = 0;
    std::size_t found_at = POP3EndScan::kNotFound;
    unsigned state = seed * 2654435761u + 1;
    while (pos < body.size()) {
        // Piece sizes from 0 up: mostly small (1..4, where the split points
        // matter), sometimes large.
        state = state * 1103515245u + 12345u;
        unsigned pick = (state >> 16) & 0xff;
        std::size_t n = pick < 200 ? pick % 5 : pick % 64 * 7;
        if (n > body.size() - pos) n = body.size() - pos;
        std::size_t r = scan.feed(body.data() + pos, n);
        if (r != POP3EndScan::kNotFound) {
            FUZZ_CHECK(r >= 1 && r <= n);
            found_at = pos + r;
            break;
        }
        pos += n;
    }
    FUZZ_CHECK(found_at == expected_end);

    // The same data in one piece give the same answer.
    POP3EndScan whole;
    std::size_t r = whole.feed(body.data(), body.size());
    FUZZ_CHECK(r == expected_end);
    return 0;
}
