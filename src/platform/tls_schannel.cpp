// TLS sessions through the system's SSPI provider (SChannel). The provider
// only turns bytes into records and back; this file moves them over the
// non-blocking socket, with every wait bounded by wait_socket. The provider is
// told to leave the server's certificate alone: after the handshake the chain
// and the host name are checked here, because some implementations of the
// provider never check them by themselves.

// The Windows 7 layout of CERT_CHAIN_ENGINE_CONFIG (with hExclusiveRoot, and
// without the later fields that older systems refuse).
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#undef NTDDI_VERSION
#define NTDDI_VERSION 0x06010000
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS

#include <winsock2.h>
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>

#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "frame/detail.h"
#include "platform/platform.h"
#include "platform/tls.h"
#include "tlspolicy/policy.h"
#include "tlspolicy/server_flight.h"

namespace tsk::plat::tls {

namespace {

// Room for the received records that are not yet used. A handshake flight
// may need several records at once; application records need at most one
// (16 KiB of data plus the record's own overhead).
constexpr std::size_t kInputCap = 0x10000 + 0x1000;
constexpr std::uint64_t kNoDeadline = ~std::uint64_t{0};
constexpr unsigned char kAlertRecord = 0x15;

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;

SOCKET socket_of(std::intptr_t native) { return static_cast<SOCKET>(native); }

// Output tokens that the provider allocated.
struct ContextBuffer {
    void *data = nullptr;
    ~ContextBuffer() {
        if (data != nullptr) FreeContextBuffer(data);
    }
};

struct CertContext {
    PCCERT_CONTEXT p = nullptr;
    ~CertContext() {
        if (p != nullptr) CertFreeCertificateContext(p);
    }
};

struct CertStore {
    HCERTSTORE h = nullptr;
    ~CertStore() {
        if (h != nullptr) CertCloseStore(h, 0);
    }
};

struct ChainEngine {
    HCERTCHAINENGINE h = nullptr;
    ~ChainEngine() {
        if (h != nullptr) CertFreeCertificateChainEngine(h);
    }
};

struct ChainContext {
    PCCERT_CHAIN_CONTEXT p = nullptr;
    ~ChainContext() {
        if (p != nullptr) CertFreeCertificateChain(p);
    }
};

bool is_certificate_status(SECURITY_STATUS st) {
    switch (st) {
    case SEC_E_UNTRUSTED_ROOT:
    case SEC_E_CERT_EXPIRED:
    case SEC_E_WRONG_PRINCIPAL:
    case SEC_E_CERT_UNKNOWN:
    case static_cast<SECURITY_STATUS>(CERT_E_CN_NO_MATCH):
    case static_cast<SECURITY_STATUS>(CERT_E_UNTRUSTEDROOT):
    case static_cast<SECURITY_STATUS>(CERT_E_EXPIRED):
    case static_cast<SECURITY_STATUS>(CERT_E_CHAINING):
        return true;
    default:
        return false;
    }
}

Result socket_error() { return static_cast<Result>(WSAGetLastError()); }

// Sends n bytes. The wait ends at hard_deadline, or after progress_ms without
// a byte going out (each with kNoDeadline / 0 for none).
Result send_raw(std::intptr_t native, const char *p, std::size_t n, std::uint64_t hard_deadline,
                std::uint32_t progress_ms) {
    std::uint64_t deadline = hard_deadline;
    if (progress_ms != 0) {
        std::uint64_t by_progress = monotonic_ms() + progress_ms;
        if (by_progress < deadline) deadline = by_progress;
    }
    while (n > 0) {
        Result r = wait_socket(native, true, deadline);
        if (r != kOk) return r;
        int chunk = n > 0x100000u ? 0x100000 : static_cast<int>(n);
        int put = ::send(socket_of(native), p, chunk, 0);
        if (put == SOCKET_ERROR) {
            Result e = socket_error();
            if (e == kWsaWouldBlock) continue;
            return e;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
        if (put > 0 && progress_ms != 0) {
            deadline = hard_deadline;
            std::uint64_t by_progress = monotonic_ms() + progress_ms;
            if (by_progress < deadline) deadline = by_progress;
        }
    }
    return kOk;
}

}  // namespace

class Session {
public:
    CredHandle cred{};
    bool have_cred = false;
    CtxtHandle ctx{};
    bool have_ctx = false;
    SecPkgContext_StreamSizes sizes{};

