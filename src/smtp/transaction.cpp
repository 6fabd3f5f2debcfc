/*
 * Carries one message's envelope, and its chunks under BDAT, over a connection without waiting for
 * each answer. Commands are queued as text in group_, and each leaves an entry in awaited_ with
 * the code it needs and the error its refusal means; replies are later matched to these entries
 * from the front. A caller runs open_data, or open_chunks followed by chunk calls and finish. The
 * first failure is remembered in first_failure_, so a refusal read late still decides the result.
 */
#include "smtp/transaction.h"

#include <cstring>
#include <string>
#include <string_view>

#include "smtp/address.h"

namespace tsk {

namespace {

constexpr std::size_t kLineCap = 1024;  // a reply line of up to 1023 characters

// "prefix<bare address>" for one address or list entry.
std::string address_command(std::string_view prefix, std::string_view address) {
    // A copy, because the address is normalized in place; the string is then cut at the terminator
    // left there.
    std::string bare(address);
    NormalizeAddress(bare.data());
    bare.resize(std::strlen(bare.c_str()));
    std::string line;
    line.reserve(prefix.size() + bare.size() + 1);
    line += prefix;
    line += bare;
    line += '>';
    return line;
}

// Walks the list with the same NextListEntry that add_envelope uses, so the count equals the
// number of RCPT TO commands. A null list counts as 0.
std::size_t entries_in(const char *list) {
    if (list == nullptr) return 0;
    std::size_t n = 0;
    std::string_view rest(list);
    while (!NextListEntry(rest).empty()) ++n;
    return n;
}

// Appends the line and a '\n' as far as they fit, keeping one byte for the terminator. With room
// for 5 and a line of 7, five characters are stored and cut is set; with room for exactly 7, just
// the '\n' is lost, and cut is set too.
void keep_line(SMTPReply &out, const char *line, std::size_t len) {
    std::size_t room = sizeof out.text - 1 - out.size;
    std::size_t n = len + 1 <= room ? len + 1 : room;
    if (n < len + 1) out.cut = true;
    std::memcpy(out.text + out.size, line, n <= len ? n : len);
    if (n == len + 1) out.text[out.size + len] = '\n';
    out.size += n;
    out.text[out.size] = '\0';
}

}  // namespace

std::size_t RecipientCount(const Envelope &env) {
    return entries_in(env.to) + entries_in(env.cc) + entries_in(env.bcc);
}

Result SMTPReadWholeReply(plat::Socket &sock, const char *code, Result failure,
                          SMTPReply &reply) {
    reply.size = 0;
    reply.cut = false;
    reply.text[0] = '\0';
    // Taken once, before the loop, so all reads for this reply share one deadline.
    const std::uint64_t deadline = plat::reply_deadline(sock);
    char line[kLineCap];
    std::size_t len = 0;
    bool first = true;
    bool matched = false;
    for (;;) {
        if (sock.pending_size() == 0) {
            std::size_t got = 0;
            if (Result r = plat::fill(sock, deadline, got); r != kOk) return r;
            if (got == 0) return failure;  // the server closed the connection
        }
        const char *chunk = sock.pending_data();
        const std::size_t have = sock.pending_size();
        const char *lf = static_cast<const char *>(std::memchr(chunk, '\n', have));
        // Takes no more than one line. What follows the '\n' stays pending in the socket, since
        // with pipelining it may belong to the next reply.
        std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - chunk) + 1 : have;
        for (std::size_t i = 0; i < take; ++i) {
            char c = chunk[i];
            if (c == '\r' || c == '\0') continue;
            // Characters past the cap are dropped, but reading goes on to the line's end, so the
            // next line starts in the right place.
            if (c != '\n' && len < kLineCap - 1) line[len++] = c;
        }
        sock.consume(take);
        if (lf == nullptr) continue;

        keep_line(reply, line, len);
        // The first line alone decides: "250-A" then "250 B" matches "250", and the later line
        // just ends the reply.
        if (first) matched = len >= 3 && std::memcmp(line, code, 3) == 0;
        first = false;
        if (!(len >= 4 && line[3] == '-')) return matched ? kOk : failure;
        len = 0;
    }
}

// Queues without sending. The code pointer is stored as it is, so it must stay valid until the
// reply is read; the callers pass literals.
void PipelinedTransaction::add(std::string_view command, const char *code, Result failure) {
    if (log_ != nullptr) log_->client(command);
    group_ += command;
    group_ += "\r\n";
    ++group_commands_;
    awaited_.push_back(Awaited{code, failure});
}

