/*
 * Runs a loopback server that speaks TLS, or plain text first, with a handler supplied by the
 * test. One thread accepts connections and starts a worker for each; the worker wraps the socket
 * in a TlsPeer and passes it to the handler. A peer's reads and writes go straight to the socket
 * until TLS is up, then through OpenSSL and a small custom BIO, so handlers use the same calls in
 * both phases. The open sockets are listed in live_fds_ under mutex_, which lets the destructor
 * wake blocked workers before it joins them.
 */
#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace tsk::test {

using Clock = std::chrono::steady_clock;

namespace {

// Socket I/O for the server's sessions: blocking with the socket's time-outs,
// and writes that never raise SIGPIPE.
int bio_write(BIO *bio, const char *data, int n) {
    // The BIO's data pointer carries the descriptor number itself, put there by start_tls; it is
    // not an address to follow.
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    ssize_t w;
    do w = ::send(fd, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    while (w < 0 && errno == EINTR);
    // A time-out also ends up as -1. No retry flag is set, so OpenSSL treats it as a failure and
    // does not ask for another try.
    return w < 0 ? -1 : static_cast<int>(w);
}

int bio_read(BIO *bio, char *buffer, int cap) {
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    ssize_t n;
    do n = ::recv(fd, buffer, static_cast<std::size_t>(cap), 0);
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

// OpenSSL flushes during the handshake and needs a positive answer. Nothing is buffered here, so
// there is nothing to do.
long bio_ctrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO *bio) {
    // BIO_read and BIO_write refuse a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

std::string openssl_errors() {
    // ERR_get_error removes each entry it returns, so this also empties the thread's error queue.
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += std::string(buf) + "\n";
    }
    return text;
}

}  // namespace

// ---- TlsPeer ------------------------------------------------------------------

TlsPeer::TlsPeer(TlsTestServer &server, int fd) : server_(server), fd_(fd) {}

// SSL_free also frees the BIO, but the BIO does not own the descriptor, so close has to follow. No
// close_notify is sent from here.
TlsPeer::~TlsPeer() {
    SSL_free(ssl_);
    ERR_clear_error();
    close();
}

bool TlsPeer::start_tls() {
    // One attempt per connection: ssl_ stays set after a failed handshake, so a second call
    // returns false.
    if (ssl_ != nullptr || fd_ < 0) return false;
    ssl_ = SSL_new(server_.ctx_);
    BIO *bio = ssl_ != nullptr ? BIO_new(server_.method_) : nullptr;
    if (bio == nullptr) return false;
    BIO_set_data(bio, reinterpret_cast<void *>(static_cast<std::intptr_t>(fd_)));
    // The SSL object takes over the BIO, used here for both directions, and frees it.
    SSL_set_bio(ssl_, bio, bio);
    handshake_done_ = SSL_accept(ssl_) == 1;
    // Errors left in the queue could make a later SSL_get_error on this thread misjudge its
    // result.
    ERR_clear_error();
    if (handshake_done_) server_.handshakes_.fetch_add(1);
    return handshake_done_;
}

int TlsPeer::version() const { return tls() ? SSL_version(ssl_) : 0; }

std::string TlsPeer::server_name() const {
    const char *name = tls() ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name != nullptr ? name : "";
}

// Returns the number of bytes read, 0 when the client has ended the stream, or -1 on failure or
// time-out.
long TlsPeer::read_some(char *buffer, std::size_t cap) {
    if (fd_ < 0) return -1;
    if (!tls()) {
        ssize_t n;
        do n = ::recv(fd_, buffer, cap, 0);
        while (n < 0 && errno == EINTR);
        return n < 0 ? -1 : static_cast<long>(n);
    }
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, buffer, cap, &got) == 1) return static_cast<long>(got);
    int err = SSL_get_error(ssl_, 0);
    // The reason has to be fetched before the queue is cleared.
    unsigned long reason = ERR_GET_REASON(ERR_peek_last_error());
    ERR_clear_error();
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_SSL && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return 0;
    return -1;
}

bool TlsPeer::read_exact(std::size_t n, std::string &out) {
    out.clear();
    out.reserve(n);
    char buf[65536];
    while (out.size() < n) {
        // Never asks for more than is still missing, so later bytes stay for the next read. For n
        // = 100000 the first request is 65536 bytes; if all arrive, the next is 34464.
        long got = read_some(buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) return false;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
}

bool TlsPeer::read_line(std::string &out) {
    out.clear();
    char c = 0;
    while (c != '\n') {
        // Reading byte by byte takes nothing beyond the LF. Bytes after it may already belong to a
        // TLS handshake that start_tls has to see.
        if (read_some(&c, 1) != 1) return false;
        out.push_back(c);
    }
    return true;
}

bool TlsPeer::write_all(std::string_view bytes) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
        std::size_t done = 0;
        if (tls()) {
            if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &done) != 1) {
                ERR_clear_error();
                return false;
            }
        } else {
            ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done = static_cast<std::size_t>(w);
        }
        // send may take only part of the data; the loop goes on with the rest. Empty input
        // succeeds at once.
        bytes.remove_prefix(done);
    }
    return true;
}

void TlsPeer::close_notify() {
    // Called once, this sends close_notify without waiting for the client's; the socket stays
    // open.
    if (tls()) (void)SSL_shutdown(ssl_);
    ERR_clear_error();
}

void TlsPeer::close() {
    if (fd_ < 0) return;
    {
        std::lock_guard<std::mutex> lock(server_.mutex_);
        // Removed from the set before the descriptor is closed. Afterwards the system may give the
        // same number to a new connection, whose entry would then be erased by mistake.
        server_.live_fds_.erase(fd_);
    }
    ::close(fd_);
    fd_ = -1;
}

