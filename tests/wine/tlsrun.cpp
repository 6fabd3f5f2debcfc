// Windows side of the TLS tests under Wine: drives the library's TLS sessions
// over a socket as told by commands read from standard input (one per line,
// arguments separated by tabs) and prints one line per command.
//
//   connect NAME PORT VERIFY CAFILE TIMEOUT [CHECKNAME]
//                      looks NAME up, connects, makes the socket non-blocking
//                      and runs the handshake for CHECKNAME (default NAME;
//                      CAFILE "-": none); a refusal prints its reason last
//   send N [TIMEOUT]   sends N bytes of the test pattern
//   sendtext TEXT      sends TEXT (escapes \r \n \t \\ \xHH)
//   recv N TIMEOUT     receives until N bytes (0: until the peer closes), an
//                      error or the time-out
//   close              sends close_notify, then closes the socket
//   cycle N NAME PORT VERIFY CAFILE
//                      N times connect, handshake, one echo when it succeeds,
//                      close; prints how many handshakes gave the first one's
//                      result and how much the process's handles and private
//                      memory grew after the first round
//   trust PEMFILE      adds the file's first certificate to the ROOT store
//   untrust PEMFILE    removes it again

#include <winsock2.h>
#include <windows.h>
#include <psapi.h>
#include <wincrypt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "frame/detail.h"
#include "platform/platform.h"
#include "platform/tls.h"

namespace {

namespace plat = tsk::plat;

// The product alone, cut to eight bits, would repeat every 256 bytes. The shifted term adds one
// for each further 4096 bytes, so offset 0 gives 0 but offset 4096 gives 1, and a lost or swapped
// block changes the data. The whole pattern repeats after 1048576 bytes.
unsigned char pattern_byte(std::uint64_t i) {
    return static_cast<unsigned char>(i * 131 + (i >> 12));
}

// Running 64-bit hash of received bytes. The state carries over between add calls, so the result
// depends on the bytes and their order but not on how the receives split them.
struct Hash {
    std::uint64_t h = 1469598103934665603ull;
    void add(const char *p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            h ^= static_cast<unsigned char>(p[i]);
            h *= 1099511628211ull;
        }
    }
};

// Turns the escapes of a sendtext argument back into bytes; escape below goes the other way. A
// lone backslash at the very end is kept as it is, and an unknown escape yields the character
// after the backslash.
std::string unescape(const std::string &in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\' || i + 1 >= in.size()) {
            out += in[i];
            continue;
        }
        char c = in[++i];
        // Here i stands on the letter after the backslash, so \x needs two more characters inside
        // the string. A cut-off "\x4" fails that test, drops to the last branch and comes out as
        // "x4".
        if (c == 'r') out += '\r';
        else if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < in.size()) {
            out += static_cast<char>(std::strtoul(in.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

std::string escape(const std::string &s) {
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up compare as large values and print
    // as two hex digits. A signed char would be negative, match the control character test and
    // print sign-extended.
    for (unsigned char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else out += static_cast<char>(c);
    }
    return out;
}

// Members are destroyed in reverse order, so the session goes before the socket it ran over. The
// commands keep the same order when they release the two by hand.
struct Connection {
    plat::Socket sock;
    plat::tls::SessionPtr session;
};

// Reads the whole file and decodes its PEM block to DER. False means the file could not be opened
// or holds no block with the BEGIN and END lines that CRYPT_STRING_BASE64HEADER requires.
bool read_pem_der(const std::string &path, std::vector<BYTE> &der) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::string text;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    std::fclose(f);
    DWORD len = 0;
    // The first call has no output buffer and only reports the decoded size in len; the second one
    // fills der.
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &len, nullptr, nullptr))
        return false;
    der.resize(len);
    return CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                                CRYPT_STRING_BASE64HEADER, der.data(), &len, nullptr, nullptr) != 0;
}

// Adds (or with remove, deletes) the certificate in the current user's ROOT store.
unsigned long change_root(const std::string &path, bool remove) {
    // Returns 0 on success, 2 when the file cannot be read or decoded, and otherwise the Windows
    // error code. Each error is fetched right after the call that failed, because the clean-up
    // calls at the end could overwrite it.
    std::vector<BYTE> der;
    if (!read_pem_der(path, der)) return 2;
    HCERTSTORE root = CertOpenSystemStoreA(0, "ROOT");
    if (root == nullptr) return GetLastError();
    unsigned long rc = 0;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                       static_cast<DWORD>(der.size()));
    if (cert == nullptr) {
        rc = GetLastError();
    } else if (!remove) {
        // Replacing lets trust run twice for the same certificate without failing on the existing
        // entry. The store takes its own copy, so cert is still freed below.
        if (!CertAddCertificateContextToStore(root, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            rc = GetLastError();
    } else {
        // Deletion needs the context that belongs to the store, not the one built from the file,
        // so the stored twin is looked up first. If it is not there, the lookup's error code
        // becomes the result.
        PCCERT_CONTEXT found = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, cert, nullptr);
        if (found == nullptr) rc = GetLastError();
        else if (!CertDeleteCertificateFromStore(found)) rc = GetLastError();  // frees found
    }
    if (cert != nullptr) CertFreeCertificateContext(cert);
    CertCloseStore(root, 0);
    return rc;
}

