// The POP3 status-line exchange: one command out, one status line back.

#include <cstring>

#include "frame/detail.h"
#include "pop3/pop3.h"

namespace tsk {

namespace {

// Status-line reading state: the stored characters so far.
struct LineStore {
    char *reply;
    std::size_t capacity;
    std::size_t length = 0;

    // Takes n received bytes; true once the LF has been taken.
    bool take(const char *p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            char c = p[i];
            if (c == '\r' || c == '\0') continue;
            if (c == '\n') return true;
            // Beyond capacity - 2 characters a byte is dropped; the line
            // still runs on to its LF.
            if (length + 2 < capacity) {
                reply[length++] = c;
                reply[length] = '\0';
            }
        }
        return false;
    }

    Result judge(Result failure) const { return length > 0 && reply[0] == '+' ? kOk : failure; }
};

// The next piece of a line from the connection's read-ahead, up to and
// including its LF, received first when none is there (until deadline_ms).
// got 0 means the server closed the connection. The piece is consumed.
Result next_piece(plat::Socket &sock, std::uint64_t deadline_ms, const char *&piece,
                  std::size_t &got) {
    got = 0;
    if (sock.pending_size() == 0) {
        std::size_t added = 0;
        if (Result rc = plat::fill(sock, deadline_ms, added); rc != kOk || added == 0) return rc;
    }
    piece = sock.pending_data();
    const void *lf = std::memchr(piece, '\n', sock.pending_size());
    got = lf != nullptr ? static_cast<std::size_t>(static_cast<const char *>(lf) - piece) + 1
                        : sock.pending_size();
    sock.consume(got);  // the bytes stay in place until the next fill
    return kOk;
}

Result send_line(plat::Socket &sock, std::string_view command) {
    char line[kPOP3MaxCommand + 2];
    std::size_t n = command.size() < kPOP3MaxCommand ? command.size() : kPOP3MaxCommand;
    std::memcpy(line, command.data(), n);
    line[n] = '\r';
    line[n + 1] = '\n';
    return plat::send_all(sock, line, n + 2);
}

}  // namespace

Result POP3Command(POP3Link &link, std::string_view command, char *reply, std::size_t capacity,
                   Result failure) {
    if (!command.empty()) {
        if (link.log != nullptr) link.log->client(command);
        Result rc = send_line(link.sock, command);
        if (rc != kOk) return rc;
    }

    plat::Buffer own;
    if (reply == nullptr) {
        Result rc = plat::alloc_zeroed(kPOP3StatusBufferSize, own);
        if (rc != kOk) return rc;
        reply = own.data();
        capacity = kPOP3StatusBufferSize;
    }
    // The line is kept NUL-terminated as it grows, and the last byte is
    // never used: only those need zeroing, not the whole (maybe 64 KiB) area.
    if (capacity > 0) {
        reply[0] = '\0';
        reply[capacity - 1] = '\0';
    }

    LineStore line{reply, capacity};
    const std::uint64_t deadline = plat::reply_deadline(link.sock);
    for (;;) {
        const char *piece = nullptr;
        std::size_t got = 0;
        Result rc = next_piece(link.sock, deadline, piece, got);
        if (rc != kOk) return rc;
        // A closed connection ends the exchange; what came before it is no
        // complete line.
        if (got == 0) return failure;
        if (line.take(piece, got)) {
            if (link.log != nullptr) link.log->server(std::string_view(reply, line.length));
            Result judged = line.judge(failure);
            if (judged != kOk)  // the server's reason goes with the failure
                detail::set(judged, "server: " + std::string(reply, line.length));
            return judged;
        }
    }
}

Result POP3MultiLine(POP3Link &link, char *text, std::size_t capacity, std::size_t &size,
                     bool &cut) {
    size = 0;
    cut = false;
    if (capacity == 0) return kInvalidParameter;
    text[0] = '\0';
    const std::uint64_t deadline = plat::reply_deadline(link.sock);
    bool line_start = true;
    bool first_dot = false;  // the line so far is exactly "."
    for (;;) {
        const char *piece = nullptr;
        std::size_t got = 0;
        if (Result rc = next_piece(link.sock, deadline, piece, got); rc != kOk) return rc;
        if (got == 0) return POP3ERR_LOST;  // closed before the "." line
        for (std::size_t i = 0; i < got; ++i) {
            char c = piece[i];
            if (c == '\r' || c == '\0') continue;
            if (c == '\n') {
                if (first_dot) return kOk;  // the terminating line
                if (size + 1 < capacity)
                    text[size++] = '\n';
                else
                    cut = true;
                text[size] = '\0';
                line_start = true;
                continue;
            }
            bool was_start = line_start;
            line_start = false;
            if (was_start && c == '.') {
                first_dot = true;  // a leading dot is stuffing, or the end line
                continue;
            }
            first_dot = false;
            if (size + 1 < capacity)
                text[size++] = c;
            else
                cut = true;
            text[size] = '\0';
        }
    }
}

}  // namespace tsk
