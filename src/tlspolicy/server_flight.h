// Reads the size of a finite-field DHE group off the server's handshake
// records as they arrive (TLS 1.2 and older, where the ServerKeyExchange
// travels in the clear), for providers that do not report it. Pure: fed the
// raw bytes from the server in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tsk::tlspolicy {

class ServerFlight {
public:
    // The next bytes the server sent, from its first byte on.
    void feed(std::span<const unsigned char> bytes);
    // The bit length of the DH prime p of the first ServerKeyExchange, read
    // as a DHE one (p, g, Ys); 0 while none has been seen whole.
    unsigned dh_prime_bits() const { return bits_; }

private:
    void handshake_byte(unsigned char b);

    bool stopped_ = false;  // after ChangeCipherSpec or bytes that are not TLS records
    unsigned char record_header_[5] = {};
    std::size_t record_header_len_ = 0;
    std::size_t record_left_ = 0;
    bool in_handshake_record_ = false;

    unsigned char msg_header_[4] = {};
    std::size_t msg_header_len_ = 0;
    std::size_t msg_left_ = 0;
    bool in_key_exchange_ = false;

    std::size_t body_seen_ = 0;  // bytes of the ServerKeyExchange body so far
    std::size_t p_len_ = 0;      // its first two bytes
    std::size_t p_zero_bytes_ = 0;
    unsigned p_top_bits_ = 0;    // bit length of p's first non-zero byte
    bool p_top_seen_ = false;
    unsigned bits_ = 0;
};

}  // namespace tsk::tlspolicy
