// TLS sessions with OpenSSL 3 on POSIX.
//
// Each session owns its context, its SSL object and the BIO method that does
// the socket I/O. The BIO sends with MSG_NOSIGNAL (a write to a connection the
// peer has closed must never raise SIGPIPE in the host) and with MSG_DONTWAIT,
// so a call never blocks inside OpenSSL whatever mode the socket is in: every
// wait happens in wait_socket, bounded by the caller's time.
//
// The end of the connection without close_notify reads as a close, as on a
// plain connection: the mail dialogues end on their own markers (a reply, the
// end line of a message), so a cut-off exchange is still noticed there.
//
// OpenSSL's per-thread error queue is emptied before and after every call, so
// nothing is left behind in the host's thread.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <cstdio>
#include <netinet/in.h>
#include <mutex>
#include <new>
#include <span>
#include <sys/stat.h>
#include <string_view>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>

#include "frame/detail.h"
#include "platform/platform.h"
#include "platform/tls.h"
#include "platform/tls_session_cache.h"
#include "tlspolicy/policy.h"

namespace tsk::plat::tls {

class Session {
public:
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    BIO_METHOD *method = nullptr;  // freed after ssl, which holds the BIO using it
    int fd = -1;                   // the socket of the current call
    int sys_errno = 0;             // errno of the BIO's last failed socket call
    // Resumption: the cache key of this server and trust setting (empty:
    // nothing is cached), whether the session passed every check, and a
    // session the server handed over before that.
    char key[cache::kKeyCap] = {};
    bool checked = false;
    SSL_SESSION *pending = nullptr;
};

void SessionDeleter::operator()(Session *session) const noexcept {
    if (session == nullptr) return;
    SSL_free(session->ssl);  // frees the BIO too
    SSL_SESSION_free(session->pending);
    SSL_CTX_free(session->ctx);
    BIO_meth_free(session->method);
    delete session;
    ERR_clear_error();
}

namespace {

// A type number for the BIO; only BIO_find_type looks at it, and nothing here does.
constexpr int kBioType = BIO_TYPE_SOURCE_SINK | 0xff;

struct ErrorQueueGuard {
    ErrorQueueGuard() { ERR_clear_error(); }
    ~ErrorQueueGuard() { ERR_clear_error(); }
    ErrorQueueGuard(const ErrorQueueGuard &) = delete;
    ErrorQueueGuard &operator=(const ErrorQueueGuard &) = delete;
};

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

int bio_write(BIO *bio, const char *data, int n) {
    auto *session = static_cast<Session *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t w;
    do w = ::send(session->fd, data, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (w < 0 && errno == EINTR);
    if (w >= 0) return static_cast<int>(w);
    if (would_block(errno)) {
        BIO_set_retry_write(bio);
    } else {
        session->sys_errno = errno;
    }
    return -1;
}

int bio_read(BIO *bio, char *buffer, int cap) {
    auto *session = static_cast<Session *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do n = ::recv(session->fd, buffer, static_cast<std::size_t>(cap), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<int>(n);  // 0: the peer ended the connection
    if (would_block(errno)) {
        BIO_set_retry_read(bio);
    } else {
        session->sys_errno = errno;
    }
    return -1;
}

long bio_ctrl(BIO *, int cmd, long, void *) {
    // Writes go straight to the socket, so a flush has nothing to do.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO *bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Runs one OpenSSL call until it succeeds or fails for good, waiting on the
// socket for as long as it wants to read or write, until deadline_ms.
// ssl_error is SSL_get_error's view of the last failure (0 on success).
template <class Call>
Result drive(Session &session, std::intptr_t native, std::uint64_t deadline_ms, int &ssl_error,
             Call call) {
    for (;;) {
        ERR_clear_error();
        session.sys_errno = 0;
        int rc = call();
        if (rc > 0) {
            ssl_error = 0;
            return kOk;
        }
        ssl_error = SSL_get_error(session.ssl, rc);
        if (ssl_error != SSL_ERROR_WANT_READ && ssl_error != SSL_ERROR_WANT_WRITE)
            return TSKERR_TLS_HANDSHAKE;  // the caller decides what the failure is
        Result waited = wait_socket(native, ssl_error == SSL_ERROR_WANT_WRITE, deadline_ms);
        if (waited != kOk) return waited;
    }
}

// Whether the last failure OpenSSL recorded is an allocation that failed.
bool out_of_memory() {
    unsigned long err = ERR_peek_last_error();
    return err != 0 && ERR_GET_REASON(err) == ERR_R_MALLOC_FAILURE;
}

// A socket failure or a memory shortage behind a failed call, or kOk when
// neither explains it.
Result system_cause(const Session &session) {
    if (session.sys_errno != 0) return socket_error_of(session.sys_errno);
    if (out_of_memory()) return kNotEnoughMemory;
    return kOk;
}

// The code of a failed setting-up step: memory when that was the cause.
Result setup_failure(Result otherwise) { return out_of_memory() ? kNotEnoughMemory : otherwise; }

// The text of an IP literal in name ("192.0.2.1", "::1" or "[::1]") into out,
// or false when name is not one.
bool ip_literal(const char *name, char *out, std::size_t cap) {
    std::size_t len = std::strlen(name);
    if (len >= 2 && name[0] == '[' && name[len - 1] == ']') {
        ++name;
        len -= 2;
    }
    if (len == 0 || len >= cap) return false;
    std::memcpy(out, name, len);
    out[len] = '\0';
    unsigned char addr[16];
    return ::inet_pton(AF_INET, out, addr) == 1 || ::inet_pton(AF_INET6, out, addr) == 1;
}

// True when folder holds an OpenSSL hash link ("1a2b3c4d.0"): a folder that
// can be searched by issuer.
bool has_hash_links(const char *folder) {
    DIR *dir = ::opendir(folder);
    if (dir == nullptr) return false;
    bool found = false;
    while (!found) {
        const dirent *entry = ::readdir(dir);
        if (entry == nullptr) break;
        const char *n = entry->d_name;
        std::size_t len = std::strlen(n);
        found = len >= 10 && n[8] == '.' && std::strspn(n, "0123456789abcdef") == 8 &&
                std::strspn(n + 9, "0123456789") == len - 9;
    }
    ::closedir(dir);
    return found;
}

// The system's trusted roots, as OpenSSL's default paths name them (a bundle
// file and a hashed folder, each overridable by its environment variable).
// Parsing the whole bundle costs tens of milliseconds per context, while a
// hashed folder is read only for the issuers a chain needs, so the folder
// alone serves when it is searchable and no bundle file is named explicitly.
// Without roots every chain check fails later, so failures here need no code.
void use_system_roots(SSL_CTX *ctx) {
    const char *folder = std::getenv(X509_get_default_cert_dir_env());
    if (folder == nullptr) folder = X509_get_default_cert_dir();
    if (std::getenv(X509_get_default_cert_file_env()) == nullptr && has_hash_links(folder) &&
        SSL_CTX_load_verify_dir(ctx, folder) == 1)
        return;
    (void)SSL_CTX_set_default_verify_paths(ctx);
}

void release_session(void *handle) { SSL_SESSION_free(static_cast<SSL_SESSION *>(handle)); }
void *copy_session(void *handle) { return SSL_SESSION_dup(static_cast<SSL_SESSION *>(handle)); }

// Into the process's cache, for the next call to the same server under the
// same trust setting. A TLS 1.3 ticket serves one resumption. The cache gets
// a copy of its own: OpenSSL goes on using the session it handed over.
void cache_session(const Session &session, SSL_SESSION *resumable) {
    SSL_SESSION *own = SSL_SESSION_is_resumable(resumable) == 1 ? SSL_SESSION_dup(resumable)
                                                                 : nullptr;
    bool single_use = SSL_SESSION_get_protocol_version(resumable) >= TLS1_3_VERSION;
    SSL_SESSION_free(resumable);
    if (own != nullptr) cache::put(session.key, own, single_use, release_session);
}

// OpenSSL hands over each session it could resume later: a TLS 1.2 session
// at the end of the handshake, TLS 1.3 tickets when they arrive. Only a
// session that passed every check goes into the cache; one that comes
// earlier waits for the checks. Returns 1: the reference is kept.
int on_new_session(SSL *ssl, SSL_SESSION *resumable) {
    auto *session = static_cast<Session *>(SSL_get_app_data(ssl));
    if (session == nullptr || session->key[0] == '\0') return 0;
    if (session->checked) {
        cache_session(*session, resumable);
    } else {
        SSL_SESSION_free(session->pending);
        session->pending = resumable;
    }
    return 1;
}

// The trust setting as text: verify, and the CA file by path and identity
// (device, inode, size, modification time), or the system roots as the
// environment names them and by the identity of OpenSSL's default bundle and
// folder. False when it cannot be told: nothing is then shared or cached.
bool trust_key(const Options &options, char *out, std::size_t cap) {
    auto identity = [](const char *path, char *text, std::size_t text_cap) {
        struct stat st {};
        if (::stat(path, &st) != 0) return std::snprintf(text, text_cap, "none") > 0;
        int n = std::snprintf(text, text_cap, "%llu:%llu:%lld:%lld.%09ld",
                              static_cast<unsigned long long>(st.st_dev),
                              static_cast<unsigned long long>(st.st_ino),
                              static_cast<long long>(st.st_size),
                              static_cast<long long>(st.st_mtim.tv_sec),
                              static_cast<long>(st.st_mtim.tv_nsec));
        return n > 0 && static_cast<std::size_t>(n) < text_cap;
    };
    char id[96];
    int written;
    if (options.ca_file != nullptr && options.ca_file[0] != '\0') {
        struct stat st {};
        if (::stat(options.ca_file, &st) != 0 || !identity(options.ca_file, id, sizeof id))
            return false;
        written = std::snprintf(out, cap, "%d|ca %s|%s", options.verify ? 1 : 0, id,
                                options.ca_file);
    } else {
        const char *file = std::getenv(X509_get_default_cert_file_env());
        const char *dir = std::getenv(X509_get_default_cert_dir_env());
        char file_id[96], dir_id[96];
        if (!identity(file != nullptr ? file : X509_get_default_cert_file(), file_id,
                      sizeof file_id) ||
            !identity(dir != nullptr ? dir : X509_get_default_cert_dir(), dir_id, sizeof dir_id))
            return false;
        written = std::snprintf(out, cap, "%d|system %s %s|%s|%s", options.verify ? 1 : 0,
                                file_id, dir_id, file != nullptr ? file : "-",
                                dir != nullptr ? dir : "-");
    }
    if (written <= 0 || static_cast<std::size_t>(written) >= cap) {
        out[0] = '\0';
        return false;
    }
    return true;
}

// The session cache key: the server's port and name (without case and
// final dot) and the trust key.
bool session_key(const Options &options, const char *trust, int fd, char *out,
                 std::size_t cap) {
    if (trust[0] == '\0') return false;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) return false;
    unsigned port = 0;
    if (peer.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in *>(&peer)->sin_port);
    else if (peer.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_port);
    else
        return false;

    char host[256];
    std::size_t n = std::strlen(options.host_name);
    if (n > 0 && options.host_name[n - 1] == '.') --n;
    if (n == 0 || n >= sizeof host) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = options.host_name[i];
        host[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    host[n] = '\0';
    int written = std::snprintf(out, cap, "%u|%s|%s", port, host, trust);
    if (written <= 0 || static_cast<std::size_t>(written) >= cap) {
        out[0] = '\0';
        return false;
    }
    return true;
}

// A new client context for the trust setting; null with the failure in r.
SSL_CTX *make_context(const Options &options, Result &r) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        r = kNotEnoughMemory;
        return nullptr;
    }
    // Level 2 refuses keys under 2048 bits (RSA, DH) or 224 (EC) and SHA-1
    // signatures during the handshake; the policy check after it covers the
    // rest and holds the same rules on every system.
    SSL_CTX_set_security_level(ctx, 2);
    r = kOk;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        r = TSKERR_TLS_HANDSHAKE;
    // One record at a time, so a slow peer shows as progress or no progress.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    if (r == kOk && options.verify) {
        if (options.ca_file != nullptr && options.ca_file[0] != '\0') {
            if (SSL_CTX_load_verify_locations(ctx, options.ca_file, nullptr) != 1) {
                detail::set(TSKERR_TLS_CERTIFICATE, std::string("ca_file ") + options.ca_file +
                                                        ": no certificates could be loaded");
                r = setup_failure(TSKERR_TLS_CERTIFICATE);
            }
        } else {
            use_system_roots(ctx);
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    // Resumption through the process's cache, never OpenSSL's own.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, on_new_session);
    if (r != kOk) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Contexts are made once per trust setting and kept for the process (a
// context costs about as much as a resumed handshake): a few of them, never
// freed, so no thread ever frees one another thread still reads. A setting
// beyond the table gets a context of its own for the call.
struct SharedContext {
    char key[cache::kKeyCap];
    SSL_CTX *ctx;
};
constexpr int kSharedContexts = 8;
std::mutex g_context_mutex;
SharedContext g_contexts[kSharedContexts];

SSL_CTX *context_for(const Options &options, const char *trust, Result &r) {
    if (trust[0] != '\0') {
        std::lock_guard<std::mutex> lock(g_context_mutex);
        for (SharedContext &c : g_contexts) {
            if (c.ctx != nullptr && std::strcmp(c.key, trust) == 0) {
                SSL_CTX_up_ref(c.ctx);
                r = kOk;
                return c.ctx;
            }
        }
    }
    SSL_CTX *made = make_context(options, r);
    if (made == nullptr || trust[0] == '\0') return made;
    std::lock_guard<std::mutex> lock(g_context_mutex);
    for (SharedContext &c : g_contexts) {
        if (c.ctx != nullptr && std::strcmp(c.key, trust) == 0) {
            // Another thread made one first: use that one.
            SSL_CTX_free(made);
            SSL_CTX_up_ref(c.ctx);
            return c.ctx;
        }
    }
    for (SharedContext &c : g_contexts) {
        if (c.ctx == nullptr) {
            std::memcpy(c.key, trust, std::strlen(trust) + 1);
            c.ctx = made;
            SSL_CTX_up_ref(made);  // one reference stays with the table
            return made;
        }
    }
    return made;
}

// Context and session settings before the first byte; kOk or the failure.
Result prepare(Session &session, const Options &options) {
    char ip[64];
    bool is_ip = ip_literal(options.host_name, ip, sizeof ip);
    // An absolute name ("host.example.") goes into SNI and the chain check
    // without its final dot.
    char name[256];
    std::size_t name_len = std::strlen(options.host_name);
    if (name_len > 0 && options.host_name[name_len - 1] == '.') --name_len;
    if (name_len >= sizeof name) return TSKERR_TLS_CERTIFICATE;
    std::memcpy(name, options.host_name, name_len);
    name[name_len] = '\0';
    if (options.verify && !is_ip && name[0] == '\0') return TSKERR_TLS_CERTIFICATE;  // nothing to check

    char trust[cache::kKeyCap];
    if (!trust_key(options, trust, sizeof trust)) trust[0] = '\0';
    Result r = kOk;
    session.ctx = context_for(options, trust, r);
    if (session.ctx == nullptr) return r;
    SSL_CTX *ctx = session.ctx;

    session.method = BIO_meth_new(kBioType, "tessik socket");
    if (session.method == nullptr || BIO_meth_set_write(session.method, bio_write) != 1 ||
        BIO_meth_set_read(session.method, bio_read) != 1 ||
        BIO_meth_set_ctrl(session.method, bio_ctrl) != 1 ||
        BIO_meth_set_create(session.method, bio_create) != 1)
        return kNotEnoughMemory;
    session.ssl = SSL_new(ctx);
    if (session.ssl == nullptr) return kNotEnoughMemory;
    BIO *bio = BIO_new(session.method);
    if (bio == nullptr) return kNotEnoughMemory;
    BIO_set_data(bio, &session);
    SSL_set_bio(session.ssl, bio, bio);  // the SSL object owns it from here
    SSL_set_connect_state(session.ssl);

    SSL_set_app_data(session.ssl, &session);
    if (session_key(options, trust, session.fd, session.key, sizeof session.key)) {
        if (auto *cached = static_cast<SSL_SESSION *>(cache::take(session.key, copy_session))) {
            (void)SSL_set_session(session.ssl, cached);  // a full handshake when it fails
            SSL_SESSION_free(cached);
        }
    }

    if (!is_ip && name[0] != '\0' && SSL_set_tlsext_host_name(session.ssl, name) != 1)
        return setup_failure(TSKERR_TLS_HANDSHAKE);
    if (options.verify) {
        X509_VERIFY_PARAM *param = SSL_get0_param(session.ssl);
        X509_VERIFY_PARAM_set_hostflags(
            param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        int set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, ip)
                        : SSL_set1_host(session.ssl, name);
        if (set != 1) return setup_failure(TSKERR_TLS_CERTIFICATE);
    }
    return kOk;
}

tlspolicy::KeyType key_type_of(const EVP_PKEY *key) {
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS: return tlspolicy::KeyType::rsa;
    case EVP_PKEY_DSA: return tlspolicy::KeyType::dsa;
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX: return tlspolicy::KeyType::dh;
    case EVP_PKEY_EC: return tlspolicy::KeyType::ec;
    default: return tlspolicy::KeyType::other;
    }
}

tlspolicy::CertFacts facts_of(X509 *cert) {
    tlspolicy::CertFacts f;
    const EVP_PKEY *key = X509_get0_pubkey(cert);
    if (key == nullptr) {
        f.key = tlspolicy::KeyType::rsa;  // unreadable: judged as the weakest
        f.key_bits = 0;
    } else {
        f.key = key_type_of(key);
        f.key_bits = static_cast<unsigned>(EVP_PKEY_get_bits(key));
    }
    int md = NID_undef;
    if (X509_get_signature_info(cert, &md, nullptr, nullptr, nullptr) != 1) md = NID_undef;
    if (md == NID_md5 || md == NID_md5_sha1 || md == NID_md4 || md == NID_md2)
        f.signature = tlspolicy::Hash::md5;
    else if (md == NID_sha1)
        f.signature = tlspolicy::Hash::sha1;
    else
        f.signature = tlspolicy::Hash::sha2_or_better;
    return f;
}

// The server's subjectAltName entries checked against host_name.
tlspolicy::Verdict check_names(X509 *leaf, const char *host_name) {
    auto *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return tlspolicy::check_name(host_name, {});
    tlspolicy::Verdict verdict = tlspolicy::Verdict::name_mismatch;
    int count = sk_GENERAL_NAME_num(names);
    for (int i = 0; i < count && verdict != tlspolicy::Verdict::ok; ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        const ASN1_STRING *text = nullptr;
        bool ip = false;
        if (name->type == GEN_DNS) {
            text = name->d.dNSName;
        } else if (name->type == GEN_IPADD) {
            text = name->d.iPAddress;
            ip = true;
        }
        if (text == nullptr) continue;
        tlspolicy::AltName alt{
            ip, std::string_view(reinterpret_cast<const char *>(ASN1_STRING_get0_data(text)),
                                 static_cast<std::size_t>(ASN1_STRING_length(text)))};
        verdict = tlspolicy::check_name(host_name, std::span(&alt, 1));
    }
    GENERAL_NAMES_free(names);
    return verdict;
}

// The library's own policy over the finished handshake: the protocol and key
// exchange always, the chain and the name when verify is on.
Result check_policy(const Session &session, const Options &options) {
    EVP_PKEY *exchange = nullptr;
    tlspolicy::KeyType kx = tlspolicy::KeyType::other;
    unsigned kx_bits = 0;
    if (SSL_get_peer_tmp_key(session.ssl, &exchange) == 1 && exchange != nullptr) {
        kx = key_type_of(exchange);
        kx_bits = static_cast<unsigned>(EVP_PKEY_get_bits(exchange));
        EVP_PKEY_free(exchange);
    }
    tlspolicy::Verdict v =
        tlspolicy::check_session(static_cast<unsigned>(SSL_version(session.ssl)), kx, kx_bits);
    if (v != tlspolicy::Verdict::ok) {
        detail::set(TSKERR_TLS_HANDSHAKE, tlspolicy::reason(v));
        return TSKERR_TLS_HANDSHAKE;
    }
    // A resumed session comes from the cache, which holds only sessions
    // that passed the checks below for this server and trust setting.
    if (!options.verify || SSL_session_reused(session.ssl) == 1) return kOk;

    STACK_OF(X509) *chain = SSL_get0_verified_chain(session.ssl);
    int count = chain != nullptr ? sk_X509_num(chain) : 0;
    if (count == 0) {
        detail::set(TSKERR_TLS_CERTIFICATE, "the server's chain could not be read");
        return TSKERR_TLS_CERTIFICATE;
    }
    // Everything below the trust anchor; a leaf trusted by itself still has
    // its key judged.
    constexpr int kMaxDepth = 16;
    tlspolicy::CertFacts facts[kMaxDepth];
    int judged = count > 1 ? count - 1 : 1;
    if (judged > kMaxDepth) judged = kMaxDepth;
    for (int i = 0; i < judged; ++i) facts[i] = facts_of(sk_X509_value(chain, i));
    if (count == 1) facts[0].signature = tlspolicy::Hash::sha2_or_better;
    v = tlspolicy::check_chain(std::span(facts, static_cast<std::size_t>(judged)));
    if (v == tlspolicy::Verdict::ok) v = check_names(sk_X509_value(chain, 0), options.host_name);
    if (v != tlspolicy::Verdict::ok) {
        detail::set(TSKERR_TLS_CERTIFICATE, tlspolicy::reason(v));
        return TSKERR_TLS_CERTIFICATE;
    }
    return kOk;
}

}  // namespace

Result handshake(std::intptr_t native, const Options &options, std::uint32_t timeout_ms,
                 SessionPtr &out) {
    ErrorQueueGuard guard;
    std::uint64_t deadline = monotonic_ms() + timeout_ms;
    out.reset();
    SessionPtr session(new (std::nothrow) Session);
    if (!session) return kNotEnoughMemory;
    session->fd = static_cast<int>(native);
    if (Result r = prepare(*session, options); r != kOk) return r;

    int ssl_error = 0;
    Result r =
        drive(*session, native, deadline, ssl_error, [&] { return SSL_connect(session->ssl); });
    if (r == TSKERR_TLS_HANDSHAKE) {
        if (out_of_memory()) return kNotEnoughMemory;  // before a verdict it may have cut short
        if (options.verify) {
            long verify = SSL_get_verify_result(session->ssl);
            if (verify != X509_V_OK) {
                // The certificate's problem, as the host program's text shows it.
                detail::set(TSKERR_TLS_CERTIFICATE, std::string("certificate of ") +
                                                        options.host_name + ": " +
                                                        X509_verify_cert_error_string(verify));
                return TSKERR_TLS_CERTIFICATE;
            }
        }
        if (Result cause = system_cause(*session); cause != kOk) return cause;
        const char *why = ERR_reason_error_string(ERR_peek_last_error());
        if (why != nullptr) detail::set(TSKERR_TLS_HANDSHAKE, why);
        return TSKERR_TLS_HANDSHAKE;  // protocol failure, no common version, or the peer closed
    }
    if (r != kOk) return r;
    if (Result p = check_policy(*session, options); p != kOk) return p;
    session->checked = true;
    if (session->pending != nullptr) {
        cache_session(*session, session->pending);
        session->pending = nullptr;
    }
    out = std::move(session);
    return kOk;
}

Result send_all(Session &session, std::intptr_t native, const void *data, std::size_t n,
                std::uint32_t timeout_ms) {
    ErrorQueueGuard guard;
    session.fd = static_cast<int>(native);
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        // Each record written is progress: the time runs afresh from there.
        std::uint64_t deadline = monotonic_ms() + timeout_ms;
        std::size_t written = 0;
        int ssl_error = 0;
        Result r = drive(session, native, deadline, ssl_error,
                         [&] { return SSL_write_ex(session.ssl, p, n, &written); });
        if (r == TSKERR_TLS_HANDSHAKE) {
            Result cause = system_cause(session);
            return cause != kOk ? cause : TSKERR_TLS_HANDSHAKE;
        }
        if (r != kOk) return r;
        p += written;
        n -= written;
    }
    return kOk;
}

Result recv_some(Session &session, std::intptr_t native, void *buffer, std::size_t cap,
                 std::size_t &got, std::uint64_t deadline_ms) {
    ErrorQueueGuard guard;
    got = 0;
    if (cap == 0) return kBadArguments;
    session.fd = static_cast<int>(native);
    std::size_t read = 0;
    int ssl_error = 0;
    Result r = drive(session, native, deadline_ms, ssl_error,
                     [&] { return SSL_read_ex(session.ssl, buffer, cap, &read); });
    if (r == kOk) {
        got = read;
        return kOk;
    }
    if (r != TSKERR_TLS_HANDSHAKE) return r;
    if (Result cause = system_cause(session); cause != kOk) return cause;
    // close_notify, or the end of the connection without it (see the top).
    if (ssl_error == SSL_ERROR_ZERO_RETURN || ssl_error == SSL_ERROR_SYSCALL) return kOk;
    return TSKERR_TLS_HANDSHAKE;  // a broken record or an alert in the middle of the session
}

void close_notify(Session &session, std::intptr_t native) {
    ErrorQueueGuard guard;
    if ((SSL_get_shutdown(session.ssl) & SSL_SENT_SHUTDOWN) != 0) return;
    session.fd = static_cast<int>(native);
    // One attempt: when the socket cannot take the alert now, it is dropped.
    (void)SSL_shutdown(session.ssl);
    SSL_set_shutdown(session.ssl, SSL_get_shutdown(session.ssl) | SSL_SENT_SHUTDOWN);
}

}  // namespace tsk::plat::tls
