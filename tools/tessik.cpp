// tessik: command-line front end of libtessik32.
//
//   tessik send  --host H --from ADDR --to LIST [--cc LIST] [--bcc LIST]
//                [--subject TEXT] [--errors-to ADDR] [--reply-to ADDR]
//                [--text TEXT | --text-file PATH] [--file PATH] [--short-name]
//                [--encode auto|text|uu|base64]
//   tessik fetch --host H --user NAME --output PATH [--delete]
//                [--password-file PATH]   (else $TESSIK_PASSWORD, else standard input)
//   tessik explain CODE...
//
// The password is never taken from the command line, where other users of
// the machine could read it.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tessik32.h"

namespace {

int usage() {
    std::fputs(
        "usage: tessik send --host H --from ADDR --to LIST [--cc LIST] [--bcc LIST]\n"
        "                   [--subject TEXT] [--errors-to ADDR] [--reply-to ADDR]\n"
        "                   [--text TEXT | --text-file PATH] [--file PATH] [--short-name]\n"
        "                   [--encode auto|text|uu|base64]\n"
        "       tessik fetch --host H --user NAME --output PATH [--delete]\n"
        "                    [--password-file PATH]  (else $TESSIK_PASSWORD, else stdin)\n"
        "       tessik explain CODE...\n",
        stderr);
    return 2;
}

std::string explain(uint32_t code) {
    char text[1024];
    if (TessikFormatMessage(code, text, sizeof text) != 1) return "(no text)";
    return text;
}

int report(uint32_t code, const char *done) {
    if (code == 0) {
        std::printf("%s\n", done);
        return 0;
    }
    std::fprintf(stderr, "tessik: %u: %s\n", code, explain(code).c_str());
    return 1;
}

struct Options {
    std::map<std::string, std::string> values;
    std::vector<std::string> flags;
    bool ok = true;

    const char *get(const std::string &name) const {
        auto it = values.find(name);
        return it == values.end() ? nullptr : it->second.c_str();
    }
    bool has(const std::string &flag) const {
        for (const std::string &f : flags)
            if (f == flag) return true;
        return false;
    }
};

Options parse(int argc, char **argv, const std::vector<std::string> &with_value,
              const std::vector<std::string> &switches) {
    Options o;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        bool known = false;
        for (const std::string &name : with_value) {
            if (arg == "--" + name) {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "tessik: %s needs a value\n", arg.c_str());
                    o.ok = false;
                    return o;
                }
                o.values[name] = argv[++i];
                known = true;
            }
        }
        for (const std::string &name : switches) {
            if (arg == "--" + name) {
                o.flags.push_back(name);
                known = true;
            }
        }
        if (!known) {
            std::fprintf(stderr, "tessik: unknown argument %s\n", arg.c_str());
            o.ok = false;
            return o;
        }
    }
    return o;
}

std::optional<std::string> slurp(const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

int cmd_send(int argc, char **argv) {
    Options o = parse(argc, argv,
                      {"host", "from", "to", "cc", "bcc", "subject", "errors-to", "reply-to", "text",
                       "text-file", "file", "encode"},
                      {"short-name"});
    if (!o.ok || !o.get("host") || !o.get("from") || !o.get("to")) return usage();
    std::string text;
    if (const char *path = o.get("text-file")) {
        std::optional<std::string> body = slurp(path);
        if (!body) {
            std::fprintf(stderr, "tessik: cannot read %s: %s\n", path, std::strerror(errno));
            return 1;
        }
        text = *body;
    } else if (const char *t = o.get("text")) {
        text = t;
    }
    uint32_t mode = ENCODE_AUTO;
    if (const char *e = o.get("encode")) {
        std::string m = e;
        if (m == "auto") mode = ENCODE_AUTO;
        else if (m == "text") mode = ENCODE_TEXT;
        else if (m == "uu") mode = ENCODE_UU;
        else if (m == "base64") mode = ENCODE_BASE64;
        else return usage();
    }
    uint32_t code = SendSMTPEx(o.get("host"), o.get("from"), o.get("to"), o.get("cc"),
                               o.get("bcc"), o.get("subject"), o.get("errors-to"),
                               o.get("reply-to"), text.c_str(), o.get("file"),
                               o.has("short-name") ? 1 : 0, mode);
    return report(code, "sent");
}

int cmd_fetch(int argc, char **argv) {
    Options o = parse(argc, argv, {"host", "user", "output", "password-file"}, {"delete"});
    if (!o.ok || !o.get("host") || !o.get("user") || !o.get("output")) return usage();
    std::string password;
    if (const char *path = o.get("password-file")) {
        std::optional<std::string> secret = slurp(path);
        if (!secret) {
            std::fprintf(stderr, "tessik: cannot read %s: %s\n", path, std::strerror(errno));
            return 1;
        }
        password = *secret;
    } else if (const char *env = std::getenv("TESSIK_PASSWORD")) {
        password = env;
    } else {
        std::getline(std::cin, password);
    }
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    uint32_t code = GetPOP3(o.get("host"), o.get("user"), password.c_str(),
                            o.has("delete") ? 1 : 0, o.get("output"));
    std::string done = std::string("fetched into ") + o.get("output");
    return report(code, done.c_str());
}

int cmd_explain(int argc, char **argv) {
    if (argc < 3) return usage();
    for (int i = 2; i < argc; ++i) {
        char *end = nullptr;
        unsigned long long code = std::strtoull(argv[i], &end, 0);
        if (end == argv[i] || *end != '\0' || code > 0xffffffffull) return usage();
        std::printf("%llu: %s\n", code, explain(static_cast<uint32_t>(code)).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    if (command == "send") return cmd_send(argc, argv);
    if (command == "fetch") return cmd_fetch(argc, argv);
    if (command == "explain") return cmd_explain(argc, argv);
    return usage();
}
