#include "smtp/command.h"

#include "frame/detail.h"
#include "frame/progress.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tsk {

namespace {

bool line_break(char c) { return c == '\n' || c == '\r'; }

// The "." of the first pair of a line break and "." within [p, end), or
// null. A bare CR or a bare LF counts as a line break as CR LF does: a lax
// receiver may take either as a line end, and so a "." after it as the end
// line. The pair is looked for as such, 16 positions at a time where the
// processor allows.
const char *find_lf_dot(const char *p, const char *end) {
    const char *s = p;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i dot = _mm_set1_epi8('.');
    while (end - s >= 17) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 1));
        __m128i breaks = _mm_or_si128(_mm_cmpeq_epi8(a, lf), _mm_cmpeq_epi8(a, cr));
        int hits = _mm_movemask_epi8(_mm_and_si128(breaks, _mm_cmpeq_epi8(b, dot)));
        if (hits != 0) return s + __builtin_ctz(static_cast<unsigned>(hits)) + 1;
        s += 16;
    }
    for (; end - s >= 2; ++s) {
        if (line_break(s[0]) && s[1] == '.') return s + 1;
    }
    return nullptr;
#else
    // The "." is the rarer byte in most data: look for it, then at the byte before.
    for (s = p + 1; s < end;) {
        const char *d = static_cast<const char *>(std::memchr(s, '.', static_cast<std::size_t>(end - s)));
        if (d == nullptr) return nullptr;
        if (line_break(d[-1])) return d;
        s = d + 1;
    }
    return nullptr;
#endif
}

constexpr std::size_t kReplySize = 1024;  // a reply line of up to 1023 characters

// Adds a reply line and its LF to the kept text, as far as it fits.
void keep_line(SMTPReply *out, const char *line, std::size_t len) {
    if (out == nullptr) return;
    std::size_t room = sizeof out->text - 1 - out->size;  // the NUL stays
    std::size_t n = len + 1 <= room ? len + 1 : room;
    if (n < len + 1) out->cut = true;
    std::memcpy(out->text + out->size, line, n <= len ? n : len);
    if (n == len + 1) out->text[out->size + len] = '\n';
    out->size += n;
    out->text[out->size] = '\0';
}

// Reads reply lines until one decides, all within one deadline from now.
// CR and NUL bytes are dropped, a line keeps at most cap - 1 characters, and
// what follows the deciding LF stays in the connection's read-ahead.
Result read_reply(plat::Socket &sock, char *line, std::size_t cap, const char *expected,
                  Result failure, SMTPReply *out) {
    const std::size_t expected_len = std::strlen(expected);
    const std::uint64_t deadline = plat::reply_deadline(sock);
    std::size_t len = 0;
    for (;;) {
        if (sock.pending_size() == 0) {
            std::size_t got = 0;
            if (Result r = plat::fill(sock, deadline, got); r != kOk) return r;
            if (got == 0) return failure;  // the server closed the connection
        }
        const char *chunk = sock.pending_data();
        const std::size_t have = sock.pending_size();
        const char *lf = static_cast<const char *>(std::memchr(chunk, '\n', have));
        std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - chunk) + 1 : have;
        for (std::size_t i = 0; i < take; ++i) {
            char c = chunk[i];
            if (c == '\r' || c == '\0') continue;
            if (c != '\n' && len < cap - 1) line[len++] = c;
        }
        sock.consume(take);
        if (lf == nullptr) continue;

        keep_line(out, line, len);
        bool continuation = expected_len == 3 && len >= 4 &&
                            std::memcmp(line, expected, 3) == 0 && line[3] == '-';
        if (continuation) {
            std::memset(line, 0, len);
            len = 0;
            continue;
        }
        // The code is the whole first word: "2500" or "354x" is not 250 or 354.
        if (len >= expected_len && std::memcmp(line, expected, expected_len) == 0 &&
            (expected_len != 3 || len == 3 || line[3] == ' ' || line[3] == '\t'))
            return kOk;
        // The server's reason goes with the failure, for the caller to show.
        detail::set(failure, "server: " + std::string(line, len));
        return failure;
    }
}

}  // namespace

Result SMTPCommand(plat::Socket &sock, const char *command, const char *expected,
                   Result failure, SMTPReply *reply_out) {
    if (reply_out != nullptr) {
        reply_out->size = 0;
        reply_out->cut = false;
        reply_out->text[0] = '\0';
    }
    plat::Buffer reply;
    if (Result r = plat::alloc_zeroed(kReplySize, reply); r != kOk) return r;

    if (command != nullptr && command[0] != '\0') {
        // The command and its CR LF leave in one send; a short command is
        // put together in the reply buffer, a long one in a buffer of its own.
        std::size_t n = std::strlen(command);
        plat::Buffer long_line;
        char *out = reply.data();
        if (n + 2 > reply.size()) {
            if (Result r = plat::alloc_zeroed(n + 2, long_line); r != kOk) return r;
            out = long_line.data();
        }
        std::memcpy(out, command, n);
        out[n] = '\r';
        out[n + 1] = '\n';
        Result sent = plat::send_all(sock, out, n + 2);
        if (out == reply.data()) std::memset(out, 0, n + 2);
        if (sent != kOk) return sent;
    }
    if (expected == nullptr || expected[0] == '\0') return kOk;
    return read_reply(sock, reply.data(), reply.size(), expected, failure, reply_out);
}

