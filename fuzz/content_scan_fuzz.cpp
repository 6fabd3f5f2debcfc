// The text/binary verdict against a table of the byte classes: text when
// every byte is a tab, LF, CR or 0x20..0x7E; binary (uuencode) at the first
// other byte, 0xFF included. A verdict of text holds for every prefix too,
// and a binary verdict for every extension.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "smtp/send_requests.h"
#include "tessik32.h"

namespace {

bool text_byte(unsigned c) {
    if (c == 0x09 || c == 0x0A || c == 0x0D) return true;
    return c >= 0x20 && c <= 0x7E;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::size_t first_binary = size;
    for (std::size_t i = 0; i < size; ++i)
        if (!text_byte(data[i])) {
            first_binary = i;
            break;
        }
    std::uint32_t verdict = tsk::ScanContent(data, size);
    FUZZ_CHECK(verdict == (first_binary == size ? ENCODE_TEXT : ENCODE_UU));
    // The bytes before the first binary one are text on their own; with it, binary.
    FUZZ_CHECK(tsk::ScanContent(data, first_binary) == ENCODE_TEXT);
    if (first_binary < size) FUZZ_CHECK(tsk::ScanContent(data, first_binary + 1) == ENCODE_UU);
    return 0;
}
