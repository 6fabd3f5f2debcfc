// The SMTP command/reply exchange and the writer that carries the message
// data after DATA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/result_codes.h"
#include "platform/platform.h"
#include "settings/transcript.h"

namespace tsk {

// The text of one reply for callers that read more than its code (EHLO
// capabilities): every line as read (CR and NUL dropped, at most 1023
// characters each), each ended by LF, continuation lines included, up to
// 4095 bytes in all and NUL-terminated. cut tells that lines did not fit.
struct SMTPReply {
    char text[4096];
    std::size_t size = 0;
    bool cut = false;
};

// Sends command (null or empty: nothing) followed by CR LF in one send, then
// reads the reply when expected is not null or empty. Continuation lines
// ("250-") of a 3-character expected code are read past; the deciding line
// is 0 when its code is expected (followed by a blank or the line end),
// otherwise failure. A connection closed
// while a reply is awaited also gives failure. The whole reply must arrive
// within the connection's receive time-out from the moment it is awaited,
// otherwise 10060. Bytes after the LF of the deciding line stay in the
// connection's read-ahead for the next reply. With reply_out, the reply's
// lines are kept there too (also when the reply fails).
Result SMTPCommand(plat::Socket &sock, const char *command, const char *expected,
                   Result failure, SMTPReply *reply_out = nullptr);

// What an exchange reports besides its result: the transcript gets the
// command (as hidden login data when secret) and each reply line; reply,
// when given, keeps the reply's lines (EHLO lists the capabilities there).
struct SMTPTrace {
    cfg::Transcript *log = nullptr;
    SMTPReply *reply = nullptr;
    bool secret = false;
};
Result SMTPCommand(plat::Socket &sock, const char *command, const char *expected,
                   Result failure, const SMTPTrace &trace);

// The receive time-out for a time-out argument in seconds: 0 selects 30 s,
// anything else is held between 1 s and 120 s.
std::uint32_t SMTPReceiveTimeoutMs(std::uint32_t seconds);

// Where the message data goes instead when it travels in BDAT chunks: each
// full batch, each large run and the rest at finish() come here as one chunk.
// in_batch tells that data lies in the writer's batch area (so the bytes the
// caller set aside before it may be used); last marks the final chunk, which
// may be empty.
class ChunkSink {
public:
    virtual Result chunk(const char *data, std::size_t n, bool in_batch, bool last) = 0;

protected:
    ~ChunkSink() = default;
};

// Every byte of the message data passes this writer. A line that begins with
// "." gets one more "." in front (a line begins after CR LF, and after a bare
// CR or a bare LF too); the line state runs across every piece
// written, so segments and file chunks join seamlessly. Bytes are collected
// in the caller's batch area (at least 3 bytes) and sent in large writes.
// File data can be read straight into the batch: room() names free space,
// commit() takes the bytes put there and stuffs their dots in place.
class MessageWriter {
public:
    MessageWriter(plat::Socket &sock, char *batch, std::size_t cap)
        : sock_(sock), batch_(batch), cap_(cap) {}

    // Hands the data to sink in chunks from now on: no dots are stuffed and
    // no end line is written.
    void use_chunks(ChunkSink &sink) { sink_ = &sink; }

    // Bytes of message data given to put so far (before any "." is added).
    std::uint64_t data_bytes() const { return data_bytes_; }
    MessageWriter(const MessageWriter &) = delete;
    MessageWriter &operator=(const MessageWriter &) = delete;

    // Message data, under the transparency rule.
    Result put(std::string_view bytes);
    // A header value: each CR or LF goes out as a blank, so the value stays
    // on its header line.
    Result put_header_value(std::string_view value);
    // Free space in the batch for up to size bytes of message data, sending
    // what is collected first when less than half the batch is free. The
    // space leaves room for the dots those bytes may need.
    Result room(char *&area, std::size_t &size);
    // Takes the first n bytes written at the last room() as message data.
    void commit(std::size_t n);
    // CR LF unless the data already ends with one, then the end line; all of
    // it is sent before this returns.
    Result finish();
    // Sends what is collected so far (before the dialogue stops on a failure
    // of its own, so the relay has seen every byte written).
    Result flush();

    bool ends_with_crlf() const { return before_last_ == '\r' && last_ == '\n'; }

private:
    Result emit(const char *p, std::size_t n);
    void note_tail(const char *p, std::size_t n);

    plat::Socket &sock_;
    ChunkSink *sink_ = nullptr;
    char *batch_;
    std::size_t cap_;
    std::size_t used_ = 0;
    std::uint64_t data_bytes_ = 0;
    bool at_line_start_ = true;
    // The last two bytes of the data so far; right after DATA the next byte
    // starts a line and nothing is owed before the end line.
    char before_last_ = '\r';
    char last_ = '\n';
};

}  // namespace tsk