    Buffer input;          // received records, input_len bytes of them in use
    std::size_t input_len = 0;
    Buffer plain;          // decrypted bytes not yet handed out
    std::size_t plain_off = 0;
    std::size_t plain_len = 0;
    Buffer output;         // one record being built for sending

    bool peer_closed = false;
    bool notify_sent = false;
    bool tls13 = false;
    // The server's bytes during the first handshake, for the size of a DHE
    // group when the provider does not report it.
    bool first_handshake = false;
    tlspolicy::ServerFlight flight;
    char target[256] = {};  // the server's name (SNI), for every handshake call

    ~Session() {
        if (have_ctx) DeleteSecurityContext(&ctx);
        if (have_cred) FreeCredentialsHandle(&cred);
    }
};

void SessionDeleter::operator()(Session *session) const noexcept { delete session; }

namespace {

// Credentials that leave certificate checks to us and offer no client
// certificate. The newer structure lets systems that have TLS 1.3 use it;
// systems that do not know it get the older one with TLS 1.2.
Result acquire_new_credentials(CredHandle &cred) {
    TimeStamp expiry;
    TLS_PARAMETERS params{};
    params.grbitDisabledProtocols = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT |
                                    SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    SCH_CREDENTIALS modern{};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS |
                     SCH_USE_STRONG_CRYPTO;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &params;
    SECURITY_STATUS st = AcquireCredentialsHandleA(
        nullptr, const_cast<char *>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &modern,
        nullptr, nullptr, &cred, &expiry);
    if (st != SEC_E_OK) {
        SCHANNEL_CRED classic{};
        classic.dwVersion = SCHANNEL_CRED_VERSION;
        classic.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        classic.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
        st = AcquireCredentialsHandleA(nullptr, const_cast<char *>(UNISP_NAME_A),
                                       SECPKG_CRED_OUTBOUND, nullptr, &classic, nullptr, nullptr,
                                       &cred, &expiry);
    }
    if (st == SEC_E_INSUFFICIENT_MEMORY) return kNotEnoughMemory;
    if (st != SEC_E_OK) return TSKERR_TLS_HANDSHAKE;
    return kOk;
}

// One credential handle per trust setting (verify, CA file), kept for the
// process: the provider resumes sessions only under the handle that made
// them, so later calls to a server under the same setting resume, and a
// session is never resumed under another setting. The chain and the name
// are still checked after every handshake, resumed or not.
struct SharedCredential {
    bool used = false;
    bool verify = false;
    char ca_file[520] = {};
    CredHandle cred{};
};
constexpr int kSharedCredentials = 8;
SRWLOCK g_credential_lock = SRWLOCK_INIT;
SharedCredential g_credentials[kSharedCredentials];

// The handle for the session's trust setting; a session owns its handle
// only when the table is full or the CA file's path is too long for it.
Result acquire_credentials(Session &s, const Options &options) {
    const char *ca = options.ca_file != nullptr ? options.ca_file : "";
    std::size_t ca_len = std::strlen(ca);
    if (ca_len >= sizeof g_credentials[0].ca_file) {
        Result r = acquire_new_credentials(s.cred);
        s.have_cred = r == kOk;
        return r;
    }
    AcquireSRWLockExclusive(&g_credential_lock);
    SharedCredential *free_slot = nullptr;
    for (SharedCredential &c : g_credentials) {
        if (c.used && c.verify == options.verify && std::strcmp(c.ca_file, ca) == 0) {
            s.cred = c.cred;  // shared: the session does not free it
            ReleaseSRWLockExclusive(&g_credential_lock);
            return kOk;
        }
        if (!c.used && free_slot == nullptr) free_slot = &c;
    }
    Result r = acquire_new_credentials(s.cred);
    if (r == kOk && free_slot != nullptr) {
        free_slot->used = true;
        free_slot->verify = options.verify;
        std::memcpy(free_slot->ca_file, ca, ca_len + 1);
        free_slot->cred = s.cred;
    } else if (r == kOk) {
        s.have_cred = true;
    }
    ReleaseSRWLockExclusive(&g_credential_lock);
    return r;
}

// Reads whatever the socket has into the free part of the input buffer,
// waiting until deadline. got 0: the peer closed the connection.
Result read_more(Session &s, std::intptr_t native, std::uint64_t deadline, std::size_t &got) {
    got = 0;
    if (s.input_len >= s.input.size()) return TSKERR_TLS_HANDSHAKE;  // a record too large
    for (;;) {
        Result r = wait_socket(native, false, deadline);
        if (r != kOk) return r;
        std::size_t room = s.input.size() - s.input_len;
        int n = ::recv(socket_of(native), s.input.data() + s.input_len,
                       room > 0x7fffffffu ? 0x7fffffff : static_cast<int>(room), 0);
        if (n == SOCKET_ERROR) {
            Result e = socket_error();
            if (e == kWsaWouldBlock) continue;
            return e;
        }
        got = static_cast<std::size_t>(n);
        if (s.first_handshake)
            s.flight.feed(std::span(
                reinterpret_cast<const unsigned char *>(s.input.data() + s.input_len), got));
        s.input_len += got;
        return kOk;
    }
}

// Keeps the unused tail of the input (SECBUFFER_EXTRA) at its front.
void keep_extra(Session &s, const SecBuffer *buffers, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        if (buffers[i].BufferType == SECBUFFER_EXTRA && buffers[i].cbBuffer > 0 &&
            buffers[i].cbBuffer <= s.input_len) {
            std::size_t extra = buffers[i].cbBuffer;
            std::memmove(s.input.data(), s.input.data() + (s.input_len - extra), extra);
            s.input_len = extra;
            return;
        }
    }
    s.input_len = 0;
}

// The start of the input is a TLS record header: a known content type
// (change_cipher_spec, alert, handshake, application_data), major version 3.
bool looks_like_record(const Session &s) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.input.data());
    if (s.input_len >= 1 && (p[0] < 0x14 || p[0] > 0x17)) return false;
    if (s.input_len >= 2 && p[1] != 3) return false;
    return true;
}

