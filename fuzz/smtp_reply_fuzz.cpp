// The SMTP reply reader against a line model. Input: one byte choosing the
// expected code and the piece sizes, then the server's bytes. The model:
// lines end at LF, CR and NUL are dropped, a line keeps 1023 characters;
// "ccc-" lines of a 3-character expected code are continuation lines; the
// first other complete line decides (0 when it starts with the code, else
// the failure code); the end of the stream before it gives the failure
// code. The lines read are kept as text (each with LF, 4095 bytes at most,
// cut when more), and every byte after the deciding LF is left unread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "reply_wire.h"
#include "smtp/command.h"

namespace {

constexpr const char *kExpected[] = {"250", "354", "220", "2", "221", "25", "250", "334"};
constexpr tsk::Result kFailure = 42;

struct Model {
    tsk::Result result = kFailure;
    std::string kept;
    bool cut = false;
    std::string rest;
};

Model model(std::string_view in, std::string_view expected) {
    Model m;
    std::string all;  // every kept line, uncut
    std::string line;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '\r' || c == '\0') continue;
        if (c != '\n') {
            if (line.size() < 1023) line += c;
            continue;
        }
        all += line + "\n";
        bool continuation = expected.size() == 3 && line.size() >= 4 &&
                            line.compare(0, 3, expected) == 0 && line[3] == '-';
        if (!continuation) {
            // A three-digit code is the whole first word: "2500" or "250," is not 250.
            bool matches = line.compare(0, expected.size(), expected) == 0 &&
                           (expected.size() != 3 || line.size() == 3 || line[3] == ' ' ||
                            line[3] == '\t');
            m.result = matches ? tsk::kOk : kFailure;
            m.rest = std::string(in.substr(i + 1));
            break;
        }
        line.clear();
    }
    m.kept = all.substr(0, 4095);
    m.cut = all.size() > 4095;
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const char *expected = kExpected[data[0] & 7];
    std::string_view in(reinterpret_cast<const char *>(data + 1), size - 1);
    Model want = model(in, expected);

    fuzzwire::Wire wire;
    fuzzwire::open_wire(wire, in, data[0] >> 3);
    tsk::SMTPReply reply;
    tsk::Result got = tsk::SMTPCommand(wire.client, "NOOP", expected, kFailure, &reply);
    FUZZ_CHECK(got == want.result);
    FUZZ_CHECK(std::string(reply.text, reply.size) == want.kept);
    FUZZ_CHECK(reply.text[reply.size] == '\0');
    FUZZ_CHECK(reply.cut == want.cut);
    FUZZ_CHECK(fuzzwire::unread(wire) == want.rest);
    FUZZ_CHECK(fuzzwire::received(wire) == "NOOP\r\n");
    return 0;
}
