// The one TLS policy of the library, checked by its own code after every
// handshake on every system, from facts the TLS backend reads off the
// session: the protocol version, the ephemeral key exchange, the keys and
// signatures of the chain, and the server certificate's alternative names.
// Pure: no I/O, no library calls beyond the standard ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tsk::tlspolicy {

enum class Verdict {
    ok,
    old_protocol,   // older than TLS 1.2
    weak_exchange,  // finite-field Diffie-Hellman under 2048 bits, EC under 256
    weak_signature, // an MD5 or SHA-1 signature below the root
    weak_key,       // RSA, DSA or DH key under 2048 bits, EC under 256
    no_name,        // nothing to check the certificate against
    name_mismatch,  // no alternative name matches the server's name
};

// The reason for a verdict, for the failure detail ("" for ok).
const char *reason(Verdict v);

// Protocol versions as they travel on the wire.
constexpr unsigned kTls12 = 0x0303;

enum class KeyType { rsa, dsa, dh, ec, other };  // other: Ed25519 and the like, always strong
enum class Hash { md5, sha1, sha2_or_better, unknown };

// One certificate of the chain: its public key, and the hash of the
// signature its issuer made over it.
struct CertFacts {
    KeyType key = KeyType::other;
    unsigned key_bits = 0;
    Hash signature = Hash::sha2_or_better;
};

// protocol: wire version. exchange, exchange_bits: the ephemeral key
// exchange (KeyType::dh for finite-field DHE, ec for ECDHE, other when there
// was none; bits 0 when not known, which fails a DHE exchange).
Verdict check_session(unsigned protocol, KeyType exchange, unsigned exchange_bits);

// chain: the server's certificate first, up to but without the trust anchor
// (the root's own signature proves nothing and is not judged).
Verdict check_chain(std::span<const CertFacts> chain);

// One subjectAltName entry: a dNSName as its text, or an iPAddress as its 4
// or 16 raw bytes.
struct AltName {
    bool ip = false;
    std::string_view value;
};

// The server's name as the caller gave it: a DNS name (one trailing dot
// allowed), a dotted IPv4 address, or an IPv6 literal with or without
// brackets. An address is matched only by iPAddress entries, a DNS name only
// by dNSName entries (RFC 6125: exact, ignoring ASCII case, or "*" as the
// whole leftmost label standing for exactly one label, never directly over
// the top-level label). The subject's common name is never used.
Verdict check_name(std::string_view server, std::span<const AltName> names);

// The 4 or 16 bytes of an IP literal into out; the count, or 0 when text is
// not one (a DNS name).
std::size_t parse_ip(std::string_view text, unsigned char out[16]);

// True when the dNSName pattern matches the DNS name host under the rules of
// check_name.
bool dns_matches(std::string_view pattern, std::string_view host);

}  // namespace tsk::tlspolicy