// Runs the handshake (or a post-handshake exchange) from the bytes already in
// the input buffer until the provider reports the session ready. first: no
// context exists yet, so the client's first message opens the dialogue.
Result negotiate(Session &s, std::intptr_t native, std::uint64_t deadline, bool first) {
    char *target = s.target;
    bool need_input = false;
    unsigned incomplete_credentials = 0;
    if (first) {
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
        DWORD attrs = 0;
        SECURITY_STATUS st = InitializeSecurityContextA(
            &s.cred, nullptr, target, kContextFlags, 0, 0, nullptr, 0, &s.ctx,
            &out_desc, &attrs, nullptr);
        ContextBuffer token{out.pvBuffer};
        if (st != SEC_I_CONTINUE_NEEDED) {
            if (st == SEC_E_INSUFFICIENT_MEMORY) return kNotEnoughMemory;
            return TSKERR_TLS_HANDSHAKE;
        }
        s.have_ctx = true;
        if (out.cbBuffer > 0) {
            Result r = send_raw(native, static_cast<const char *>(out.pvBuffer), out.cbBuffer,
                                deadline, 0);
            if (r != kOk) return r;
        }
        need_input = true;
    }

    for (;;) {
        if (need_input) {
            std::size_t got = 0;
            Result r = read_more(s, native, deadline, got);
            if (r != kOk) return r;
            if (got == 0) return TSKERR_TLS_HANDSHAKE;  // closed in the middle of the handshake
            need_input = false;
        }

        SecBuffer in[2] = {
            {static_cast<unsigned long>(s.input_len), SECBUFFER_TOKEN, s.input.data()},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
        SecBuffer out[2] = {
            {0, SECBUFFER_TOKEN, nullptr},
            {0, SECBUFFER_ALERT, nullptr},
        };
        SecBufferDesc out_desc{SECBUFFER_VERSION, 2, out};
        DWORD attrs = 0;
        SECURITY_STATUS st = InitializeSecurityContextA(
            &s.cred, &s.ctx, target, kContextFlags, 0, 0, &in_desc, 0,
            nullptr, &out_desc, &attrs, nullptr);
        ContextBuffer token{out[0].pvBuffer};
        ContextBuffer alert{out[1].pvBuffer};

        if (st == SEC_E_INCOMPLETE_MESSAGE) {
            // Some providers wait for the length that any five bytes claim;
            // a server that does not speak TLS at all fails here at once.
            if (!looks_like_record(s)) return TSKERR_TLS_HANDSHAKE;
            need_input = true;
            continue;
        }
        // Whatever the provider wants to say goes out, an alert on failure too.
        if (out[0].cbBuffer > 0 && out[0].pvBuffer != nullptr) {
            Result r = send_raw(native, static_cast<const char *>(out[0].pvBuffer),
                                out[0].cbBuffer, deadline, 0);
            if (r != kOk && (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED)) return r;
        }
        if (st == SEC_E_OK) {
            keep_extra(s, in, 2);
            return kOk;
        }
        if (st == SEC_I_CONTINUE_NEEDED) {
            keep_extra(s, in, 2);
            need_input = s.input_len == 0;
            continue;
        }
        // Asked for a client certificate: go on without one.
        if (st == SEC_I_INCOMPLETE_CREDENTIALS && ++incomplete_credentials < 3) continue;
        if (st == SEC_E_INSUFFICIENT_MEMORY) return kNotEnoughMemory;
        if (is_certificate_status(st)) return TSKERR_TLS_CERTIFICATE;
        return TSKERR_TLS_HANDSHAKE;
    }
}

// Adds every certificate of a PEM file to store. False when the file cannot
// be read or holds none.
bool load_pem_certificates(const char *path, HCERTSTORE store) {
    constexpr std::size_t kMaxFile = 16u << 20;
    File file;
    if (open_read(path, file) != kOk) return false;
    Buffer text;
    std::size_t size = 64u << 10;
    std::size_t len = 0;
    if (alloc_zeroed(size + 1, text) != kOk) return false;
    for (;;) {
        if (len == size) {
            if (size >= kMaxFile) return false;
            Buffer bigger;
            if (alloc_zeroed(size * 2 + 1, bigger) != kOk) return false;
            std::memcpy(bigger.data(), text.data(), len);
            text = std::move(bigger);
            size *= 2;
        }
        std::size_t got = 0;
        if (read(file, text.data() + len, size - len, got) != kOk) return false;
        if (got == 0) break;
        len += got;
    }
    text.data()[len] = '\0';

    static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
    static const char kEnd[] = "-----END CERTIFICATE-----";
    unsigned added = 0;
    const char *at = text.data();
    while ((at = std::strstr(at, kBegin)) != nullptr) {
        const char *end = std::strstr(at, kEnd);
        if (end == nullptr) break;
        end += sizeof kEnd - 1;
        DWORD der_len = 0;
        DWORD pem_len = static_cast<DWORD>(end - at);
        if (CryptStringToBinaryA(at, pem_len, CRYPT_STRING_BASE64HEADER, nullptr, &der_len,
                                 nullptr, nullptr) &&
            der_len > 0) {
            Buffer der;
            if (alloc_zeroed(der_len, der) != kOk) return false;
            if (CryptStringToBinaryA(at, pem_len, CRYPT_STRING_BASE64HEADER,
                                     reinterpret_cast<BYTE *>(der.data()), &der_len, nullptr,
                                     nullptr) &&
                CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                 reinterpret_cast<const BYTE *>(der.data()),
                                                 der_len, CERT_STORE_ADD_ALWAYS, nullptr))
                ++added;
        }
        at = end;
    }
    return added > 0;
}

