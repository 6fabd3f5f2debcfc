// The library's own TLS policy: the pure rules (names, protocol, keys,
// signatures) from facts, and the policy table of tests/data/tls_policy.txt
// through the OpenSSL backend against a TLS server on loopback. The Wine tests
// run the same table through the Windows backend.

#include <fcntl.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/detail.h"
#include "platform/platform.h"
#include "platform/tls.h"
#include "support/harness.h"
#include "support/tls_policy_table.h"
#include "support/tls_test_server.h"
#include "tlspolicy/policy.h"
#include "tlspolicy/server_flight.h"

namespace tsk {
namespace {

namespace tp = tlspolicy;
using tp::Verdict;

// Builds the raw four-byte form that an iPAddress entry holds, not its text. ip4(127, 0, 60, 2)
// has length 4 with a zero byte inside, so it must be passed on with its length and not as a C
// string.
std::string ip4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                       static_cast<char>(d)};
}

TEST(TlsPolicyNames, DnsAndIpRules) {
    const std::string loop = ip4(127, 0, 60, 2);
    const std::string neighbour = ip4(127, 0, 60, 3);
    // Sixteen zero bytes are the IPv6 address ::, and setting the last byte to 1 gives ::1. The
    // plain v6 value also serves as an entry whose length does not fit an IPv4 server address.
    const std::string v6(16, '\0');
    std::string v6_one = v6;
    v6_one[15] = 1;
    struct Case {
        const char *server;
        // The first member of an entry is true for an iPAddress, whose value is raw bytes, and
        // false for a dNSName, whose value is text.
        std::vector<tp::AltName> names;
        Verdict want;
    };
    // Most refusals sit next to an accepted twin that differs in one detail, such as a missing
    // letter or a wildcard one label off. The row with the NUL gives its length, 21 = 15 + 1 + 5,
    // because a literal without one would end at the NUL and equal the server name.
    const Case cases[] = {
        {"tls.tessik.test", {{false, "tls.tessik.test"}}, Verdict::ok},
        {"TLS.tessik.Test", {{false, "tls.TESSIK.test"}}, Verdict::ok},
        {"tls.tessik.test.", {{false, "tls.tessik.test"}}, Verdict::ok},
        {"tls.tessik.test", {{false, "tls.tessik.test."}}, Verdict::ok},
        {"tls.tessik.test", {{false, "other.tessik.test"}, {false, "tls.tessik.test"}}, Verdict::ok},
        {"tls.tessik.test", {{false, "tls.tessik.tes"}}, Verdict::name_mismatch},
        {"tls.tessik.test", {{false, "ls.tessik.test"}}, Verdict::name_mismatch},
        {"tls.tessik.test", {}, Verdict::name_mismatch},
        {"", {{false, ""}}, Verdict::no_name},
        // Wildcards: one whole leftmost label, never over the top level.
        {"tls.tessik.test", {{false, "*.tessik.test"}}, Verdict::ok},
        {"a.tls.tessik.test", {{false, "*.tessik.test"}}, Verdict::name_mismatch},
        {"tessik.test", {{false, "*.tessik.test"}}, Verdict::name_mismatch},
        {".tessik.test", {{false, "*.tessik.test"}}, Verdict::name_mismatch},
        {"good.test", {{false, "*.test"}}, Verdict::name_mismatch},
        {"good.test.", {{false, "*.test."}}, Verdict::name_mismatch},
        {"tls.tessik.test", {{false, "t*.tessik.test"}}, Verdict::name_mismatch},
        {"tls.tessik.test", {{false, "*ls.tessik.test"}}, Verdict::name_mismatch},
        {"tls.tessik.test", {{false, "tls.*.test"}}, Verdict::name_mismatch},
        {"tls.tessik.test", {{false, "*.*.test"}}, Verdict::name_mismatch},
        {"tls.tessik.test", {{false, "*"}}, Verdict::name_mismatch},
        {"*.tessik.test", {{false, "*.tessik.test"}}, Verdict::name_mismatch},
        // A dNSName with a NUL inside names nothing.
        {"tls.tessik.test", {{false, std::string_view("tls.tessik.test\0.evil", 21)}},
         Verdict::name_mismatch},
        // An address: only iPAddress entries, never a dNSName, never the CN.
        {"127.0.60.2", {{true, loop}}, Verdict::ok},
        {"127.0.60.2", {{false, "127.0.60.2"}}, Verdict::name_mismatch},
        {"127.0.60.2", {{true, neighbour}}, Verdict::name_mismatch},
        {"127.0.60.2", {{true, v6}}, Verdict::name_mismatch},
        {"tls.tessik.test", {{true, loop}}, Verdict::name_mismatch},
        {"::1", {{true, v6_one}}, Verdict::ok},
        {"[::1]", {{true, v6_one}}, Verdict::ok},
        {"[::1]", {{false, "::1"}}, Verdict::name_mismatch},
        // Texts that are neither an address nor a DNS name match nothing.
        {"0x7f.0.60.2", {{false, "0x7f.0.60.2"}}, Verdict::name_mismatch},
        {"127.0.060.2", {{false, "127.0.060.2"}, {true, loop}}, Verdict::name_mismatch},
        {"2130721794", {{false, "2130721794"}}, Verdict::name_mismatch},
        {"tls tessik.test", {{false, "tls tessik.test"}}, Verdict::name_mismatch},
    };
    for (const Case &c : cases) {
        std::string shown;
        // Only for the failure message: values are cut to 30 characters, and the bytes of an
        // address appear as they are.
        for (const tp::AltName &n : c.names)
            shown += (n.ip ? " IP:" : " DNS:") + std::string(n.value.substr(0, 30));
        EXPECT_EQ(tp::check_name(c.server, c.names), c.want) << c.server << " vs" << shown;
    }
}

