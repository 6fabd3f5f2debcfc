// A program that links the library's core and prints what the settings
// search and loader find, and writes a transcript: under Wine for the
// Windows side, and natively as a setuid or setgid host.
//   settings_probe places
//   settings_probe load smtp|pop3 HOST [SYSTEM_FILE]
//   settings_probe log PATH

#include <cstdio>
#include <cstring>
#include <string>

#include "settings/settings.h"
#include "settings/transcript.h"

using namespace tsk;

// Run with the setuid bit the process cannot be watched by the leak checker
// of the sanitizer builds (nor read its options from the environment).
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "places") == 0) {
        bool required = false;
        for (const std::string &place : cfg::settings_file_places("", required))
            std::printf("place=%s\n", place.c_str());
        std::printf("required=%d\n", required ? 1 : 0);
        return 0;
    }
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "load") == 0) {
        cfg::Protocol protocol =
            std::strcmp(argv[2], "pop3") == 0 ? cfg::Protocol::Pop3 : cfg::Protocol::Smtp;
        cfg::HostSettings hs;
        Result rc = argc == 5 ? cfg::load_host_settings(protocol, argv[3], argv[4], hs)
                              : cfg::load_host_settings(protocol, argv[3], hs);
        std::printf("result=%lu present=%d server=%s port=%u password=%s log=%s",
                    static_cast<unsigned long>(rc), hs.present ? 1 : 0, hs.server.c_str(),
                    static_cast<unsigned>(hs.effective_port(protocol)), hs.password.str().c_str(),
                    hs.log_path.c_str());
        // With a system file named: the helper command the section would run.
        if (argc == 5) std::printf(" command=%s", hs.token_command.c_str());
        std::printf("\n");
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "log") == 0) {
        cfg::Transcript log;
        Result rc = log.open(argv[2], "probe");
        log.client("AUTH PLAIN c2VjcmV0\r\n");
        log.server("235 ok\r\n");
        log.message_data(42);
        std::printf("result=%lu\n", static_cast<unsigned long>(rc));
        return 0;
    }
    std::fprintf(stderr,
                 "usage: settings_probe places | load smtp|pop3 HOST [SYSTEM_FILE] | log PATH\n");
    return 2;
}