Result refuse(Result code, const char *why) {
    detail::set(code, why);
    return code;
}

bool oid_is(const char *oid, const char *want) {
    return oid != nullptr && std::strcmp(oid, want) == 0;
}

tlspolicy::CertFacts facts_of(PCCERT_CONTEXT cert) {
    tlspolicy::CertFacts f;
    const CERT_PUBLIC_KEY_INFO &key = cert->pCertInfo->SubjectPublicKeyInfo;
    const char *alg = key.Algorithm.pszObjId;
    if (oid_is(alg, szOID_RSA_RSA) || oid_is(alg, "1.2.840.113549.1.1.10")) {
        f.key = tlspolicy::KeyType::rsa;
    } else if (oid_is(alg, szOID_X957_DSA)) {
        f.key = tlspolicy::KeyType::dsa;
    } else if (oid_is(alg, szOID_ANSI_X942_DH) || oid_is(alg, szOID_RSA_DH)) {
        f.key = tlspolicy::KeyType::dh;
    } else if (oid_is(alg, szOID_ECC_PUBLIC_KEY)) {
        f.key = tlspolicy::KeyType::ec;
    }
    if (f.key == tlspolicy::KeyType::ec) {
        // The point itself tells the field size: 04 X Y, or 02/03 X.
        const CRYPT_BIT_BLOB &point = key.PublicKey;
        if (point.cbData > 1 && point.pbData != nullptr)
            f.key_bits = point.pbData[0] == 4 ? (point.cbData - 1) / 2 * 8 : (point.cbData - 1) * 8;
    } else if (f.key != tlspolicy::KeyType::other) {
        f.key_bits = CertGetPublicKeyLength(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                            const_cast<CERT_PUBLIC_KEY_INFO *>(&key));
    }
    const char *sig = cert->pCertInfo->SignatureAlgorithm.pszObjId;
    if (oid_is(sig, szOID_RSA_MD5RSA) || oid_is(sig, szOID_RSA_MD2RSA) ||
        oid_is(sig, szOID_RSA_MD4RSA) || oid_is(sig, szOID_OIWSEC_md5RSA) ||
        oid_is(sig, szOID_OIWSEC_md5RSASign))
        f.signature = tlspolicy::Hash::md5;
    else if (oid_is(sig, szOID_RSA_SHA1RSA) || oid_is(sig, szOID_OIWSEC_sha1RSASign) ||
             oid_is(sig, szOID_X957_SHA1DSA) || oid_is(sig, szOID_ECDSA_SHA1) ||
             oid_is(sig, szOID_OIWSEC_dsaSHA1) || oid_is(sig, szOID_OIWSEC_dsaCommSHA1) ||
             oid_is(sig, szOID_OIWSEC_sha1))
        f.signature = tlspolicy::Hash::sha1;
    return f;
}