// parse_ip returns the number of bytes written, 4 or 16, or 0 when the text is refused.
TEST(TlsPolicyNames, IpLiterals) {
    struct Case {
        const char *text;
        std::size_t size;
        std::vector<unsigned char> bytes;
    };
    // The refused rows mark the edges of the grammar: an octet above 255, a leading zero, trailing
    // text, a zone suffix, and brackets around an IPv4 address. 1:2:3:4:5:6:7::8 already has eight
    // groups, so its :: has nothing left to stand for.
    const Case cases[] = {
        {"127.0.60.2", 4, {127, 0, 60, 2}},
        {"0.0.0.0", 4, {0, 0, 0, 0}},
        {"255.255.255.255", 4, {255, 255, 255, 255}},
        {"256.0.0.1", 0, {}},
        {"1.2.3", 0, {}},
        {"1.2.3.4.", 0, {}},
        {"01.2.3.4", 0, {}},
        {"1.2.3.4 junk", 0, {}},
        {"::", 16, std::vector<unsigned char>(16, 0)},
        {"2001:db8::1", 16, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"[::ffff:127.0.60.2]", 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 60, 2}},
        {"1:2:3:4:5:6:7:8", 16, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"1:2:3:4:5:6:7:8:9", 0, {}},
        {"1:2:3:4:5:6:7::8", 0, {}},
        {"1::2::3", 0, {}},
        {"12345::1", 0, {}},
        {"fe80::1%eth0", 0, {}},
        {":1::", 0, {}},
        {"1:", 0, {}},
        {"[127.0.0.1]", 0, {}},
    };
    for (const Case &c : cases) {
        unsigned char out[16] = {};
        std::size_t n = tp::parse_ip(c.text, out);
        EXPECT_EQ(n, c.size) << c.text;
        // A wrong size has been reported just above, and a refused text leaves no address to
        // compare, so the bytes are looked at only when a size was expected and returned.
        if (n == c.size && n != 0) {
            EXPECT_EQ(std::vector<unsigned char>(out, out + n), c.bytes) << c.text;
        }
    }
}