// Runs the steps as a chain in which r holds the first failure and skips the rest. The printed
// handshake code can therefore also come from the name lookup, the TCP connect or the switch to
// non-blocking mode.
void cmd_connect(Connection &c, const std::vector<std::string> &argv) {
    if (argv.size() < 6) {
        std::printf("usage\n");
        return;
    }
    // A connection left from an earlier command is dropped here without a close_notify, session
    // first.
    c.session.reset();
    c.sock.close();
    // Timing starts before the lookup, so ms covers the name resolution and the TCP connect as
    // well as the handshake.
    std::uint64_t start = plat::monotonic_ms();
    std::uint32_t addr = 0;
    tsk::Result r = plat::resolve_ipv4(argv[1].c_str(), addr);
    if (r == 0) {
        r = plat::tcp_connect(addr, static_cast<std::uint16_t>(std::atoi(argv[2].c_str())), 0,
                              c.sock);
    }
    if (r == 0) {
        u_long on = 1;
        if (ioctlsocket(static_cast<SOCKET>(c.sock.native()), FIONBIO, &on) != 0)
            r = static_cast<tsk::Result>(WSAGetLastError());
    }
    if (r == 0) {
        plat::tls::Options options;
        // The option strings point into argv, which outlives the handshake call.
        options.host_name = argv.size() > 6 ? argv[6].c_str() : argv[1].c_str();
        options.verify = argv[3] == "1";
        options.ca_file = argv[4] == "-" ? nullptr : argv[4].c_str();
        r = plat::tls::handshake(c.sock.native(), options,
                                 static_cast<std::uint32_t>(std::atoi(argv[5].c_str())), c.session);
    }
    std::string why(tsk::detail::get(r));
    // Blanks separate the fields of an output line, so a reason with spaces would be cut at its
    // first word by a reader that splits there.
    for (char &ch : why)
        if (ch == ' ' || ch == '\t') ch = '_';
    std::printf("handshake=%lu ms=%llu why=%s\n", static_cast<unsigned long>(r),
                static_cast<unsigned long long>(plat::monotonic_ms() - start), why.c_str());
}

void cmd_send(Connection &c, const std::string &bytes, std::uint32_t timeout_ms) {
    if (!c.session) {
        std::printf("send=nosession\n");
        return;
    }
    std::uint64_t start = plat::monotonic_ms();
    tsk::Result r = plat::tls::send_all(*c.session, c.sock.native(), bytes.data(), bytes.size(),
                                        timeout_ms);
    std::printf("send=%lu ms=%llu\n", static_cast<unsigned long>(r),
                static_cast<unsigned long long>(plat::monotonic_ms() - start));
}

void cmd_recv(Connection &c, std::uint64_t want, std::uint32_t timeout_ms) {
    if (!c.session) {
        std::printf("recv=nosession\n");
        return;
    }
    std::uint64_t start = plat::monotonic_ms();
    // One absolute deadline serves the whole loop. A peer that trickles data cannot stretch the
    // command by restarting the time-out with each piece.
    std::uint64_t deadline = start + timeout_ms;
    std::vector<char> buffer(20000);
    std::string kept;
    Hash hash;
    std::uint64_t total = 0;
    bool closed = false;
    tsk::Result r = 0;
    while (want == 0 || total < want) {
        std::size_t cap = buffer.size();
        // Asks for no more than is still wanted, so later bytes stay available to the next recv
        // command. For 25000 bytes the first request is 20000 and, if that is filled, the second
        // is 5000.
        if (want != 0 && want - total < cap) cap = static_cast<std::size_t>(want - total);
        std::size_t got = 0;
        r = plat::tls::recv_some(*c.session, c.sock.native(), buffer.data(), cap, got, deadline);
        if (r != 0) break;
        // Success with no bytes means that the peer has closed. A time-out or other error arrives
        // in r instead, and the bytes received before it are still counted and printed.
        if (got == 0) {
            closed = true;
            break;
        }
        hash.add(buffer.data(), got);
        // Only the start of the data is kept for display. One append adds at most 200 bytes to
        // fewer than 200, so kept stays below 400 and is cut to 200 when printed; the hash covers
        // everything.
        if (kept.size() < 200) kept.append(buffer.data(), got < 200 ? got : 200);
        total += got;
    }
    // The text field comes last because the escaped data may contain blanks.
    std::printf("recv=%lu bytes=%llu closed=%d ms=%llu hash=%016llx text=%s\n",
                static_cast<unsigned long>(r), static_cast<unsigned long long>(total),
                closed ? 1 : 0, static_cast<unsigned long long>(plat::monotonic_ms() - start),
                static_cast<unsigned long long>(hash.h), escape(kept.substr(0, 200)).c_str());
}

// The values are signed because the difference of two snapshots can be negative. A query that
// fails leaves its value at 0.
struct Usage {
    long long handles = 0;
    long long private_kb = 0;
};