// The server certificate's subjectAltName entries against host_name.
tlspolicy::Verdict check_names(PCCERT_CONTEXT leaf, const char *host_name) {
    PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2,
                                            leaf->pCertInfo->cExtension,
                                            leaf->pCertInfo->rgExtension);
    if (ext == nullptr) return tlspolicy::check_name(host_name, {});
    CERT_ALT_NAME_INFO *info = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                             ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size) ||
        info == nullptr)
        return tlspolicy::Verdict::name_mismatch;
    tlspolicy::Verdict verdict = tlspolicy::check_name(host_name, {});
    for (DWORD i = 0; i < info->cAltEntry && verdict != tlspolicy::Verdict::ok; ++i) {
        const CERT_ALT_NAME_ENTRY &entry = info->rgAltEntry[i];
        char text[256];
        tlspolicy::AltName alt;
        if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && entry.pwszDNSName != nullptr) {
            // Only ASCII can match a DNS name; anything else stays out.
            std::size_t len = 0;
            bool ascii = true;
            for (; entry.pwszDNSName[len] != 0 && len < sizeof text; ++len) {
                if (entry.pwszDNSName[len] > 0x7e) ascii = false;
                text[len] = static_cast<char>(entry.pwszDNSName[len]);
            }
            if (!ascii || len == sizeof text) continue;
            alt = {false, std::string_view(text, len)};
        } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
            alt = {true, std::string_view(reinterpret_cast<const char *>(entry.IPAddress.pbData),
                                          entry.IPAddress.cbData)};
        } else {
            continue;
        }
        verdict = tlspolicy::check_name(host_name, std::span(&alt, 1));
    }
    LocalFree(info);
    return verdict;
}