TEST(TlsPolicyRules, ProtocolKeyExchangeKeysAndSignatures) {
    using tp::Hash;
    using tp::KeyType;
    // The protocol is judged before the key: the second call has an old version and a key of
    // unknown type and size, and the answer is still old_protocol.
    EXPECT_EQ(tp::check_session(0x0301, KeyType::ec, 256), Verdict::old_protocol);
    EXPECT_EQ(tp::check_session(0x0302, KeyType::other, 0), Verdict::old_protocol);
    EXPECT_EQ(tp::check_session(0x0303, KeyType::dh, 1024), Verdict::weak_exchange);
    EXPECT_EQ(tp::check_session(0x0303, KeyType::dh, 2047), Verdict::weak_exchange);
    EXPECT_EQ(tp::check_session(0x0303, KeyType::dh, 2048), Verdict::ok);
    // A size of 0 means that the backend could not tell. For dh that counts as weak, while the
    // next line accepts it for ec, so the two types must not share one minimum check.
    EXPECT_EQ(tp::check_session(0x0303, KeyType::dh, 0), Verdict::weak_exchange);  // unknown
    EXPECT_EQ(tp::check_session(0x0303, KeyType::ec, 0), Verdict::ok);
    EXPECT_EQ(tp::check_session(0x0303, KeyType::ec, 224), Verdict::weak_exchange);
    EXPECT_EQ(tp::check_session(0x0304, KeyType::ec, 256), Verdict::ok);
    // 253 is below the 256 used with ec above, yet it passes: the ec minimum does not apply to the
    // type other.
    EXPECT_EQ(tp::check_session(0x0304, KeyType::other, 253), Verdict::ok);  // X25519

    struct Case {
        const char *what;
        std::vector<tp::CertFacts> chain;
        Verdict want;
    };
    // Passes each rule, so in a chain with strong the other certificate alone decides the verdict.
    const tp::CertFacts strong{KeyType::rsa, 2048, Hash::sha2_or_better};
    // The weak certificate stands first in some rows and second in others, so check_chain has to
    // look past the leaf. Weak signatures come with keys of 2048 bits or more and weak keys with a
    // good hash, which leaves one possible reason per row. The Ed25519 row passes although its
    // hash is unknown.
    const Case cases[] = {
        {"RSA-2048 under SHA-256", {strong, strong}, Verdict::ok},
        {"EC P-256 leaf", {{KeyType::ec, 256, Hash::sha2_or_better}, strong}, Verdict::ok},
        {"Ed25519 leaf", {{KeyType::other, 253, Hash::unknown}}, Verdict::ok},
        {"MD5 leaf", {{KeyType::rsa, 2048, Hash::md5}}, Verdict::weak_signature},
        {"SHA-1 intermediate", {strong, {KeyType::rsa, 4096, Hash::sha1}}, Verdict::weak_signature},
        {"RSA-1024 leaf", {{KeyType::rsa, 1024, Hash::sha2_or_better}}, Verdict::weak_key},
        {"RSA-2047 intermediate", {strong, {KeyType::rsa, 2047, Hash::sha2_or_better}},
         Verdict::weak_key},
        {"DSA-1024 leaf", {{KeyType::dsa, 1024, Hash::sha2_or_better}}, Verdict::weak_key},
        {"EC P-224 leaf", {{KeyType::ec, 224, Hash::sha2_or_better}}, Verdict::weak_key},
        {"RSA key of unknown size", {{KeyType::rsa, 0, Hash::sha2_or_better}}, Verdict::weak_key},
    };
    for (const Case &c : cases) EXPECT_EQ(tp::check_chain(c.chain), c.want) << c.what;
    EXPECT_STRNE(tp::reason(Verdict::name_mismatch), "");
}

// Puts the five-byte TLS record header before the body: the type, the version bytes 3 and 3, and
// the length with the high byte first. A body of 187 bytes gets the length bytes 0 and 187. Two
// bytes hold at most 65535, so longer bodies must be split by the caller.
std::string record(unsigned char type, const std::string &body) {
    return std::string{static_cast<char>(type), 3, 3, static_cast<char>(body.size() >> 8),
                       static_cast<char>(body.size() & 0xff)} +
           body;
}

// A handshake message has its own header of four bytes, the type and a three-byte length, inside
// the record. The two lengths are independent, which is what allows a message to run across
// records.
std::string message(unsigned char type, const std::string &body) {
    return std::string{static_cast<char>(type), static_cast<char>(body.size() >> 16),
                       static_cast<char>((body.size() >> 8) & 0xff),
                       static_cast<char>(body.size() & 0xff)} +
           body;
}

// A DHE ServerKeyExchange with the prime p (g = 2, a short Ys, a dummy signature).
std::string key_exchange(const std::string &p) {
    // Each field has a two-byte length in front. For a p of 129 bytes that is 0 and 129; the tail
    // appended next is g (0, 1, 2), Ys (0, 1, 5) and a two-byte signature (0, 2, x, y).
    std::string body{static_cast<char>(p.size() >> 8), static_cast<char>(p.size() & 0xff)};
    body += p + std::string{0, 1, 2, 0, 1, 5, 0, 2, 'x', 'y'};
    return message(12, body);
}

