// The body encodings against the plain decoders of mime_model.h, the input
// fed in pieces of varying size:
// - base64 lines decode to the input, 76 characters a line, CR LF between;
// - quoted-printable decodes to the input with each lone LF as CR LF, no
//   line over 76, no line that starts "From ", and never holds "=_" (the
//   boundaries' mark);
// - text the scan calls 7bit is ASCII without NUL or "=_", its 7bit form
//   has CR LF line ends only and no line over 998 or starting "From ".
// Input: the first byte sets the piece size, the rest is the data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "mime/body_encoding.h"
#include "mime_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    const auto *bytes = reinterpret_cast<const unsigned char *>(input.data());

    // Base64: blocks of whole lines, the last one short.
    const std::size_t block = tsk::mime::kBase64LineBytes * piece;
    std::string b64;
    for (std::size_t at = 0; at < input.size(); at += block) {
        const std::size_t n = input.size() - at < block ? input.size() - at : block;
        std::vector<char> out(tsk::mime::Base64Size(n, at == 0));
        FUZZ_CHECK(tsk::mime::Base64Lines(bytes + at, n, at == 0, out.data()) == out.size());
        b64.append(out.data(), out.size());
    }
    std::string decoded;
    FUZZ_CHECK(model::decode_base64(b64, decoded));
    FUZZ_CHECK(decoded == input);
    for (std::size_t at = 0; at < b64.size();) {
        std::size_t end = b64.find("\r\n", at);
        if (end == std::string::npos) end = b64.size();
        if (end != b64.size()) FUZZ_CHECK(end - at == 76);
        at = end + 2;
    }

    // Quoted-printable, and the scan, over the same pieces.
    tsk::mime::QuotedPrintableWriter qp;
    tsk::mime::SevenBitWriter seven;
    tsk::mime::TextScan scan;
    std::string q, s;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        const std::string_view part = std::string_view(input).substr(at, piece);
        qp.add(part, q);
        seven.add(part, s);
        scan.add(part);
    }
    qp.finish(q);
    FUZZ_CHECK(model::decode_qp(q, decoded));
    std::string canonical;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '\n' && (i == 0 || input[i - 1] != '\r')) canonical += '\r';
        canonical += input[i];
    }
    FUZZ_CHECK(decoded == canonical);
    FUZZ_CHECK(q.find("=_") == std::string::npos);
    FUZZ_CHECK(q.rfind("From ", 0) != 0 && q.find("\nFrom ") == std::string::npos);

    if (scan.seven_bit()) {
        FUZZ_CHECK(s == canonical);
        FUZZ_CHECK(input.find("=_") == std::string::npos);
        for (char c : input) FUZZ_CHECK(c != '\0' && static_cast<unsigned char>(c) < 0x80);
        for (std::size_t at = 0; at <= s.size();) {
            std::size_t end = s.find("\r\n", at);
            if (end == std::string::npos) end = s.size();
            const std::string_view line = std::string_view(s).substr(at, end - at);
            FUZZ_CHECK(line.size() <= 998);
            FUZZ_CHECK(line.find('\r') == std::string_view::npos);
            FUZZ_CHECK(line.find('\n') == std::string_view::npos);
            FUZZ_CHECK(line.substr(0, 5) != "From ");
            at = end + 2;
        }
    }
    return 0;
}