Result PipelinedTransaction::send_group() {
    if (group_.empty()) return kOk;
    Result r = plat::send_all(sock_, group_.data(), group_.size());
    group_.clear();
    group_commands_ = 0;
    return r;
}

// Reads replies in order until only outstanding are still due; the first
// failure is kept and stays the result.
Result PipelinedTransaction::read_until(std::size_t outstanding) {
    SMTPReply reply;
    while (awaited_.size() > outstanding) {
        // Copied out, since pop_front destroys the element.
        const Awaited due = awaited_.front();
        awaited_.pop_front();
        Result r = SMTPReadWholeReply(sock_, due.code, due.failure, reply);
        if (log_ != nullptr) {
            std::string_view text(reply.text, reply.size);
            while (!text.empty()) {
                std::size_t lf = text.find('\n');
                log_->server(text.substr(0, lf));
                text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
            }
        }
        // A refusal doesn't stop the loop, because replies to the later commands are still on
        // their way. If MAIL FROM and then RCPT TO are refused, the result stays SMTPERR_SENDER.
        if (r != kOk && first_failure_ == kOk) first_failure_ = r;
        if (r != kOk && r != due.failure) break;  // the connection failed: nothing more comes
    }
    return first_failure_;
}

// MAIL FROM and every RCPT TO into the group; a full group goes out and is
// answered before the next one starts. then_send sends the last group too.
Result PipelinedTransaction::add_envelope(const Envelope &env, bool then_send) {
    std::string mail = address_command("MAIL FROM:<", env.sender != nullptr ? env.sender : "");
    if (env.smtputf8) mail += " SMTPUTF8";
    add(std::move(mail), "250", SMTPERR_SENDER);
    for (const char *list : {env.to, env.cc, env.bcc}) {
        if (list == nullptr) continue;
        std::string_view rest(list);
        for (std::string_view entry = NextListEntry(rest); !entry.empty();
             entry = NextListEntry(rest)) {
            // MAIL FROM counts too: the first group holds it and 99 recipients, and the 100th
            // recipient starts the second group.
            if (group_commands_ >= kGroupCommands) {
                if (Result r = send_group(); r != kOk) return r;
                if (Result r = read_until(0); r != kOk) return r;
            }
            add(address_command("RCPT TO:<", entry), "250", SMTPERR_RECIPIENTS);
        }
    }
    if (!then_send) return kOk;
    if (Result r = send_group(); r != kOk) return r;
    return read_until(0);
}

Result PipelinedTransaction::open_data(const Envelope &env) {
    // The last group is left queued so that DATA joins it. A refusal in an earlier, full group
    // returns here, before DATA is queued.
    if (Result r = add_envelope(env, false); r != kOk) return r;
    add("DATA", "354", SMTPERR_DATA);
    if (Result r = send_group(); r != kOk) return r;
    return read_until(0);
}

Result PipelinedTransaction::open_chunks(const Envelope &env) {
    return add_envelope(env, RecipientCount(env) != 1);
}

Result PipelinedTransaction::chunk(const char *data, std::size_t n, bool in_batch, bool last) {
    // awaited_ also lists queued commands, so reading while group_ holds some could wait for
    // answers to commands the server has not received.
    if (group_.empty()) {
        if (Result r = read_until(1); r != kOk) return r;
    }
    std::string line = "BDAT " + std::to_string(n);
    if (last) line += " LAST";
    add(line, "250", SMTPERR_TRANSFER);
    // The commands go right in front of the data when there is room for
    // them, so that all of it leaves in one send.
    if (in_batch && group_.size() <= headroom_) {
        // data is the writer's batch area, and headroom_ bytes before it are free.
        char *start = const_cast<char *>(data) - group_.size();
        std::memcpy(start, group_.data(), group_.size());
        // Added up before group_ is cleared. A last chunk of 8192 bytes with nothing else queued
        // has the 16 bytes "BDAT 8192 LAST\r\n" in front, so 8208 bytes go out.
        const std::size_t total = group_.size() + n;
        group_.clear();
        group_commands_ = 0;
        return plat::send_all(sock_, start, total);
    }
    if (Result r = send_group(); r != kOk) return r;
    // A chunk of size 0 is complete with its command line.
    return n == 0 ? kOk : plat::send_all(sock_, data, n);
}

Result PipelinedTransaction::finish() {
    if (Result r = send_group(); r != kOk) return r;
    return read_until(0);
}

}  // namespace tsk
