// The POP3 status-line exchange: one command out, one status line back.

#include <cstring>

#include "pop3/pop3.h"

namespace tsk {

namespace {

// Bytes looked at per receive while reading a status line.
constexpr std::size_t kPeekSize = 512;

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
            if (length + 2 < capacity) reply[length++] = c;
        }
        return false;
    }

    Result judge(Result failure) const { return length > 0 && reply[0] == '+' ? kOk : failure; }
};

// The next piece of the status line, ending at its LF or before: first from
// the link's pending bytes, then from the socket, looking before taking so
// that nothing past the LF leaves the connection. got 0 means the server
// closed the connection.
Result next_piece(POP3Link &link, char *scratch, const char *&piece, std::size_t &got) {
    got = 0;
    if (link.pending_size > 0) {
        const void *lf = std::memchr(link.pending, '\n', link.pending_size);
        got = lf != nullptr ? static_cast<std::size_t>(static_cast<const char *>(lf) - link.pending) + 1
                            : link.pending_size;
        piece = link.pending;
        link.pending += got;
        link.pending_size -= got;
        return kOk;
    }
    std::size_t seen = 0;
    Result rc = plat::recv_peek(link.sock, scratch, kPeekSize, seen);
    if (rc != kOk || seen == 0) return rc;
    const void *lf = std::memchr(scratch, '\n', seen);
    std::size_t want =
        lf != nullptr ? static_cast<std::size_t>(static_cast<const char *>(lf) - scratch) + 1 : seen;
    piece = scratch;
    return plat::recv_some(link.sock, scratch, want, got);
}

}  // namespace

Result POP3Command(POP3Link &link, std::string_view command, char *reply, std::size_t capacity,
                   Result failure) {
    if (!command.empty()) {
        char line[kPOP3MaxCommand + 2];
        std::size_t n = command.size() < kPOP3MaxCommand ? command.size() : kPOP3MaxCommand;
        std::memcpy(line, command.data(), n);
        line[n] = '\r';
        line[n + 1] = '\n';
        if (link.log != nullptr) link.log->client(std::string_view(line, n + 2));
        Result rc = plat::send_all(link.sock, line, n + 2);
        if (rc != kOk) return rc;
    }

    plat::Buffer own;
    if (reply == nullptr) {
        Result rc = plat::alloc_zeroed(kPOP3StatusBufferSize, own);
        if (rc != kOk) return rc;
        reply = own.data();
        capacity = kPOP3StatusBufferSize;
    } else {
        std::memset(reply, 0, capacity);
    }

    LineStore line{reply, capacity};
    char scratch[kPeekSize];
    for (;;) {
        const char *piece = nullptr;
        std::size_t got = 0;
        Result rc = next_piece(link, scratch, piece, got);
        if (rc != kOk) return rc;
        // A closed connection ends the exchange; what came before it is no
        // complete line.
        if (got == 0) return failure;
        if (line.take(piece, got)) {
            if (link.log != nullptr) link.log->server(std::string_view(reply, line.length));
            return line.judge(failure);
        }
    }
}

Result POP3MultiLine(POP3Link &link, std::string &text, std::size_t cap, unsigned max_lines,
                     Result failure) {
    char stored[kPOP3StatusBufferSize];
    char scratch[kPeekSize];
    for (unsigned lines = 0; lines <= max_lines; ++lines) {
        LineStore line{stored, sizeof stored};
        for (;;) {
            const char *piece = nullptr;
            std::size_t got = 0;
            if (Result rc = next_piece(link, scratch, piece, got); rc != kOk) return rc;
            if (got == 0) return failure;
            if (line.take(piece, got)) break;
        }
        std::string_view seen(stored, line.length);
        if (link.log != nullptr) link.log->server(seen);
        if (seen == ".") return kOk;
        if (text.size() + seen.size() + 1 <= cap) {
            text += seen;
            text += '\n';
        }
    }
    return failure;
}

}  // namespace tsk
