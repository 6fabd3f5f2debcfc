// The reader of pipelined replies against a line model. Input: one byte
// choosing how many replies are read (1 to 4), the expected code and the
// piece sizes, then the server's bytes. The model: lines end at LF, CR and
// NUL are dropped, a line keeps 1023 characters; a reply runs to the first
// line whose fourth character is not "-", whatever the codes of the lines
// before it; its first line decides (0 when it starts with the code, else
// the failure code); the end of the stream inside a reply gives the failure
// code for it and every reply after it. Every byte after the last reply's
// LF is left unread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "reply_wire.h"
#include "smtp/transaction.h"

namespace {

constexpr const char *kCodes[] = {"250", "354", "235", "221"};
constexpr tsk::Result kFailure = 42;

struct Reply {
    tsk::Result result = kFailure;
    std::string kept;
};

// One reply from in at pos; pos moves past it. False at the end of the
// stream before the reply's last line.
bool model_reply(std::string_view in, std::size_t &pos, const char *code, Reply &out) {
    std::string line;
    bool first = true;
    std::string all;
    for (; pos < in.size(); ++pos) {
        char c = in[pos];
        if (c == '\r' || c == '\0') continue;
        if (c != '\n') {
            if (line.size() < 1023) line += c;
            continue;
        }
        all += line + "\n";
        if (first) out.result = line.compare(0, 3, code) == 0 ? tsk::kOk : kFailure;
        first = false;
        if (!(line.size() >= 4 && line[3] == '-')) {
            ++pos;
            out.kept = all.substr(0, 4095);
            return true;
        }
        line.clear();
    }
    out.result = kFailure;
    out.kept = all.substr(0, 4095);
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const int count = (data[0] & 3) + 1;
    const char *code = kCodes[(data[0] >> 2) & 3];
    std::string_view in(reinterpret_cast<const char *>(data + 1), size - 1);

    fuzzwire::Wire wire;
    fuzzwire::open_wire(wire, in, data[0] >> 4);
    std::size_t pos = 0;
    bool ended = false;
    for (int i = 0; i < count; ++i) {
        Reply want;
        if (!ended) ended = !model_reply(in, pos, code, want);
        tsk::SMTPReply reply;
        tsk::Result got = tsk::SMTPReadWholeReply(wire.client, code, kFailure, reply);
        FUZZ_CHECK(got == want.result);
        FUZZ_CHECK(std::string(reply.text, reply.size) == want.kept);
        FUZZ_CHECK(reply.text[reply.size] == '\0');
    }
    if (!ended) FUZZ_CHECK(fuzzwire::unread(wire) == std::string(in.substr(pos)));
    return 0;
}