// The library's own rules over the chain the system built (leaf first, the
// trust anchor last) and the server's name.
Result check_chain_policy(const CERT_CHAIN_CONTEXT &chain, const char *host_name) {
    if (chain.cChain == 0 || chain.rgpChain[0]->cElement == 0)
        return refuse(TSKERR_TLS_CERTIFICATE, "the server's chain could not be read");
    const CERT_SIMPLE_CHAIN &simple = *chain.rgpChain[0];
    constexpr DWORD kMaxDepth = 16;
    tlspolicy::CertFacts facts[kMaxDepth];
    DWORD judged = simple.cElement > 1 ? simple.cElement - 1 : 1;
    if (judged > kMaxDepth) judged = kMaxDepth;
    for (DWORD i = 0; i < judged; ++i) facts[i] = facts_of(simple.rgpElement[i]->pCertContext);
    if (simple.cElement == 1) facts[0].signature = tlspolicy::Hash::sha2_or_better;
    tlspolicy::Verdict v = tlspolicy::check_chain(std::span(facts, judged));
    if (v == tlspolicy::Verdict::ok) v = check_names(simple.rgpElement[0]->pCertContext, host_name);
    if (v != tlspolicy::Verdict::ok) return refuse(TSKERR_TLS_CERTIFICATE, tlspolicy::reason(v));
    return kOk;
}

// The negotiated protocol and key exchange, judged before any data goes out.
// Some implementations of the provider ignore the disabled protocols.
Result check_session_policy(const SecPkgContext_ConnectionInfo &info,
                            const tlspolicy::ServerFlight &flight) {
    unsigned protocol = 0;
    if ((info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0) protocol = 0x0304;
    else if ((info.dwProtocol & SP_PROT_TLS1_2_CLIENT) != 0) protocol = 0x0303;
    else if ((info.dwProtocol & SP_PROT_TLS1_1_CLIENT) != 0) protocol = 0x0302;
    else if ((info.dwProtocol & SP_PROT_TLS1_0_CLIENT) != 0) protocol = 0x0301;
    tlspolicy::KeyType exchange = tlspolicy::KeyType::other;
    if (info.aiExch == CALG_DH_EPHEM || info.aiExch == CALG_DH_SF) exchange = tlspolicy::KeyType::dh;
    else if (info.aiExch == CALG_ECDH || info.aiExch == CALG_ECDH_EPHEM)
        exchange = tlspolicy::KeyType::ec;
    unsigned exchange_bits = info.dwExchStrength;
    if (exchange == tlspolicy::KeyType::dh && exchange_bits == 0)
        exchange_bits = flight.dh_prime_bits();
    tlspolicy::Verdict v = tlspolicy::check_session(protocol, exchange, exchange_bits);
    if (v != tlspolicy::Verdict::ok) return refuse(TSKERR_TLS_HANDSHAKE, tlspolicy::reason(v));
    return kOk;
}

// The server's chain must end at a trusted root (the system's, or only the
// CAs of ca_file) without any error, and the certificate must be for host.
Result check_certificate(Session &s, const Options &options) {
    if (options.host_name == nullptr || options.host_name[0] == '\0') return TSKERR_TLS_CERTIFICATE;
    CertContext cert;
    if (QueryContextAttributesA(&s.ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert.p) != SEC_E_OK ||
        cert.p == nullptr)
        return TSKERR_TLS_CERTIFICATE;

    CertStore roots;
    ChainEngine engine;
    if (options.ca_file != nullptr && options.ca_file[0] != '\0') {
        roots.h = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
        if (roots.h == nullptr) return kNotEnoughMemory;
        if (!load_pem_certificates(options.ca_file, roots.h)) return TSKERR_TLS_CERTIFICATE;
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof config;
        config.hExclusiveRoot = roots.h;
        if (!CertCreateCertificateChainEngine(&config, &engine.h)) return TSKERR_TLS_CERTIFICATE;
    }

    char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    char *usages[] = {server_auth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    ChainContext chain;
    if (!CertGetCertificateChain(engine.h, cert.p, nullptr, cert.p->hCertStore, &para, 0, nullptr,
                                 &chain.p) ||
        chain.p == nullptr)
        return TSKERR_TLS_CERTIFICATE;
    // The policy below passes a partial chain whose issuer is unknown.
    if (chain.p->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR)
        return refuse(TSKERR_TLS_CERTIFICATE, "the server's certificate chain is not trusted");

    // The system's policy judges the chain only; the name is checked below
    // by the library's own rules, the same on every system.
    HTTPSPolicyCallbackData extra{};
    extra.cbStruct = sizeof extra;
    extra.dwAuthType = AUTHTYPE_SERVER;
    extra.pwszServerName = nullptr;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &extra;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.p, &policy, &status) ||
        status.dwError != 0)
        return refuse(TSKERR_TLS_CERTIFICATE, "the server's certificate chain is not trusted");
    return check_chain_policy(*chain.p, options.host_name);
}

}  // namespace