Result SMTPCommand(plat::Socket &sock, const char *command, const char *expected,
                   Result failure, const SMTPTrace &trace) {
    if (trace.log != nullptr && command != nullptr && command[0] != '\0') {
        if (trace.secret)
            trace.log->client_hidden();
        else
            trace.log->client(command);
    }
    SMTPReply local;
    SMTPReply *reply = trace.reply != nullptr ? trace.reply : &local;
    const bool keep = trace.reply != nullptr || trace.log != nullptr;
    Result r = SMTPCommand(sock, command, expected, failure, keep ? reply : nullptr);
    if (trace.log != nullptr && expected != nullptr && expected[0] != '\0') {
        std::string_view text(reply->text, reply->size);
        while (!text.empty()) {
            std::size_t lf = text.find('\n');
            trace.log->server(text.substr(0, lf));
            text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        }
    }
    return r;
}

std::uint32_t SMTPReceiveTimeoutMs(std::uint32_t seconds) {
    if (seconds == 0) return 30000;
    std::uint64_t ms = static_cast<std::uint64_t>(seconds) * 1000u;
    if (ms < 1000) ms = 1000;
    if (ms > 120000) ms = 120000;
    return static_cast<std::uint32_t>(ms);
}

// ---- message data ---------------------------------------------------------------------

Result MessageWriter::flush() {
    if (used_ == 0) return kOk;
    std::size_t n = used_;
    used_ = 0;
    progress::report(n);
    if (sink_ != nullptr) return sink_->chunk(batch_, n, true, false);
    return plat::send_all(sock_, batch_, n);
}

Result MessageWriter::emit(const char *p, std::size_t n) {
    if (n <= cap_ - used_) {
        std::memcpy(batch_ + used_, p, n);
        used_ += n;
        return kOk;
    }
    if (Result r = flush(); r != kOk) return r;
    if (n >= cap_) {  // large runs go out as they are
        progress::report(n);
        if (sink_ != nullptr) return sink_->chunk(p, n, false, false);
        return plat::send_all(sock_, p, n);
    }
    std::memcpy(batch_, p, n);
    used_ = n;
    return kOk;
}

void MessageWriter::note_tail(const char *p, std::size_t n) {
    if (n >= 2) {
        before_last_ = p[n - 2];
        last_ = p[n - 1];
    } else {
        before_last_ = last_;
        last_ = p[0];
    }
}

Result MessageWriter::put(std::string_view bytes) {
    const char *p = bytes.data();
    std::size_t n = bytes.size();
    if (n == 0) return kOk;
    data_bytes_ += n;
    note_tail(p, n);
    if (sink_ != nullptr) return emit(p, n);  // chunks carry the data as it is
    while (n > 0) {
        if (at_line_start_ && p[0] == '.') {
            if (Result r = emit(".", 1); r != kOk) return r;
        }
        // One run reaches up to the next line that opens with ".", or to the end.
        const char *dot = find_lf_dot(p, p + n);
        std::size_t run = dot != nullptr ? static_cast<std::size_t>(dot - p) : n;
        at_line_start_ = line_break(p[run - 1]);
        if (Result r = emit(p, run); r != kOk) return r;
        p += run;
        n -= run;
    }
    return kOk;
}

Result MessageWriter::room(char *&area, std::size_t &size) {
    if (cap_ - used_ < cap_ / 2 || cap_ - used_ < 2) {
        if (Result r = flush(); r != kOk) return r;
    }
    // n bytes need at most (n + 1) / 2 dots: a stuffed line start needs a
    // CR or LF before it, but for the first. Then n + (n + 1) / 2 <= spare.
    std::size_t spare = cap_ - used_;
    area = batch_ + used_;
    size = sink_ != nullptr ? spare : (2 * spare - 1) / 3;
    return kOk;
}

void MessageWriter::commit(std::size_t n) {
    if (n == 0) return;
    data_bytes_ += n;
    char *d = batch_ + used_;
    note_tail(d, n);
    if (sink_ != nullptr) {
        used_ += n;
        return;
    }
    const bool ends_line = line_break(d[n - 1]);
    const char *first = at_line_start_ && d[0] == '.' ? d : find_lf_dot(d, d + n);
    at_line_start_ = ends_line;
    if (first == nullptr) {  // nothing to stuff: the bytes stay where they are
        used_ += n;
        return;
    }
    // The part from the first stuffed line on moves to the end of the batch,
    // then comes back line by line with its dots. The gap between writing
    // and reading is the free space left by room(), which is at least the
    // count of dots, so writing never overtakes the bytes still to read.
    std::size_t head = static_cast<std::size_t>(first - d);
    std::size_t tail = n - head;
    char *src = batch_ + cap_ - tail;
    std::memmove(src, first, tail);
    char *w = d + head;
    const char *r = src;
    const char *end = src + tail;
    while (r < end) {
        *w++ = '.';
        const char *next = find_lf_dot(r, end);
        const char *stop = next != nullptr ? next : end;
        std::memmove(w, r, static_cast<std::size_t>(stop - r));
        w += stop - r;
        r = stop;
    }
    used_ = static_cast<std::size_t>(w - batch_);
}

Result MessageWriter::put_header_value(std::string_view value) {
    while (!value.empty()) {
        std::size_t cut = value.find_first_of("\r\n");
        if (cut == std::string_view::npos) return put(value);
        if (Result r = put(value.substr(0, cut)); r != kOk) return r;
        if (Result r = put(" "); r != kOk) return r;
        value.remove_prefix(cut + 1);
    }
    return kOk;
}

Result MessageWriter::finish() {
    if (!ends_with_crlf()) {
        if (Result r = put("\r\n"); r != kOk) return r;
    }
    if (sink_ != nullptr) {
        std::size_t n = used_;
        used_ = 0;
        progress::report(n);
        return sink_->chunk(batch_, n, true, true);
    }
    // The end line itself is no message data: it is never stuffed.
    if (Result r = emit(".\r\n", 3); r != kOk) return r;
    return flush();
}

}  // namespace tsk