void TlsPeer::reset() {
    if (fd_ < 0) return;
    // Lingering switched on with zero seconds makes the close send a reset and drop unsent data.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

void TlsPeer::idle(std::chrono::milliseconds ms) {
    auto until = Clock::now() + ms;
    // Sleeps in short steps so that a server being destroyed need not wait out the whole time.
    while (!server_.stop_.load() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// ---- TlsTestServer ------------------------------------------------------------

TlsTestServer::TlsTestServer(Config config, Handler handler)
    : config_(std::move(config)), handler_(std::move(handler)), end_(Clock::now() + config_.limit) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr) throw std::runtime_error("SSL_CTX_new failed");
    // Old protocol versions are refused at the default security level.
    if (config_.max_version != 0 && config_.max_version < TLS1_2_VERSION)
        SSL_CTX_set_security_level(ctx_, 0);
    // Applied after the version rule above, so an explicit level wins; a negative one changes
    // nothing. It must precede loading the certificate, which OpenSSL checks against the level.
    if (config_.security_level >= 0) SSL_CTX_set_security_level(ctx_, config_.security_level);
    if (!config_.cipher_list.empty() &&
        SSL_CTX_set_cipher_list(ctx_, config_.cipher_list.c_str()) != 1) {
        // The destructor does not run when a constructor throws, so the failure branches free what
        // has been made so far.
        SSL_CTX_free(ctx_);
        throw std::runtime_error("TLS test server: bad cipher list " + config_.cipher_list);
    }
    if (!config_.dh_file.empty()) {
        BIO *in = BIO_new_file(config_.dh_file.c_str(), "r");
        EVP_PKEY *params = in != nullptr ? PEM_read_bio_Parameters(in, nullptr) : nullptr;
        BIO_free(in);
        SSL_CTX_set_dh_auto(ctx_, 0);
        if (params == nullptr || SSL_CTX_set0_tmp_dh_pkey(ctx_, params) != 1) {
            // The context owns the parameters only after a successful call; on failure they must
            // be freed here.
            EVP_PKEY_free(params);
            SSL_CTX_free(ctx_);
            throw std::runtime_error("TLS test server: unusable DH parameters " + config_.dh_file);
        }
    }
    // A version of 0 leaves that bound as the context has it.
    if ((config_.min_version != 0 &&
         SSL_CTX_set_min_proto_version(ctx_, config_.min_version) != 1) ||
        (config_.max_version != 0 &&
         SSL_CTX_set_max_proto_version(ctx_, config_.max_version) != 1) ||
        SSL_CTX_use_certificate_chain_file(ctx_, config_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, config_.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx_) != 1) {
        std::string why = openssl_errors();
        SSL_CTX_free(ctx_);
        throw std::runtime_error("TLS test server settings: " + why);
    }
    method_ = BIO_meth_new(BIO_TYPE_SOURCE_SINK | 0xfe, "test server socket");
    BIO_meth_set_write(method_, bio_write);
    BIO_meth_set_read(method_, bio_read);
    BIO_meth_set_ctrl(method_, bio_ctrl);
    BIO_meth_set_create(method_, bio_create);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(config_.port);
    if (::inet_pton(AF_INET, config_.host.c_str(), &sa.sin_addr) != 1 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 128) != 0) {
        // The error text is taken before the clean-up calls, which may change errno.
        std::string why = std::strerror(errno);
        ::close(listen_fd_);
        SSL_CTX_free(ctx_);
        BIO_meth_free(method_);
        throw std::runtime_error("TLS test server cannot listen on " + config_.host + ": " + why);
    }
    // With port 0 the system picks a free port; asking the socket gives the real number.
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, because the thread uses the context, the BIO method and the listening socket.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsTestServer::~TlsTestServer() {
    stop_.store(true);
    // The acceptor must end first: after that, no worker or descriptor can be added while the
    // steps below go through them.
    acceptor_.join();
    {
        // Wake handlers blocked in a read or a write.
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Peers use the context and the BIO method until their workers end, so both are freed only
    // after the joins.
    for (std::thread &t : workers_) t.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
    BIO_meth_free(method_);
}

void TlsTestServer::accept_loop() {
    while (!stop_.load() && Clock::now() < end_) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        // The short wait lets the loop notice stop_ or the time limit within about 20 ms. Reaching
        // the limit stops new connections, not running handlers.
        if (::poll(&pfd, 1, 20) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval tv{};
        // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
        tv.tv_sec = static_cast<time_t>(config_.io_timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((config_.io_timeout.count() % 1000) * 1000);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Registered before the worker starts, so the worker's close always finds the entry to
            // erase.
            live_fds_.insert(fd);
        }
        accepted_.fetch_add(1);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void TlsTestServer::serve(int fd) {
    // The peer's destructor closes the socket on every way out of this function.
    TlsPeer peer(*this, fd);
    // Without start_tls in the settings the handler starts in plain text and may call start_tls
    // itself.
    if (config_.start_tls && !peer.start_tls()) return;
    handler_(peer);
}

void TlsTestServer::echo(TlsPeer &peer) {
    char buf[65536];
    for (;;) {
        long got = peer.read_some(buf, sizeof buf);
        // Both an ended stream and a read error lead to close_notify; a failed write returns
        // without it.
        if (got <= 0) break;
        if (!peer.write_all(std::string_view(buf, static_cast<std::size_t>(got)))) return;
    }
    peer.close_notify();
}

}  // namespace tsk::test
