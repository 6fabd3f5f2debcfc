// Charset conversion with iconv.

#include "platform/charset.h"

#include <errno.h>
#include <iconv.h>

#include <cstdlib>

#include "text/utf8.h"

namespace tsk::plat {

namespace {

iconv_t cd_of(std::uintptr_t handle) { return reinterpret_cast<iconv_t>(handle); }

}  // namespace

CharsetDecoder::~CharsetDecoder() {
    if (open_) iconv_close(cd_of(handle_));
}

Result CharsetDecoder::open(std::string_view charset) {
    // A second open must first release the descriptor of the earlier charset. With open_ false
    // before iconv_open is tried, a failure leaves feed doing nothing and the destructor with
    // nothing to close twice.
    if (open_) iconv_close(cd_of(handle_));
    open_ = false;
    pending_.clear();
    replaced_ = 0;
    const std::string name(charset);
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return TSKERR_CONFIG;
    handle_ = reinterpret_cast<std::uintptr_t>(cd);
    open_ = true;
    return kOk;
}

void CharsetDecoder::feed(std::string_view piece, bool last, std::string &out) {
    if (!open_) return;
    std::string joined;
    if (!pending_.empty()) {
        // joined owns the held bytes plus the new ones and must outlive the loop, since piece and
        // then in point into it.
        joined = pending_ + std::string(piece);
        piece = joined;
        pending_.clear();
    }
    char *in = const_cast<char *>(piece.data());
    std::size_t in_left = piece.size();
    char buffer[4096];
    while (in_left > 0) {
        char *to = buffer;
        std::size_t to_left = sizeof buffer;
        // iconv moves in and to past what it handled even when it fails, so output made before an
        // error is kept and a full buffer (E2BIG) just goes round again.
        std::size_t rc = iconv(cd_of(handle_), &in, &in_left, &to, &to_left);
        out.append(buffer, static_cast<std::size_t>(to - buffer));
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) continue;
        if (errno == EINVAL && !last) {  // a sequence the next piece completes
            pending_.assign(in, in_left);
            return;
        }
        // Not valid in the charset (EILSEQ), or unfinished at the very end.
        out += text::kReplacement;
        ++replaced_;
        // An unfinished tail counts as one replacement however many bytes it has; an invalid byte
        // is skipped alone and the next one tried.
        if (errno == EINVAL) break;
        ++in;
        --in_left;
    }
    if (last) {
        char *to = buffer;
        std::size_t to_left = sizeof buffer;
        iconv(cd_of(handle_), nullptr, nullptr, &to, &to_left);  // a stateful charset's reset
        out.append(buffer, static_cast<std::size_t>(to - buffer));
    }
}

std::string default_charset() { return "utf-8"; }

}  // namespace tsk::plat
