// A TLS server for tests, built on OpenSSL: listens on a loopback address,
// accepts any number of connections and runs a handler for each on a thread
// of its own. By default the server handshakes first (TLS from the first
// byte); with start_tls off the handler gets the plain connection and can
// speak a dialogue before it calls start_tls (STARTTLS, STLS).
//
// Every read and write is bounded by io_timeout, the server's whole life by
// limit, and no write ever raises SIGPIPE. The destructor stops accepting,
// wakes the handlers and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace tsk::test {

class TlsTestServer;

// One accepted connection: plain until start_tls, then TLS.
class TlsPeer {
public:
    ~TlsPeer();
    TlsPeer(const TlsPeer &) = delete;
    TlsPeer &operator=(const TlsPeer &) = delete;

    // Runs the server handshake; false when it fails.
    bool start_tls();
    bool tls() const { return ssl_ != nullptr && handshake_done_; }
    // The negotiated protocol (TLS1_2_VERSION, TLS1_3_VERSION), 0 before TLS.
    int version() const;
    // Whether the client resumed an earlier session.
    bool resumed() const { return tls() && SSL_session_reused(ssl_) == 1; }
    // The name the client sent as SNI; empty when it sent none.
    std::string server_name() const;

    // Reads up to cap bytes: the count, 0 when the client closed (close_notify
    // or end of the connection), -1 on a failure or after io_timeout.
    long read_some(char *buffer, std::size_t cap);
    // Reads exactly n bytes into out; false when the connection ends first.
    bool read_exact(std::size_t n, std::string &out);
    // Reads one line up to and including its LF (byte by byte, so nothing
    // after it is taken from the connection); false when it ends first.
    bool read_line(std::string &out);
    bool write_all(std::string_view bytes);

    // Sends close_notify (TLS only).
    void close_notify();
    // Ends the connection now without close_notify: an orderly close, or a reset.
    void close();
    void reset();
    // Waits without reading until ms have passed or the server stops.
    void idle(std::chrono::milliseconds ms);

    int fd() const { return fd_; }

private:
    friend class TlsTestServer;
    TlsPeer(TlsTestServer &server, int fd);

    TlsTestServer &server_;
    int fd_;
    SSL *ssl_ = nullptr;
    bool handshake_done_ = false;
};

class TlsTestServer {
public:
    struct Config {
        std::string host = "127.0.60.2";  // a loopback address, never 127.0.0.1
        std::uint16_t port = 0;           // 0: a free port
        std::string cert_file;            // PEM chain, server certificate first
        std::string key_file;             // PEM private key
        int min_version = 0;              // TLS1_2_VERSION etc.; 0: the library's default
        int max_version = 0;
        int security_level = -1;  // OpenSSL's security level; -1: its default
        std::string cipher_list;  // TLS 1.2 cipher list; empty: the default
        std::string dh_file;      // PEM DH parameters for DHE; empty: automatic
        bool start_tls = true;  // handshake before the handler runs
        std::chrono::milliseconds io_timeout = std::chrono::seconds(10);
        std::chrono::milliseconds limit = std::chrono::seconds(60);
    };
    using Handler = std::function<void(TlsPeer &)>;

    // Listens and starts accepting; throws when the address or the
    // certificate cannot be used.
    TlsTestServer(Config config, Handler handler);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer &) = delete;
    TlsTestServer &operator=(const TlsTestServer &) = delete;

    const std::string &host() const { return config_.host; }
    std::uint16_t port() const { return port_; }
    // Connections accepted, and server handshakes that succeeded, so far.
    int accepted() const { return accepted_.load(); }
    int handshakes() const { return handshakes_.load(); }

    // A handler that echoes everything until the client closes, then sends
    // close_notify.
    static void echo(TlsPeer &peer);

private:
    friend class TlsPeer;
    void accept_loop();
    void serve(int fd);

    Config config_;
    Handler handler_;
    SSL_CTX *ctx_ = nullptr;
    BIO_METHOD *method_ = nullptr;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::chrono::steady_clock::time_point end_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> handshakes_{0};
    std::mutex mutex_;
    std::set<int> live_fds_;  // connections a stop wakes up
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace tsk::test
