// Encoding speed: EncodeFile in both forms against the system's uuencode and
// base64 on the same source file in the same run. Prints the best of a few
// runs of each and the ratios; it never fails on a slow machine.
//
//   encode_bench [MiB]     (default 64)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "encode/encoder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 3;

// Calls body kRuns times and keeps the smallest time, since other load on the machine can only
// lengthen a run. The first run that returns false ends the series with -1, which report prints as
// a failure.
template <class Body>
double best_seconds(Body &&body) {
    // Larger than a real run can take, so the first run replaces it.
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        auto start = Clock::now();
        if (!body()) return -1;
        double s = std::chrono::duration<double>(Clock::now() - start).count();
        if (s < best) best = s;
    }
    return best;
}

// The shell's "command -v" exits with 0 when it finds the tool; its output is dropped because just
// the status counts.
bool have_tool(const char *name) {
    std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

// reference is the tool's time in seconds; 0 or -1 leaves the ratio out. With reference 6 and
// seconds 2 the line ends in x3.00.
void report(const char *what, double seconds, double mib, double reference) {
    if (seconds < 0) {
        std::printf("%-28s failed\n", what);
        return;
    }
    std::printf("%-28s %8.3f s %9.1f MiB/s", what, seconds, mib / seconds);
    if (reference > 0) std::printf("   x%.2f faster than the tool", reference / seconds);
    std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    const double mib = argc > 1 ? std::atof(argv[1]) : 64;
    const std::size_t size = static_cast<std::size_t>(mib * 1024 * 1024);

    char pattern[] = "/tmp/tessik-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string src = dir + "/source.bin", dst = dir + "/encoded.txt";
    {
        // A fixed seed gives the same source bytes in every run of the bench.
        std::mt19937_64 gen(42);
        std::vector<unsigned long long> block(1 << 16);
        std::FILE *f = std::fopen(src.c_str(), "wb");
        if (f == nullptr) return 1;
        for (std::size_t left = size; left > 0;) {
            for (auto &v : block) v = gen();
            // The block holds 65536 * 8 = 524288 bytes. A size of 786432 bytes is written as one
            // full block and then 262144 bytes.
            std::size_t n = std::min(left, block.size() * sizeof block[0]);
            std::fwrite(block.data(), 1, n, f);
            left -= n;
        }
        std::fclose(f);
    }
    std::printf("source: %.0f MiB of random bytes, best of %d runs each\n", mib, kRuns);

    // Into a file (what a send request does) and into /dev/null (the encoding
    // alone, without the file system's share).
    for (const std::string &out : {dst, std::string("/dev/null")}) {
        std::printf("\ndestination %s\n", out.c_str());
        // The returned closure owns a copy of the command. Its timing includes starting the shell
        // as well as the tool.
        auto run_tool = [](const std::string &command) {
            return [command] { return std::system(command.c_str()) == 0; };
        };
        // Stays -1 when the tool is missing, so its row reads "failed" and the library's row has
        // no ratio.
        double uu_tool = -1, b64_tool = -1;
        if (have_tool("uuencode"))
            uu_tool = best_seconds(run_tool("uuencode " + src + " source.bin > " + out));
        if (have_tool("base64")) b64_tool = best_seconds(run_tool("base64 " + src + " > " + out));
        // The last argument picks the form, 0 for uuencode and 1 for base64; a result of 1 is
        // success.
        double uu_lib = best_seconds(
            [&] { return tsk::EncodeFile(src.c_str(), out.c_str(), "source.bin", 0) == 1; });
        double b64_lib = best_seconds(
            [&] { return tsk::EncodeFile(src.c_str(), out.c_str(), "source.bin", 1) == 1; });

        report("uuencode (sharutils)", uu_tool, mib, 0);
        report("EncodeFile uuencode", uu_lib, mib, uu_tool);
        report("base64 (coreutils)", b64_tool, mib, 0);
        report("EncodeFile base64", b64_lib, mib, b64_tool);
    }

    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
