// The mail transaction when the server offers PIPELINING (RFC 2920): the
// envelope commands go out in groups, one send per group, and their replies
// are read afterwards in the order of the commands. With CHUNKING (RFC 3030)
// as well, the message travels in BDAT chunks instead of after DATA.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "frame/result_codes.h"
#include "platform/platform.h"
#include "settings/transcript.h"
#include "smtp/command.h"

namespace tsk {

// The addresses of one message: the sender and the three recipient lists
// (any may be null or empty but the sender).
struct Envelope {
    const char *sender = nullptr;
    const char *to = nullptr;
    const char *cc = nullptr;
    const char *bcc = nullptr;
    bool smtputf8 = false;  // MAIL FROM carries the SMTPUTF8 parameter
};

// The number of recipient entries in the envelope's lists.
std::size_t RecipientCount(const Envelope &env);

// Commands of at most this many go out in one send; a longer envelope is
// sent and answered group by group, so unread replies never fill the
// connection while the client is still sending.
inline constexpr std::size_t kGroupCommands = 100;

class PipelinedTransaction final : public ChunkSink {
public:
    // headroom: the bytes right before the writer's batch area that a chunk's
    // commands may use, so that they leave in the same send as its data.
    PipelinedTransaction(plat::Socket &sock, cfg::Transcript *log, std::size_t headroom)
        : sock_(sock), log_(log), headroom_(headroom) {}
    PipelinedTransaction(const PipelinedTransaction &) = delete;
    PipelinedTransaction &operator=(const PipelinedTransaction &) = delete;

    // MAIL FROM, every RCPT TO and DATA in one send, then every reply in
    // order. 0 once DATA has 354 and every earlier command its 250; otherwise
    // the first failure (SMTPERR_SENDER, SMTPERR_RECIPIENTS, SMTPERR_DATA, or
    // a connection error). After a failure the caller closes the connection
    // without any message data, so an accepted DATA is abandoned.
    Result open_data(const Envelope &env);

    // The transaction for BDAT chunks. With exactly one recipient MAIL FROM
    // and RCPT TO wait to leave in front of the first chunk; with more, they
    // go now and their replies are read before any data.
    Result open_chunks(const Envelope &env);

    // One chunk: "BDAT n" (with " LAST" for the last) and the data in one
    // send. Before it, the replies of every chunk but the one just before are
    // read, so at most two chunks are ever unanswered.
    Result chunk(const char *data, std::size_t n, bool in_batch, bool last) override;

    // Reads every reply still outstanding; 0 when all were the expected ones,
    // otherwise the first failure (SMTPERR_TRANSFER for a refused chunk).
    Result finish();

private:
    struct Awaited {
        const char *code;
        Result failure;
    };
    void add(std::string_view command, const char *code, Result failure);
    Result add_envelope(const Envelope &env, bool then_send);
    Result send_group();
    Result read_until(std::size_t outstanding);

    plat::Socket &sock_;
    cfg::Transcript *log_;
    std::size_t headroom_;
    std::string group_;            // commands not yet sent
    std::size_t group_commands_ = 0;
    std::deque<Awaited> awaited_;  // replies due, in order; those of group_ too until it is sent
    Result first_failure_ = kOk;
};

// Reads one whole reply, every continuation line included whatever its
// code, within the connection's receive time-out; 0 when its first line
// begins with the 3-digit code, otherwise failure. The lines go to reply.
Result SMTPReadWholeReply(plat::Socket &sock, const char *code, Result failure, SMTPReply &reply);

}  // namespace tsk
