/*
 * Follows the server's byte stream through two nested layers, records and the handshake messages
 * inside them, to measure the prime of a ServerKeyExchange. Progress is kept in members, so a
 * header or the prime may be split at any byte between calls. Once a size is found or the stream
 * is given up, further input is ignored.
 */
#include "tlspolicy/server_flight.h"

namespace tsk::tlspolicy {

namespace {
constexpr unsigned char kChangeCipherSpec = 20;
constexpr unsigned char kHandshake = 22;
constexpr unsigned char kServerKeyExchange = 12;
constexpr std::size_t kMaxRecord = 16384 + 2048;

unsigned bit_length(unsigned char b) {
    unsigned n = 0;
    while (b != 0) {
        ++n;
        b = static_cast<unsigned char>(b >> 1);
    }
    return n;
}
}  // namespace

void ServerFlight::feed(std::span<const unsigned char> bytes) {
    for (std::size_t i = 0; i < bytes.size() && !stopped_ && bits_ == 0;) {
        // With record_left_ at 0 the next byte belongs to a record header, otherwise to a record's
        // content.
        if (record_left_ == 0) {
            record_header_[record_header_len_++] = bytes[i++];
            if (record_header_len_ < 5) continue;
            record_header_len_ = 0;
            unsigned char type = record_header_[0];
            record_left_ = static_cast<std::size_t>(record_header_[3]) << 8 | record_header_[4];
            if (record_header_[1] != 3 || record_left_ == 0 || record_left_ > kMaxRecord ||
                type == kChangeCipherSpec || type < 20 || type > 23) {
                stopped_ = true;  // encrypted from here on, or not TLS at all
                return;
            }
            in_handshake_record_ = type == kHandshake;
            continue;
        }
        std::size_t take = bytes.size() - i < record_left_ ? bytes.size() - i : record_left_;
        if (in_handshake_record_)
            for (std::size_t k = 0; k < take && bits_ == 0; ++k) handshake_byte(bytes[i + k]);
        // Records of other types are skipped by length, which keeps the next header aligned.
        i += take;
        record_left_ -= take;
    }
}

// One byte of the handshake message stream, which runs across records.
void ServerFlight::handshake_byte(unsigned char b) {
    if (msg_left_ == 0) {
        msg_header_[msg_header_len_++] = b;
        if (msg_header_len_ < 4) return;
        msg_header_len_ = 0;
        msg_left_ = static_cast<std::size_t>(msg_header_[1]) << 16 |
                    static_cast<std::size_t>(msg_header_[2]) << 8 | msg_header_[3];
        in_key_exchange_ = msg_header_[0] == kServerKeyExchange;
        body_seen_ = 0;
        return;
    }
    // Counted for skipped messages too, or the next message header would be looked for in the
    // wrong place.
    --msg_left_;
    if (!in_key_exchange_) return;
    std::size_t at = body_seen_++;
    if (at == 0) {
        p_len_ = static_cast<std::size_t>(b) << 8;
    } else if (at == 1) {
        p_len_ |= b;
        p_zero_bytes_ = 0;
        p_top_seen_ = false;
        if (p_len_ == 0) in_key_exchange_ = false;
    } else if (!p_top_seen_) {
        if (b == 0) {
            ++p_zero_bytes_;
        } else {
            p_top_seen_ = true;
            p_top_bits_ = bit_length(b);
        }
    }
    // Two length bytes come before p, so its last byte is at p_len_ + 1.
    if (in_key_exchange_ && at >= 2 && at == p_len_ + 1) {
        // The last byte of p.
        if (p_top_seen_) {
            // Leading zero bytes do not count: with p_len_ 257, one zero byte and then 0x80, rest
            // is 255 and the size is 255 * 8 + 8 = 2048.
            std::size_t rest = p_len_ - p_zero_bytes_ - 1;
            bits_ = static_cast<unsigned>(rest * 8 + p_top_bits_);
        }
        in_key_exchange_ = false;
    }
    // A message that ends before p does gives no size.
    if (msg_left_ == 0) in_key_exchange_ = false;
}

}  // namespace tsk::tlspolicy
