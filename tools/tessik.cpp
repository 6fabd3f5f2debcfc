// tessik: command-line front end of libtessik32.
//
//   tessik send    -H HOST -f FROM -t TO... [options]   one message through an SMTP relay
//   tessik fetch   -H HOST -u USER -o PATH|- [options]  the first message of a POP3 mailbox
//   tessik explain CODE...                               the English text of result codes
//
// Exit codes follow sysexits.h (see the manual page). The password is never
// taken from the command line, where other users of the machine could read it.

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

#include "frame/progress.h"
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

// One line on standard error: what failed, the code and the library's text.
int fail(const std::string &what, uint32_t code) {
    std::fprintf(stderr, "tessik: %s: %u: %s\n", what.c_str(), code, code_text(code).c_str());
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
        {
            EchoOff quiet(STDIN_FILENO);
            std::getline(std::cin, password);
        }
        std::fputc('\n', stderr);
    } else {
        std::getline(std::cin, password);
    }
    strip_line_end(password);
    return password;
}

// ---- commands -------------------------------------------------------------------------

struct SendArgs {
    std::string host, from, subject, errors_to, reply_to, text, text_file, file, encode = "auto",
        config;
    std::vector<std::string> to, cc, bcc;
    bool short_name = false, quiet = false;
};

struct FetchArgs {
    std::string host, user, output, password_file, config;
    bool del = false, quiet = false;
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

int run_send(const SendArgs &a) {
    if (int rc = use_config(a.config)) return rc;
    std::string text = a.text;
    if (!a.text_file.empty()) {
        std::optional<std::string> body = read_input(a.text_file);
        if (!body) return input_error(a.text_file, std::string("cannot read: ") + std::strerror(errno));
        text = *body;
    }
    if (text.empty() && a.file.empty())
        return usage_error("send: the message is empty; give --text, --text-file or --file");
    if (!a.file.empty() && ::access(a.file.c_str(), R_OK) != 0)
        return input_error(a.file, std::string("cannot read: ") + std::strerror(errno));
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
        tsk::progress::Scope scope(&Progress::hook, &progress);
        code = SendSMTPEx(a.host.c_str(), a.from.c_str(), join(a.to).c_str(), or_null(join(a.cc)),
                          or_null(join(a.bcc)), or_null(a.subject), or_null(a.errors_to),
                          or_null(a.reply_to), text.c_str(), or_null(a.file), a.short_name ? 1 : 0,
                          mode);
    }
    progress.finish();
    if (code != 0) {
        if (file_code(code) && !a.file.empty()) return fail(a.file, code);
        return fail("send via " + a.host, code);
    }
    if (!a.quiet) std::printf("sent\n");
    return 0;
}

// A temporary file for "-o -", removed when it goes out of scope.
class TempOutput {
public:
    TempOutput() {
        const char *dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/tessik-fetch-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = ::mkstemp(name.data());
        if (fd < 0) return;
        ::close(fd);
        path_ = name.data();
    }
    ~TempOutput() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempOutput(const TempOutput &) = delete;
    TempOutput &operator=(const TempOutput &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

int copy_to_stdout(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    char chunk[65536];
    while (in) {
        in.read(chunk, sizeof chunk);
        std::streamsize n = in.gcount();
        if (n > 0 && std::fwrite(chunk, 1, static_cast<std::size_t>(n), stdout) != static_cast<std::size_t>(n))
            break;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || in.bad()) {
        std::fprintf(stderr, "tessik: standard output: %s\n", std::strerror(errno));
        return kExIoErr;
    }
    return 0;
}

int run_fetch(const FetchArgs &a) {
    if (int rc = use_config(a.config)) return rc;
    int exit_code = 0;
    std::optional<std::string> password =
        get_password(a.password_file, "Password for " + a.user + " at " + a.host + ": ", exit_code);
    if (!password) return exit_code;
    bool to_stdout = a.output == "-";
    std::optional<TempOutput> temp;
    std::string output = a.output;
    if (to_stdout) {
        temp.emplace();
        if (temp->path().empty()) {
            std::fprintf(stderr, "tessik: temporary file: %s\n", std::strerror(errno));
            return kExCantCreate;
        }
        output = temp->path();
    }
    Progress progress(!a.quiet && ::isatty(STDERR_FILENO), 0);
    uint32_t code;
    {
        tsk::progress::Scope scope(&Progress::hook, &progress);
        code = GetPOP3(a.host.c_str(), a.user.c_str(), password->c_str(), a.del ? 1 : 0,
                       output.c_str());
    }
    progress.finish();
    if (code != 0) {
        if (file_code(code)) {
            // The output could not be made: a missing folder is not a missing input.
            int rc = fail(to_stdout ? "temporary file" : a.output, code);
            return rc == kExNoInput ? kExCantCreate : rc;
        }
        return fail("fetch from " + a.host, code);
    }
    if (to_stdout) return copy_to_stdout(output);
    if (!a.quiet) std::printf("fetched into %s\n", a.output.c_str());
    return 0;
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
    CLI::App app{"Sends one message through an SMTP relay, fetches the first message of a POP3\n"
                 "mailbox, and explains the library's result codes.",
                 "tessik"};
    app.set_version_flag("--version", std::string("tessik ") + TSK_VERSION);
    app.require_subcommand(1);

    SendArgs s;
    CLI::App *send = app.add_subcommand("send", "Send one message through an SMTP relay");
    send->add_option("-H,--host", s.host, "relay host name or IPv4 address")->required();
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
    send->add_option("-C,--config", s.config, "settings file (instead of the usual search)");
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
    fetch->add_option("-H,--host", f.host, "POP3 host name or IPv4 address")->required();
    fetch->add_option("-u,--user", f.user, "mailbox user name")->required();
    fetch->add_option("-o,--output", f.output, "file for the message (- for standard output)")
        ->required();
    fetch->add_flag("-d,--delete", f.del, "delete the message on the server after fetching it");
    fetch->add_option("--password-file", f.password_file,
                      "file with the password (else $TESSIK_PASSWORD, else a prompt or one line "
                      "of standard input)");
    fetch->add_option("-C,--config", f.config, "settings file (instead of the usual search)");
    fetch->add_flag("-q,--quiet", f.quiet, "no progress line, no success line");

    std::vector<std::string> codes;
    CLI::App *explain = app.add_subcommand("explain", "Print the English text of result codes");
    explain->add_option("code", codes, "decimal result code")->required();

    if (argc > 1 && argv[1][0] != '-' && std::strcmp(argv[1], "send") != 0 &&
        std::strcmp(argv[1], "fetch") != 0 && std::strcmp(argv[1], "explain") != 0)
        return usage_error(std::string("unknown command ") + argv[1] + " (send, fetch or explain)");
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
    for (CLI::App *cmd : {send, fetch})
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
    return run_explain(codes);
}
