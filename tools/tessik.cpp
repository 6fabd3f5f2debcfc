// tessik: command-line front end of libtessik32.
//
//   tessik send    -H HOST -f FROM -t TO... [options]   one message through an SMTP relay
//   tessik fetch   -H HOST -u USER -o PATH|- [options]  the first message of a POP3 mailbox
//   tessik check   [--host HOST] [-C FILE]               the settings file and what serves a host
//   tessik explain CODE...                               the English text of result codes
//
// Exit codes follow sysexits.h (see the manual page). The password is never
// taken from the command line, where other users of the machine could read it.

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "frame/private_api.h"
#include "tessik32.h"

namespace {

// sysexits.h
constexpr int kExUsage = 64;
constexpr int kExNoInput = 66;
constexpr int kExNoHost = 68;
constexpr int kExUnavailable = 69;
constexpr int kExSoftware = 70;
constexpr int kExCantCreate = 73;
constexpr int kExIoErr = 74;
constexpr int kExTempFail = 75;
constexpr int kExNoPerm = 77;
constexpr int kExConfig = 78;

std::string code_text(uint32_t code) {
    char text[1024];
    if (TessikFormatMessage(code, text, sizeof text) != 1) return "(no text)";
    return text;
}

bool file_code(uint32_t code) {
    switch (code) {
    case 2: case 3: case 5: case 38: case 82: case 112: case 206: case 998: return true;
    default: return false;
    }
}

// The exit code for a library result.
int exit_for(uint32_t code) {
    switch (code) {
    case 0: return 0;
    case 2: case 3: return kExNoInput;
    case 5: return kExNoPerm;
    case 82: return kExCantCreate;
    case 87: case 160: return kExUsage;
    case 38: case 112: case 206: case 998: return kExIoErr;
    case 11001: case 11004: return kExNoHost;
    case 11002: case 10060: return kExTempFail;
    case 10053: case 10054: return kExIoErr;
    case POP3ERR_USER: case POP3ERR_PASS: case TSKERR_AUTH_REFUSED: return kExNoPerm;
    case TSKERR_SMTPUTF8_UNAVAILABLE: return kExUnavailable;
    case POP3ERR_LOST: return kExIoErr;
    case TSKERR_CONFIG: case TSKERR_CONFIG_PERMISSIONS: case TSKERR_CREDENTIAL_COMMAND:
        return kExConfig;
    default: break;
    }
    if (code >= 970001 && code <= 970007) return kExUnavailable;
    if (code >= 980001 && code <= 980007) return kExUnavailable;
    if (code >= 990001 && code <= 990005) return kExUnavailable;
    if (code >= 10004 && code <= 11004) return kExUnavailable;
    return kExSoftware;
}

// One line on standard error: what failed, the code, the library's text and
// why (the server's last reply, the settings file and line), when known.
int fail(const std::string &what, uint32_t code) {
    std::string text = code_text(code);
    char why[1024];
    // The library's own codes carry the reason in their text already.
    if (code < 990001 && tessik32_private_detail(code, why, sizeof why) > 0)
        text += std::string(" (") + why + ")";
    std::fprintf(stderr, "tessik: %s: %u: %s\n", what.c_str(), code, text.c_str());
    return exit_for(code);
}

int usage_error(const std::string &message) {
    std::fprintf(stderr, "tessik: %s\n(tessik --help lists the commands and options)\n",
                 message.c_str());
    return kExUsage;
}

int input_error(const std::string &path, const std::string &why) {
    std::fprintf(stderr, "tessik: %s: %s\n", path.c_str(), why.c_str());
    return kExNoInput;
}

std::optional<std::string> read_input(const std::string &path) {
    std::ostringstream all;
    if (path == "-") {
        all << std::cin.rdbuf();
        return all.str();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    all << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return all.str();
}

// Names the settings file for the library, which reads TESSIK32_CONFIG on
// every call.
int use_config(const std::string &path) {
    if (path.empty()) return 0;
    std::ifstream probe(path);
    if (!probe) return input_error(path, std::string("cannot read settings: ") + std::strerror(errno));
    ::setenv("TESSIK32_CONFIG", path.c_str(), 1);
    return 0;
}

// ---- progress line ----------------------------------------------------------------

class Progress {
public:
    Progress(bool on, std::uint64_t total) : on_(on), total_(total) {}
    ~Progress() { finish(); }

    static void hook(void *self, std::uint64_t bytes) { static_cast<Progress *>(self)->add(bytes); }
    void set_total(std::uint64_t total) { total_ = total; }

    void finish() {
        if (!drawn_) return;
        draw();
        std::fputc('\n', stderr);
        drawn_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t kThreshold = 1u << 20;

    void add(std::uint64_t bytes) {
        done_ += bytes;
        if (!on_ || done_ <= kThreshold) return;
        auto now = Clock::now();
        if (drawn_ && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        draw();
        drawn_ = true;
    }

    void draw() {
        double secs = std::chrono::duration<double>(Clock::now() - start_).count();
        double mib = static_cast<double>(done_) / (1024.0 * 1024.0);
        double rate = secs > 0 ? mib / secs : 0;
        if (total_ > 0) {
            double share = 100.0 * static_cast<double>(done_) / static_cast<double>(total_);
            if (share > 100) share = 100;
            std::fprintf(stderr, "\r%10.1f MiB  %8.1f MiB/s  %3.0f%%  ", mib, rate, share);
        } else {
            std::fprintf(stderr, "\r%10.1f MiB  %8.1f MiB/s  ", mib, rate);
        }
        std::fflush(stderr);
    }

    bool on_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    bool drawn_ = false;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_{};
};

// ---- password -----------------------------------------------------------------------

// Restores the terminal's echo when it goes out of scope.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

void strip_line_end(std::string &s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

// --password-file, else $TESSIK_PASSWORD, else a prompt on a terminal, else
// one line from standard input.
std::optional<std::string> get_password(const std::string &file, const std::string &prompt,
                                        int &exit_code) {
    std::string password;
    if (!file.empty()) {
        std::optional<std::string> secret = read_input(file);
        if (!secret) {
            exit_code = input_error(file, std::string("cannot read password: ") + std::strerror(errno));
            return std::nullopt;
        }
        password = *secret;
        if (auto nl = password.find('\n'); nl != std::string::npos) password.resize(nl);
    } else if (const char *env = std::getenv("TESSIK_PASSWORD")) {
        password = env;
    } else if (::isatty(STDIN_FILENO)) {
        std::fprintf(stderr, "%s", prompt.c_str());
        std::fflush(stderr);
        bool got;
        {
            EchoOff quiet(STDIN_FILENO);
            got = static_cast<bool>(std::getline(std::cin, password));
        }
        std::fputc('\n', stderr);
        if (!got) {
            exit_code = usage_error("no password given");
            return std::nullopt;
        }
    } else if (!std::getline(std::cin, password)) {
        exit_code = usage_error("no password given (standard input ended without a line)");
        return std::nullopt;
    }
    strip_line_end(password);
    return password;
}

// ---- connection options ----------------------------------------------------------

// The options send and fetch share. They become settings keys that apply over
// the host's section, so that an option and a settings line take one path.
struct Connection {
    std::string host, tls, ca_file, user, auth, token_command, config, timeout;
    bool no_verify = false, classic = false, verbose = false, allow_plain_auth = false;
    std::string lookup_host;  // the host text without its port
    std::string lines;        // the override keys
};

void add_connection_options(CLI::App &cmd, Connection &c, const char *what) {
    cmd.add_option("-H,--host", c.host,
                   std::string(what) + " host: name, IPv4 or [IPv6] address, optionally :PORT")
        ->required();
    cmd.add_option("--tls", c.tls, "none, starttls or implicit")
        ->check(CLI::IsMember({"none", "starttls", "implicit"}));
    cmd.add_option("--ca-file", c.ca_file, "trusted certificates (PEM) instead of the system's");
    cmd.add_flag("--no-verify", c.no_verify,
                 "UNSAFE: accept any certificate (anyone on the path can read the login)");
    cmd.add_flag("--allow-plain-auth", c.allow_plain_auth,
                 "UNSAFE: send the login over a connection without TLS");
    cmd.add_option("-u,--user", c.user, "login name");
    cmd.add_option("--auth", c.auth, "login mechanism: auto, plain, login, xoauth2, oauthbearer")
        ->check(CLI::IsMember({"auto", "plain", "login", "xoauth2", "oauthbearer"}));
    cmd.add_option("--token-command", c.token_command, "command that prints an OAuth2 access token");
    cmd.add_option("--timeout", c.timeout, "seconds to wait for each reply (1 to 120; default 30)");
    cmd.add_flag("--classic", c.classic, "the original dialogue (HELO, no Date: or Message-ID:)");
    cmd.add_flag("-v,--verbose", c.verbose, "the dialogue on standard error, secrets hidden");
    cmd.add_option("-C,--config", c.config, "settings file (instead of the usual search)");
}

// Splits HOST[:PORT] and [v6]:PORT; the lines get a server key when a port
// is given. Empty on success, else the complaint.
std::string split_host(Connection &c) {
    const std::string &h = c.host;
    std::string name, port;
    if (!h.empty() && h.front() == '[') {
        std::size_t close = h.find(']');
        if (close == std::string::npos) return "-H " + h + ": no closing ]";
        name = h.substr(1, close - 1);
        std::string rest = h.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return "-H " + h + ": [address]:PORT";
            port = rest.substr(1);
        }
    } else if (std::count(h.begin(), h.end(), ':') == 1) {
        name = h.substr(0, h.find(':'));
        port = h.substr(h.find(':') + 1);
    } else {
        name = h;
    }
    if (name.empty()) return "-H " + h + ": no host";
    if (!port.empty() || h.front() == '[')
        c.lines += "server = " + (name.find(':') != std::string::npos ? "[" + name + "]" : name) +
                   (port.empty() ? "" : ":" + port) + "\n";
    c.lookup_host = name;
    return {};
}

// The override keys for the options given, handed to the library for the
// calls of this thread. Without --classic the tool speaks the standard
// dialogue, whatever a section says.
int apply_connection(Connection &c) {
    if (int rc = use_config(c.config)) return rc;
    if (std::string why = split_host(c); !why.empty()) return usage_error(why);
    for (const std::string *v : {&c.ca_file, &c.user, &c.token_command, &c.timeout})
        if (v->find('\n') != std::string::npos) return usage_error("an option value holds a line end");
    if (!c.tls.empty()) c.lines += "tls = " + c.tls + "\n";
    if (!c.ca_file.empty()) c.lines += "ca_file = " + c.ca_file + "\n";
    if (c.no_verify) c.lines += "verify = no\n";
    if (c.allow_plain_auth) c.lines += "allow_plain_auth = yes\n";
    if (!c.user.empty()) c.lines += "user = " + c.user + "\n";
    if (!c.auth.empty()) c.lines += "auth = " + c.auth + "\n";
    if (!c.token_command.empty()) c.lines += "token_command = " + c.token_command + "\n";
    if (!c.timeout.empty()) c.lines += "timeout = " + c.timeout + "\n";
    c.lines += c.classic ? "classic = yes\n" : "classic = no\n";
    if (uint32_t rc = tessik32_private_overrides(c.lines.c_str()); rc != 0) {
        char why[512] = {};
        tessik32_private_detail(rc, why, sizeof why);
        return usage_error(std::string("options: ") + (why[0] != '\0' ? why : code_text(rc).c_str()));
    }
    if (c.no_verify)
        std::fprintf(stderr, "tessik: warning: --no-verify: the server's certificate is not checked\n");
    return 0;
}

void write_transcript(void *, const char *line, std::size_t size) {
    std::fwrite(line, 1, size, stderr);
}

// Turns the transcript on standard error on and off with -v.
class Verbose {
public:
    explicit Verbose(bool on) : on_(on) {
        if (on_) tessik32_private_transcript(&write_transcript, nullptr);
    }
    ~Verbose() {
        if (on_) tessik32_private_transcript(nullptr, nullptr);
    }
    Verbose(const Verbose &) = delete;
    Verbose &operator=(const Verbose &) = delete;

private:
    bool on_;
};

// The progress hook for the life of a call.
class ProgressScope {
public:
    explicit ProgressScope(Progress &p) { tessik32_private_progress(&Progress::hook, &p); }
    ~ProgressScope() { tessik32_private_progress(nullptr, nullptr); }
    ProgressScope(const ProgressScope &) = delete;
    ProgressScope &operator=(const ProgressScope &) = delete;
};

// Whether the settings or the options give the login its secret; a settings
// file in error is reported by the call itself.
bool secret_given(const char *protocol, const Connection &c) {
    // A settings error (a code above 1) is the call's to report: no prompt.
    return tessik32_private_has_secret(protocol, c.lookup_host.c_str()) != 0;
}

// ---- commands -------------------------------------------------------------------------

struct SendArgs {
    Connection conn;
    std::string from, subject, errors_to, reply_to, text, text_file, file, encode = "auto",
        password_file;
    std::vector<std::string> to, cc, bcc;
    bool short_name = false, quiet = false;
};

struct FetchArgs {
    Connection conn;
    std::string output, password_file;
    bool del = false, quiet = false, raw = false;
};

std::string join(const std::vector<std::string> &list) {
    std::string all;
    for (const std::string &a : list) {
        if (!all.empty()) all += ',';
        all += a;
    }
    return all;
}

const char *or_null(const std::string &s) { return s.empty() ? nullptr : s.c_str(); }

std::uint64_t file_size(const std::string &path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

int run_send(SendArgs &a) {
    if (int rc = apply_connection(a.conn)) return rc;
    std::string text = a.text;
    if (!a.text_file.empty()) {
        std::optional<std::string> body = read_input(a.text_file);
        if (!body) return input_error(a.text_file, std::string("cannot read: ") + std::strerror(errno));
        text = *body;
    }
    if (text.empty() && a.file.empty())
        return usage_error("send: the message is empty; give --text, --text-file or --file");
    // Mail lines end in CR LF; a text file written here ends them in LF.
    std::string lines;
    lines.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) lines += '\r';
        lines += text[i];
    }
    text = std::move(lines);
    if (!a.file.empty() && ::access(a.file.c_str(), R_OK) != 0)
        return input_error(a.file, std::string("cannot read: ") + std::strerror(errno));
    // A login named on the command line needs its secret: from the settings,
    // a token command, or else asked for.
    if (!a.conn.user.empty() && a.conn.token_command.empty() && !secret_given("smtp", a.conn)) {
        int exit_code = 0;
        std::optional<std::string> password = get_password(
            a.password_file, "Password for " + a.conn.user + " at " + a.conn.host + ": ", exit_code);
        if (!password) return exit_code;
        if (password->find('\n') != std::string::npos) return usage_error("the password holds a line end");
        std::string lines = a.conn.lines + "password = " + *password + "\n";
        uint32_t rc = tessik32_private_overrides(lines.c_str());
        std::fill(lines.begin(), lines.end(), '\0');
        std::fill(password->begin(), password->end(), '\0');
        if (rc != 0) return fail("options", rc);
    }
    uint32_t mode = a.encode == "text"     ? ENCODE_TEXT
                    : a.encode == "uu"     ? ENCODE_UU
                    : a.encode == "base64" ? ENCODE_BASE64
                                           : ENCODE_AUTO;
    // The share is shown when the data's size is known well: no file, or one
    // sent as text.
    std::uint64_t total = 0;
    if (a.file.empty() || mode == ENCODE_TEXT) total = text.size() + (a.file.empty() ? 0 : file_size(a.file));
    Progress progress(!a.quiet && ::isatty(STDERR_FILENO), total);
    uint32_t code;
    {
        Verbose verbose(a.conn.verbose);
        ProgressScope scope(progress);
        code = SendSMTPEx(a.conn.lookup_host.c_str(), a.from.c_str(), join(a.to).c_str(),
                          or_null(join(a.cc)), or_null(join(a.bcc)), or_null(a.subject),
                          or_null(a.errors_to), or_null(a.reply_to), text.c_str(), or_null(a.file),
                          a.short_name ? 1 : 0, mode);
    }
    progress.finish();
    tessik32_private_overrides(nullptr);
    if (code != 0) {
        if (file_code(code) && !a.file.empty()) return fail(a.file, code);
        return fail("send via " + a.conn.host, code);
    }
    if (!a.quiet) std::printf("sent\n");
    return 0;
}

// Where the fetched message goes: a new file beside the output (0600,
// renamed into place once complete) or standard output. By default the wire
// form becomes a message file as mail programs read one: lines end in LF,
// the stuffing dot is taken off and the terminating line left out; raw
// keeps the data as the server sent them. done() completes the write, and
// fails the fetch before DELE when it cannot.
class MessageOutput final : public tsk::priv::FetchSink {
public:
    MessageOutput(std::string target, bool raw, Progress &progress)
        : target_(std::move(target)), raw_(raw), progress_(progress) {}
    ~MessageOutput() {
        if (fd_ >= 0 && !(direct_ && fd_ == STDOUT_FILENO)) ::close(fd_);
        if (!temp_.empty()) ::unlink(temp_.c_str());
    }
    MessageOutput(const MessageOutput &) = delete;
    MessageOutput &operator=(const MessageOutput &) = delete;

    // Opens the destination; 0 or an errno value. A device or pipe (and
    // /dev/stdout) is written straight into; a file is made beside the
    // destination (through a symbolic link: beside what it names).
    int open() {
        if (target_ == "-") {
            fd_ = STDOUT_FILENO;
            direct_ = true;
            return 0;
        }
        struct stat st{};
        if (::stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            if (S_ISDIR(st.st_mode)) return EISDIR;
            fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) return errno;
            direct_ = true;
            return 0;
        }
        // Links are followed by hand, so that one naming a file that does
        // not exist yet is followed too.
        for (int hops = 0; hops < 40; ++hops) {
            struct stat link{};
            if (::lstat(target_.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
            std::vector<char> to(4096);
            ssize_t n = ::readlink(target_.c_str(), to.data(), to.size() - 1);
            if (n <= 0) break;
            std::string next(to.data(), static_cast<std::size_t>(n));
            std::size_t slash = target_.rfind('/');
            if (next.front() != '/' && slash != std::string::npos)
                next = target_.substr(0, slash + 1) + next;
            target_ = next;
        }
        std::size_t cut = target_.rfind('/');
        std::string folder = cut == std::string::npos ? "." : target_.substr(0, cut + 1);
        std::string pattern = folder + (cut == std::string::npos ? "/" : "") + ".tessik-fetch-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
#if defined(O_TMPFILE)
        // An unnamed file where the file system allows one: a fetch that is
        // killed leaves nothing behind. It gets its name when complete.
        fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            pattern_ = pattern;
            return 0;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
#endif
        fd_ = ::mkstemp(name.data());  // mode 0600
        if (fd_ < 0) return errno;
        temp_ = name.data();
        return 0;
    }
    int error() const { return error_; }

    std::uint32_t write(const char *data, std::size_t size) override {
        if (raw_) return put(data, size);
        for (std::size_t i = 0; i < size; ++i) {
            char c = data[i];
            if (at_line_start_ && c == '.') {
                // A line of "." alone ends the data; ".." stands for ".".
                at_line_start_ = false;
                dot_ = true;
                continue;
            }
            at_line_start_ = false;
            if (dot_) {
                dot_ = false;
                if (c == '\r' || c == '\n') {
                    ended_ = true;
                    break;
                }
                if (c != '.') line_.push_back('.');  // a lone dot the server did not stuff
            }
            // CR LF becomes LF; a CR elsewhere stays.
            if (cr_) {
                cr_ = false;
                if (c != '\n') line_.push_back('\r');
            }
            if (c == '\r') {
                cr_ = true;
                continue;
            }
            line_.push_back(c);
            if (c == '\n') at_line_start_ = true;
        }
        std::uint32_t r = put(line_.data(), line_.size());
        line_.clear();
        return r;
    }

    void announced(std::uint64_t octets) override { progress_.set_total(octets); }

    std::uint32_t done() override {
        if (fd_ < 0) return 6;
        if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
            return fail_with(errno);
        if (direct_) return 0;
        if (temp_.empty() && (rc_ = name_unnamed()) != 0) return fail_with(rc_);
        if (::close(fd_) != 0) {
            fd_ = -1;
            return fail_with(errno);
        }
        fd_ = -1;
        if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail_with(errno);
        temp_.clear();
        return 0;
    }

private:
    // Links the unnamed file in under a new temporary name beside the
    // target, to be renamed over it; 0 or an errno value.
    int name_unnamed() {
        std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::vector<char> name(pattern_.begin(), pattern_.end());
            name.push_back('\0');
            int taken = ::mkstemp(name.data());  // a fresh name ...
            if (taken < 0) return errno;
            ::close(taken);
            ::unlink(name.data());  // ... for the link to take
            if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.data(), AT_SYMLINK_FOLLOW) == 0) {
                temp_ = name.data();
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
        return EEXIST;
    }

    std::uint32_t put(const char *p, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail_with(errno);
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return 0;
    }
    std::uint32_t fail_with(int e) {
        error_ = e;
        return e == ENOSPC ? 112 : e == EACCES || e == EPERM ? 5 : e == ENOENT ? 3 : 82;
    }

    std::string target_, temp_;
    bool raw_;
    bool direct_ = false;  // standard output, a device or a pipe: no file to rename
    std::string pattern_;  // the name pattern for the unnamed file's link
    int rc_ = 0;
    Progress &progress_;
    int fd_ = -1;
    int error_ = 0;
    bool at_line_start_ = true, dot_ = false, ended_ = false, cr_ = false;
    std::string line_;
};

int run_fetch(FetchArgs &a) {
    if (int rc = apply_connection(a.conn)) return rc;
    std::string password;
    if (!secret_given("pop3", a.conn)) {
        if (a.conn.user.empty()) return usage_error("fetch: give -u USER (or a login in the settings)");
        int exit_code = 0;
        std::optional<std::string> given = get_password(
            a.password_file, "Password for " + a.conn.user + " at " + a.conn.host + ": ", exit_code);
        if (!given) return exit_code;
        password = *given;
    }
    Progress progress(!a.quiet && ::isatty(STDERR_FILENO), 0);
    MessageOutput out(a.output, a.raw, progress);
    if (int e = out.open(); e != 0) {
        std::fprintf(stderr, "tessik: %s: cannot create: %s\n", a.output.c_str(), std::strerror(e));
        return kExCantCreate;
    }
    uint32_t code;
    {
        Verbose verbose(a.conn.verbose);
        ProgressScope scope(progress);
        code = tessik32_private_fetch(a.conn.lookup_host.c_str(), a.conn.user.c_str(),
                                      password.c_str(), a.del ? 1 : 0, &out);
    }
    std::fill(password.begin(), password.end(), '\0');
    progress.finish();
    tessik32_private_overrides(nullptr);
    if (out.error() != 0) {
        // The message could not be delivered: the server still has it.
        std::fprintf(stderr, "tessik: %s: %s (the message stays on the server)\n",
                     a.output == "-" ? "standard output" : a.output.c_str(),
                     std::strerror(out.error()));
        return kExIoErr;
    }
    if (code != 0) return fail("fetch from " + a.conn.host, code);
    if (!a.quiet && a.output != "-") std::printf("fetched into %s\n", a.output.c_str());
    return 0;
}

// ---- check ----------------------------------------------------------------------------

struct CheckArgs {
    std::string host, config;
    bool pop3 = false;
};

void print_finding(void *, const char *file, unsigned line, const char *text) {
    if (file[0] == '\0')
        std::printf("%s\n", text);
    else if (line == 0)
        std::printf("%s: %s\n", file, text);
    else
        std::printf("%s:%u: %s\n", file, line, text);
}

int run_check(const CheckArgs &a) {
    uint32_t code = tessik32_private_check(or_null(a.config), a.pop3 ? "pop3" : "smtp",
                                           or_null(a.host), &print_finding, nullptr);
    if (code == 0) return 0;
    std::fprintf(stderr, "tessik: check: %u: %s\n", code, code_text(code).c_str());
    return kExConfig;
}

int run_explain(const std::vector<std::string> &codes) {
    // Decimal only: a leading 0 does not make a code octal.
    for (const std::string &c : codes) {
        bool digits = !c.empty() && c.size() <= 10 &&
                      c.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoull(c) > 0xffffffffull)
            return usage_error("explain: " + (c.empty() ? std::string("\"\"") : c) +
                               " is not a decimal code from 0 to 4294967295");
    }
    for (const std::string &c : codes) {
        auto code = static_cast<uint32_t>(std::stoull(c));
        std::printf("%u: %s\n", code, code_text(code).c_str());
    }
    return 0;
}

// Options whose value must not be empty.
std::optional<std::string> empty_value(CLI::App &cmd) {
    for (const CLI::Option *opt : cmd.get_options()) {
        if (opt->count() == 0 || opt->get_expected_min() == 0) continue;
        for (const std::string &v : opt->results())
            if (v.empty())
                return opt->get_lnames().empty() ? opt->get_name() : "--" + opt->get_lnames()[0];
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char **argv) {
    // A reader that goes away (tessik fetch -o - | head) is a failed write
    // with its message, not the end of the tool before it can say so.
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"Sends one message through an SMTP relay, fetches the first message of a POP3\n"
                 "mailbox, checks the settings file, and explains the library's result codes.",
                 "tessik"};
    app.set_version_flag("--version", std::string("tessik ") + TSK_VERSION);
    app.require_subcommand(1);

    SendArgs s;
    CLI::App *send = app.add_subcommand("send", "Send one message through an SMTP relay");
    add_connection_options(*send, s.conn, "relay");
    send->add_option("-f,--from", s.from, "sender address, optionally with a display name")->required();
    send->add_option("-t,--to", s.to, "recipient (repeat, or separate with , or ;)")->required();
    send->add_option("-c,--cc", s.cc, "copy recipient (repeatable)");
    send->add_option("-b,--bcc", s.bcc, "blind copy recipient (repeatable)");
    send->add_option("-s,--subject", s.subject, "subject line");
    send->add_option("--errors-to", s.errors_to, "Errors-to address");
    send->add_option("--reply-to", s.reply_to, "Reply-to address");
    CLI::Option *text = send->add_option("--text", s.text, "message text");
    send->add_option("--text-file", s.text_file, "message text from a file (- for standard input)")
        ->excludes(text);
    send->add_option("-a,--file", s.file, "file to attach");
    send->add_flag("--short-name", s.short_name, "show only the attachment's file name");
    send->add_option("--encode", s.encode, "attachment encoding")
        ->check(CLI::IsMember({"auto", "text", "uu", "base64"}));
    send->add_option("--password-file", s.password_file,
                     "file with the login's password (else the settings, $TESSIK_PASSWORD, a "
                     "prompt or one line of standard input)");
    send->add_flag("-q,--quiet", s.quiet, "no progress line, no success line");
    send->footer(
        "With a section for the relay in the settings file the message goes out in MIME\n"
        "form (format = mime, the default there): the text as a text/plain part, the file\n"
        "as an attachment part in base64 with its type and name. For example, with\n"
        "\n"
        "  [smtp relay.example]\n"
        "  server = smtp.provider.example:587\n"
        "  tls = starttls\n"
        "  user = me@example.org\n"
        "  password_file = ~/.config/tessik32/smtp-password\n"
        "  format = mime\n"
        "  identity_headers = no\n"
        "\n"
        "  tessik send -H relay.example -f \"Me <me@example.org>\" -t you@example.org \\\n"
        "              -s \"Report\" --text \"Attached.\" -a report.pdf\n"
        "\n"
        "sends report.pdf as an application/pdf attachment. format = classic keeps the\n"
        "body-text form; hosts without a section always get it.");

    FetchArgs f;
    CLI::App *fetch = app.add_subcommand("fetch", "Fetch the first message of a POP3 mailbox");
    add_connection_options(*fetch, f.conn, "POP3");
    fetch->add_option("-o,--output", f.output, "file for the message (- for standard output)")
        ->required();
    fetch->add_flag("-d,--delete", f.del,
                    "delete the message on the server once it is written to the output");
    fetch->add_flag("--raw", f.raw, "keep the data as the server sent them (CR LF, dot-stuffed)");
    fetch->add_option("--password-file", f.password_file,
                      "file with the password (else the settings, $TESSIK_PASSWORD, a prompt or "
                      "one line of standard input)");
    fetch->add_flag("-q,--quiet", f.quiet, "no progress line, no success line");

    CheckArgs k;
    CLI::App *check = app.add_subcommand("check", "Check the settings file and show what serves a host");
    check->add_option("--host", k.host, "show the section and values that serve this host");
    check->add_flag("--pop3", k.pop3, "look the host up among the [pop3] sections");
    check->add_option("-C,--config", k.config, "settings file (instead of the usual search)");

    std::vector<std::string> codes;
    CLI::App *explain = app.add_subcommand("explain", "Print the English text of result codes");
    explain->add_option("code", codes, "decimal result code")->required();

    if (argc > 1 && argv[1][0] != '-' && std::strcmp(argv[1], "send") != 0 &&
        std::strcmp(argv[1], "fetch") != 0 && std::strcmp(argv[1], "explain") != 0 &&
        std::strcmp(argv[1], "check") != 0)
        return usage_error(std::string("unknown command ") + argv[1] +
                           " (send, fetch, check or explain)");
    // "--opt=" is an empty value; CLI11 would take the next argument instead.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            for (; i < argc; ++i) args.emplace_back(argv[i]);
            break;
        }
        if (arg.size() > 3 && arg.compare(0, 2, "--") == 0 && arg.back() == '=' &&
            arg.find('=') == arg.size() - 1) {
            args.push_back(arg.substr(0, arg.size() - 1));
            args.emplace_back();
        } else {
            args.push_back(std::move(arg));
        }
    }
    std::reverse(args.begin(), args.end());  // CLI11 takes the vector last argument first
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usage_error(e.what());
    }
    for (CLI::App *cmd : {send, fetch, check})
        if (cmd->parsed())
            if (std::optional<std::string> name = empty_value(*cmd))
                return usage_error(*name + ": the value must not be empty");
    if (send->parsed()) {
        for (const std::vector<std::string> *list : {&s.to, &s.cc, &s.bcc})
            for (const std::string &a : *list)
                if (a.empty()) return usage_error("a recipient must not be empty");
        return run_send(s);
    }
    if (fetch->parsed()) return run_fetch(f);
    if (check->parsed()) return run_check(k);
    return run_explain(codes);
}
