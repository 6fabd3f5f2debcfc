// The library's side of bench/run: each mode does one kind of work through
// the exported calls and prints the seconds it took (wall clock).
//
//   tessik_driver small HOST COUNT [THREADS [RCPT]]   COUNT 1 KiB messages, over THREADS threads
//   tessik_driver text HOST FILE [RCPT]        FILE sent unchanged (ENCODE_TEXT)
//   tessik_driver base64 HOST FILE             FILE sent as a base64 attachment
//   tessik_driver pop3 HOST OUT [USER PASS]    message 1 into OUT
//   tessik_driver encode SRC DST               SRC base64-encoded into DST

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "encode/encoder.h"
#include "tessik32.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int fail(const char *what, unsigned code) {
    std::fprintf(stderr, "%s failed: %u\n", what, code);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tessik_driver MODE ARGS (see the source)\n");
        return 2;
    }
    std::string mode = argv[1];
    const char *a = argv[2], *b = argv[3];
    double start = now();
    if (mode == "small") {
        long count = std::atol(b);
        int threads = argc > 4 ? std::atoi(argv[4]) : 1;
        const char *rcpt = argc > 5 ? argv[5] : "rcpt@relay.test";
        std::string text;
        while (text.size() < 1024) text += "A line of a short message, as hosts send them.\r\n";
        text.resize(1024);
        std::atomic<long> next{0};
        std::atomic<unsigned> bad{0};
        auto work = [&] {
            while (next.fetch_add(1) < count) {
                unsigned r = SendSMTPMessage(a, "bench@sender.test", rcpt, "small", text.c_str());
                if (r != 0) bad = r;
            }
        };
        std::vector<std::thread> pool;
        for (int i = 1; i < threads; ++i) pool.emplace_back(work);
        work();
        for (auto &t : pool) t.join();
        if (bad != 0) return fail("SendSMTPMessage", bad);
    } else if (mode == "text" || mode == "base64") {
        const char *rcpt = argc > 4 ? argv[4] : "rcpt@relay.test";
        unsigned r = SendSMTPEx(a, "bench@sender.test", rcpt, nullptr, nullptr, "file",
                                nullptr, nullptr, nullptr, b, 1,
                                mode == "text" ? ENCODE_TEXT : ENCODE_BASE64);
        if (r != 0) return fail("SendSMTPEx", r);
    } else if (mode == "pop3") {
        unsigned r = GetPOP3(a, argc > 5 ? argv[4] : "bench", argc > 5 ? argv[5] : "secret", 0, b);
        if (r != 0) return fail("GetPOP3", r);
    } else if (mode == "encode") {
        if (tsk::EncodeFile(a, b, "data.bin", 1) != 1) return fail("EncodeFile", 0);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::printf("%.6f\n", now() - start);
    return 0;
}