TEST(TlsPolicyServerFlight, ReadsTheDhPrimeSizeAcrossRecordsAndPieces) {
    const std::string hello = message(2, std::string(38, '\x03'));
    // 129 bytes, but the first is zero and the next, 0xb1, has its top bit set, so the size is 128
    // * 8 = 1024 bits. Counting bytes alone would give 1032. p1023 below has 128 bytes and starts
    // with 0x7f, whose top bit is clear, hence 1023.
    const std::string p1024 = std::string(1, '\0') + '\xb1' + std::string(127, '\x11');
    const std::string p2048 = '\xff' + std::string(255, '\x22');
    const std::string p1023 = '\x7f' + std::string(127, '\x22');
    const std::string flight1024 = hello + key_exchange(p1024);
    struct Case {
        const char *what;
        std::string bytes;
        // 0 means that no prime could be read from the bytes.
        unsigned want;
    };
    // The split at 60 falls inside the prime: hello takes 42 bytes, the next message's header 4
    // and the length of p 2, so the first record ends after 12 of its 129 bytes. In the row with p
    // cut short the record holds 94 of the 256 bytes, and the answer must be 0 and not the size of
    // the part.
    const Case cases[] = {
        {"1024 bits with a leading zero byte", record(22, flight1024), 1024},
        {"2048 bits", record(22, hello + key_exchange(p2048)), 2048},
        {"1023 bits", record(22, key_exchange(p1023)), 1023},
        {"message split over two records",
         record(22, flight1024.substr(0, 60)) + record(22, flight1024.substr(60)), 1024},
        {"an alert record in between",
         record(22, flight1024.substr(0, 60)) + record(21, "\x01\x00") +
             record(22, flight1024.substr(60)),
         1024},
        {"after ChangeCipherSpec the bytes are encrypted",
         record(22, hello) + record(20, "\x01") + record(22, key_exchange(p2048)), 0},
        {"p cut short", record(22, hello + key_exchange(p2048).substr(0, 100)), 0},
        {"no key exchange", record(22, hello), 0},
        {"not TLS at all", "220 mail.example ESMTP\r\n" + record(22, flight1024), 0},
    };
    for (const Case &c : cases) {
        // The answer must not depend on how the bytes arrive: in one piece, one at a time, or in
        // sevens, which do not line up with the five-byte record headers.
        for (std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
            // A new object for each piece size, since it carries what it has read from one feed to
            // the next.
            tlspolicy::ServerFlight flight;
            const auto *bytes = reinterpret_cast<const unsigned char *>(c.bytes.data());
            // The last piece is clipped to what remains: 187 bytes in sevens are 26 full pieces
            // and one of 5.
            for (std::size_t i = 0; i < c.bytes.size(); i += piece)
                flight.feed(std::span(bytes + i, std::min(piece, c.bytes.size() - i)));
            EXPECT_EQ(flight.dh_prime_bits(), c.want) << c.what << ", pieces of " << piece;
        }
    }
}

// Every row of the policy table through the OpenSSL backend: the handshake's
// result, the reason left for a refusal, and a working session otherwise.
TEST(TlsPolicyTable, EveryRowThroughTheOpenSslBackend) {
    test::TlsPolicyTable table;
    // An empty table would let the loop below pass without testing anything.
    ASSERT_FALSE(table.rows().empty());
    for (const test::TlsPolicyTable::Row &row : table.rows()) {
        SCOPED_TRACE(row.id);
        test::TlsTestServer server(table.server_config(row, "127.0.60.2"),
                                   test::TlsTestServer::echo);
        plat::Socket sock;
        std::uint32_t addr = 0;
        // The address is fixed and row.name goes only into the options, so a row can use a name
        // that resolves nowhere. A failed ASSERT here ends the whole test and not just this row.
        ASSERT_EQ(plat::resolve_ipv4("127.0.60.2", addr), kOk);
        ASSERT_EQ(plat::tcp_connect(addr, server.port(), 10000, sock), kOk);
        int fd = static_cast<int>(sock.native());
        ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
        plat::tls::Options options;
        options.host_name = row.name.c_str();
        options.verify = row.verify;
        options.ca_file = table.ca_file().c_str();
        plat::tls::SessionPtr session;
        // Drops a reason left by an earlier row; otherwise the check for a non-empty reason below
        // could pass on old text.
        detail::clear();
        Result r = plat::tls::handshake(sock.native(), options, 10000, session);
        // The table holds the expected result as text, so the number is converted before it is
        // compared.
        EXPECT_EQ(std::to_string(r), row.result);
        if (r != kOk) {
            EXPECT_FALSE(detail::get(r).empty()) << "no reason for " << r;
            continue;
        }
        const std::string line = "EHLO policy\r\n";
        ASSERT_EQ(plat::tls::send_all(*session, sock.native(), line.data(), line.size(), 5000),
                  kOk);
        std::string back;
        // One deadline for the whole echo, however many reads it takes.
        std::uint64_t deadline = plat::monotonic_ms() + 5000;
        while (back.size() < line.size()) {
            char buf[64];
            std::size_t got = 0;
            ASSERT_EQ(plat::tls::recv_some(*session, sock.native(), buf, sizeof buf, got, deadline),
                      kOk);
            // An end of the connection is reported as kOk with no bytes. Without this check the
            // loop would keep asking for bytes that cannot come.
            ASSERT_NE(got, 0u);
            back.append(buf, got);
        }
        EXPECT_EQ(back, line);
        plat::tls::close_notify(*session, sock.native());
    }
}

}  // namespace
}  // namespace tsk
