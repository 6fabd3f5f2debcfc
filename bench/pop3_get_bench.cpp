// One GetPOP3 call from the command line, for bench/pop3_bench.sh:
//   pop3_get_bench HOST USER PASSWORD DELETE_FLAG OUTPUT
// Prints the result code, the wall time and the peak resident memory.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tessik32.h"

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s HOST USER PASSWORD DELETE_FLAG OUTPUT\n", argv[0]);
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    std::uint32_t result = GetPOP3(argv[1], argv[2], argv[3], std::atoi(argv[4]), argv[5]);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("result=%u ms=%.1f maxrss_kib=%ld\n", result, ms, usage.ru_maxrss);
    return result == 0 ? 0 : 1;
}