Usage usage() {
    Usage u;
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles)) u.handles = handles;
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc))
        u.private_kb = static_cast<long long>(pmc.PagefileUsage / 1024);
    return u;
}

// Repeats whole connections to show whether something piles up in the process. The first round
// sets the expected result and, once it is cleaned up, the baseline, which keeps one-time start-up
// costs out of the growth.
void cmd_cycle(const std::vector<std::string> &argv) {
    if (argv.size() < 6) {
        std::printf("usage\n");
        return;
    }
    int rounds = std::atoi(argv[1].c_str());
    tsk::Result first = 0;
    int same = 0;
    Usage base;
    for (int i = 0; i < rounds; ++i) {
        Connection c;
        std::uint32_t addr = 0;
        tsk::Result r = plat::resolve_ipv4(argv[2].c_str(), addr);
        if (r == 0)
            r = plat::tcp_connect(addr, static_cast<std::uint16_t>(std::atoi(argv[3].c_str())), 0,
                                  c.sock);
        u_long on = 1;
        if (r == 0) ioctlsocket(static_cast<SOCKET>(c.sock.native()), FIONBIO, &on);
        if (r == 0) {
            plat::tls::Options options;
            options.host_name = argv[2].c_str();
            options.verify = argv[4] == "1";
            options.ca_file = argv[5] == "-" ? nullptr : argv[5].c_str();
            r = plat::tls::handshake(c.sock.native(), options, 10000, c.session);
        }
        if (r == 0) {
            char echo[4];
            std::size_t got = 0;
            r = plat::tls::send_all(*c.session, c.sock.native(), "abc", 3, 10000);
            if (r == 0)
                r = plat::tls::recv_some(*c.session, c.sock.native(), echo, sizeof echo, got,
                                         plat::monotonic_ms() + 10000);
            // A peer that closes without answering looks like success to recv_some, so it is
            // turned into a failure here.
            if (r == 0 && got == 0) r = 1;
            plat::tls::close_notify(*c.session, c.sock.native());
        }
        if (i == 0) first = r;
        // The first round counts too, so same equals N when all rounds agree.
        if (r == first) ++same;
        // Both must be released before the baseline is taken. Otherwise it would include a live
        // connection that the final snapshot lacks, and the growth would come out too small.
        c.session.reset();
        c.sock.close();
        if (i == 0) base = usage();
    }
    Usage end = usage();
    std::printf("handshake=%lu same=%d handles=%lld private_kb=%lld\n",
                static_cast<unsigned long>(first), same, end.handles - base.handles,
                end.private_kb - base.private_kb);
}

// argv holds at least one element, since main splits only non-empty lines. A known command with
// too few arguments ends up at "unknown", except connect and cycle, which print "usage"
// themselves.
void run(Connection &c, const std::vector<std::string> &argv) {
    const std::string &cmd = argv[0];
    if (cmd == "connect") {
        cmd_connect(c, argv);
    } else if (cmd == "send" && argv.size() > 1) {
        std::uint64_t n = std::strtoull(argv[1].c_str(), nullptr, 10);
        std::string bytes(static_cast<std::size_t>(n), '\0');
        for (std::uint64_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(pattern_byte(i));
        cmd_send(c, bytes, argv.size() > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2].c_str()))
                                           : 10000);
    } else if (cmd == "sendtext" && argv.size() > 1) {
        cmd_send(c, unescape(argv[1]), 10000);
    } else if (cmd == "recv" && argv.size() > 2) {
        cmd_recv(c, std::strtoull(argv[1].c_str(), nullptr, 10),
                 static_cast<std::uint32_t>(std::atoi(argv[2].c_str())));
    } else if (cmd == "close") {
        // The notification needs the session and the open socket, so it goes first. Without a
        // session the command still closes the socket and reports 0.
        if (c.session) plat::tls::close_notify(*c.session, c.sock.native());
        c.session.reset();
        c.sock.close();
        std::printf("close=0\n");
    } else if (cmd == "cycle") {
        cmd_cycle(argv);
    } else if ((cmd == "trust" || cmd == "untrust") && argv.size() > 1) {
        std::printf("%s=%lu\n", cmd.c_str(), change_root(argv[1], cmd == "untrust"));
    } else {
        std::printf("unknown\n");
    }
    // Output to a pipe is buffered in blocks, so without the flush a finished command's line would
    // be lost if the process were killed.
    std::fflush(stdout);
}

}  // namespace

int main() {
    if (plat::socket_layer_start() != 0) return 2;
    Connection c;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> argv;
        std::size_t start = 0;
        // Splits at every tab: "recv", tab, "0", tab, "5000" gives three arguments, and two tabs
        // in a row give an empty one.
        for (;;) {
            std::size_t tab = line.find('\t', start);
            argv.push_back(
                line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        run(c, argv);
    }
    // The connection lives until main returns, so it is released by hand while the socket layer is
    // still running.
    c.session.reset();
    c.sock.close();
    plat::socket_layer_stop();
    return 0;
}
