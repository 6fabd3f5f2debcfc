// The library frame: identity strings set at load, and the shared library
// itself loaded the way a host loads it, called from many threads at once.

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/identity.h"

namespace {

// The main thread checks first, then four new threads do. Wrapping each value in std::string
// compares the characters, not the addresses.
TEST(Frame, IdentityStringsAreSetBeforeAnyCallOnEveryThread) {
    auto check = [] {
        return std::string(tsk::MailerName) == "Vellumar Mail DLL" &&
               std::string(tsk::MailerVersion) == "1.3.b.19991210";
    };
    EXPECT_TRUE(check());
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    // The threads hold references to check and good, so both must outlive them; the joins below
    // ensure that and also make the final count complete.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { good += check() ? 1 : 0; });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(good.load(), 4);
}

using FormatFn = int32_t (*)(uint32_t, char *, uint32_t);

TEST(Frame, SharedLibraryServesConcurrentCallers) {
    // RTLD_NOW resolves every function symbol here, so an unresolved one fails the load and not a
    // later call.
    void *lib = ::dlopen(TSK_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    auto format = reinterpret_cast<FormatFn>(::dlsym(lib, "TessikFormatMessage"));
    ASSERT_NE(format, nullptr);
    // Internal routines stay hidden.
    EXPECT_EQ(::dlsym(lib, "MailerName"), nullptr);

    const std::pair<uint32_t, std::string> cases[] = {
        {970005, "The SMTP host rejected the DATA command."},
        {10050, "Winsock: Internal error 10050."},
        {2, "No such file or directory"},
        {980008, "Undefined error: 980008"},
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // The thread number shifts the start, so neighbouring threads ask for different
                // codes: thread 3 at i = 2 takes case 5 % 4 = 1, code 10050. Text leaking between
                // calls would show as a mismatch.
                const auto &[code, text] = cases[(t + i) % 4];
                char buffer[128];
                if (format(code, buffer, sizeof buffer) != 1 || text != buffer) ++wrong;
            }
        });
    }
    // All callers must have left the library before dlclose, which may unmap its code.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(::dlclose(lib), 0);
}

}  // namespace
