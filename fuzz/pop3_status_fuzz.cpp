// The POP3 status-line reader against a line model. Input: one byte for the
// piece sizes, one for the reply buffer (0: the reader's own), then the
// server's bytes. The model: the line runs to the first LF, CR and NUL are
// dropped, capacity - 2 characters are stored; the result is 0 when the
// stored line starts with "+", the failure code when it does not or the
// stream ends before the LF; every byte after the LF is left unread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "pop3/pop3.h"
#include "reply_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    constexpr tsk::Result kFailure = 42;
    std::size_t capacity = data[1] % 160;  // 0: no buffer of the caller's
    std::string_view in(reinterpret_cast<const char *>(data + 2), size - 2);

    std::string stored;
    bool complete = false;
    std::string rest;
    const std::size_t keep = (capacity == 0 ? tsk::kPOP3StatusBufferSize : capacity);
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '\r' || c == '\0') continue;
        if (c == '\n') {
            complete = true;
            rest = std::string(in.substr(i + 1));
            break;
        }
        if (stored.size() + 2 < keep) stored += c;
    }
    tsk::Result want = complete && !stored.empty() && stored[0] == '+' ? tsk::kOk : kFailure;

    tsk::POP3Link link;
    fuzzwire::Wire wire;
    fuzzwire::open_wire(wire, in, data[0]);
    link.sock = std::move(wire.client);
    // A guard byte past the caller's buffer: nothing is written beyond it.
    std::vector<char> reply(capacity + 1, '\x5A');
    tsk::Result got = tsk::POP3Command(link, "STAT", capacity == 0 ? nullptr : reply.data(),
                                       capacity, kFailure);
    FUZZ_CHECK(got == want);
    if (capacity > 0) {
        FUZZ_CHECK(reply[capacity] == '\x5A');
        FUZZ_CHECK(std::string(reply.data()) == stored);
    }
    wire.client = std::move(link.sock);
    FUZZ_CHECK(fuzzwire::unread(wire) == rest);
    FUZZ_CHECK(fuzzwire::received(wire) == "STAT\r\n");
    return 0;
}