Result handshake(std::intptr_t native, const Options &options, std::uint32_t timeout_ms,
                 SessionPtr &out) {
    out.reset();
    std::uint64_t deadline = monotonic_ms() + timeout_ms;
    SessionPtr s(new (std::nothrow) Session);
    if (!s) return kNotEnoughMemory;
    Result r = alloc_zeroed(kInputCap, s->input);
    if (r != kOk) return r;
    r = acquire_credentials(*s, options);
    if (r != kOk) return r;
    const char *target = options.host_name != nullptr ? options.host_name : "";
    std::size_t target_len = std::strlen(target);
    if (target_len >= sizeof s->target) return TSKERR_TLS_HANDSHAKE;
    std::memcpy(s->target, target, target_len + 1);
    s->first_handshake = true;
    r = negotiate(*s, native, deadline, true);
    s->first_handshake = false;
    if (r != kOk) return r;

    if (QueryContextAttributesA(&s->ctx, SECPKG_ATTR_STREAM_SIZES, &s->sizes) != SEC_E_OK ||
        s->sizes.cbMaximumMessage == 0 || s->sizes.cBuffers > 4)
        return TSKERR_TLS_HANDSHAKE;
    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesA(&s->ctx, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK)
        return refuse(TSKERR_TLS_HANDSHAKE, "the negotiated protocol could not be read");
    s->tls13 = (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0;
    r = check_session_policy(info, s->flight);
    if (r != kOk) return r;
    std::size_t record = std::size_t{s->sizes.cbHeader} + s->sizes.cbMaximumMessage +
                         s->sizes.cbTrailer;
    if (record > kInputCap) return TSKERR_TLS_HANDSHAKE;
    r = alloc_zeroed(s->sizes.cbMaximumMessage, s->plain);
    if (r != kOk) return r;
    r = alloc_zeroed(record, s->output);
    if (r != kOk) return r;

    if (options.verify) {
        r = check_certificate(*s, options);
        if (r != kOk) return r;
    }
    out = std::move(s);
    return kOk;
}

Result send_all(Session &s, std::intptr_t native, const void *data, std::size_t n,
                std::uint32_t timeout_ms) {
    const char *p = static_cast<const char *>(data);
    char *record = s.output.data();
    while (n > 0) {
        std::size_t chunk = n < s.sizes.cbMaximumMessage ? n : s.sizes.cbMaximumMessage;
        std::memcpy(record + s.sizes.cbHeader, p, chunk);
        SecBuffer bufs[4] = {
            {s.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
            {static_cast<unsigned long>(chunk), SECBUFFER_DATA, record + s.sizes.cbHeader},
            {s.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + s.sizes.cbHeader + chunk},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
        SECURITY_STATUS st = EncryptMessage(&s.ctx, 0, &desc, 0);
        if (st != SEC_E_OK) return st == SEC_E_INSUFFICIENT_MEMORY ? kNotEnoughMemory
                                                                   : TSKERR_TLS_HANDSHAKE;
        // The header and trailer sizes may come back smaller than their room;
        // the record is the three parts back to back.
        std::size_t total = bufs[0].cbBuffer;
        if (bufs[1].pvBuffer != record + total)
            std::memmove(record + total, bufs[1].pvBuffer, bufs[1].cbBuffer);
        total += bufs[1].cbBuffer;
        if (bufs[2].pvBuffer != record + total)
            std::memmove(record + total, bufs[2].pvBuffer, bufs[2].cbBuffer);
        total += bufs[2].cbBuffer;
        Result r = send_raw(native, record, total, kNoDeadline, timeout_ms == 0 ? 1 : timeout_ms);
        if (r != kOk) return r;
        p += chunk;
        n -= chunk;
    }
    return kOk;
}

Result recv_some(Session &s, std::intptr_t native, void *buffer, std::size_t cap,
                 std::size_t &got, std::uint64_t deadline_ms) {
    got = 0;
    if (cap == 0) return kOk;
    for (;;) {
        if (s.plain_len > 0) {
            std::size_t take = cap < s.plain_len ? cap : s.plain_len;
            std::memcpy(buffer, s.plain.data() + s.plain_off, take);
            s.plain_off += take;
            s.plain_len -= take;
            got = take;
            return kOk;
        }
        if (s.peer_closed) return kOk;

        if (s.input_len > 0) {
            // An alert record decrypts to nothing: a close_notify that some
            // providers report as plain success.
            bool alert = static_cast<unsigned char>(s.input.data()[0]) == kAlertRecord;
            SecBuffer bufs[4] = {
                {static_cast<unsigned long>(s.input_len), SECBUFFER_DATA, s.input.data()},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
            SECURITY_STATUS st = DecryptMessage(&s.ctx, &desc, 0, nullptr);
            if (st == SEC_E_OK || st == SEC_I_RENEGOTIATE || st == SEC_I_CONTEXT_EXPIRED) {
                std::size_t data_len = 0;
                for (const SecBuffer &b : bufs) {
                    if (b.BufferType != SECBUFFER_DATA || b.cbBuffer == 0) continue;
                    if (b.cbBuffer > s.plain.size()) return TSKERR_TLS_HANDSHAKE;
                    std::memcpy(s.plain.data(), b.pvBuffer, b.cbBuffer);
                    data_len = b.cbBuffer;
                    break;
                }
                s.plain_off = 0;
                s.plain_len = data_len;
                keep_extra(s, bufs, 4);
                if (st == SEC_I_CONTEXT_EXPIRED || (st == SEC_E_OK && data_len == 0 && alert))
                    s.peer_closed = true;
                if (st == SEC_I_RENEGOTIATE && s.tls13) {
                    // A post-handshake message (session ticket, key update)
                    // in the extra bytes: the provider takes it as handshake
                    // input. Under TLS 1.2 this is the server's request for a
                    // new handshake, which a client may ignore: the session
                    // goes on with the keys and the certificate it has.
                    Result r = negotiate(s, native, deadline_ms, false);
                    if (r != kOk) return r;
                }
                continue;
            }
            if (st != SEC_E_INCOMPLETE_MESSAGE) return TSKERR_TLS_HANDSHAKE;
        }

        std::size_t read = 0;
        Result r = read_more(s, native, deadline_ms, read);
        if (r != kOk) return r;
        if (read == 0) {
            // The end of the connection, with or without close_notify.
            s.peer_closed = true;
            s.input_len = 0;
        }
    }
}

void close_notify(Session &s, std::intptr_t native) {
    if (s.notify_sent || !s.have_ctx || s.peer_closed) return;
    s.notify_sent = true;
    DWORD kind = SCHANNEL_SHUTDOWN;
    SecBuffer ctl{sizeof kind, SECBUFFER_TOKEN, &kind};
    SecBufferDesc ctl_desc{SECBUFFER_VERSION, 1, &ctl};
    if (ApplyControlToken(&s.ctx, &ctl_desc) != SEC_E_OK) return;
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
    DWORD attrs = 0;
    SECURITY_STATUS st = InitializeSecurityContextA(&s.cred, &s.ctx, nullptr, kContextFlags, 0, 0,
                                                    nullptr, 0, nullptr, &out_desc, &attrs,
                                                    nullptr);
    ContextBuffer token{out.pvBuffer};
    if ((st == SEC_E_OK || st == SEC_I_CONTEXT_EXPIRED) && out.cbBuffer > 0 &&
        out.pvBuffer != nullptr)
        (void)::send(socket_of(native), static_cast<const char *>(out.pvBuffer),
                     static_cast<int>(out.cbBuffer), 0);
}

}  // namespace tsk::plat::tls
