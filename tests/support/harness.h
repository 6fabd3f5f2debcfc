// Small helpers shared by the tests: a time bound on calls under test, a
// private temporary folder, and whole-file reads and writes.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tsk::test {

// Runs body on a thread of its own and returns its value. When it takes longer
// than limit the test fails and the process ends at once: a hang never
// stalls the suite.
template <class Body>
auto bounded(std::chrono::milliseconds limit, Body &&body) -> decltype(body()) {
    using Value = decltype(body());
    std::packaged_task<Value()> task(std::forward<Body>(body));
    std::future<Value> done = task.get_future();
    std::thread worker(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: call under test still running after %lld ms\n",
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    worker.join();
    return done.get();
}

inline constexpr std::chrono::milliseconds kCallLimit = std::chrono::seconds(20);

template <class Body>
auto bounded(Body &&body) -> decltype(body()) {
    return bounded(kCallLimit, std::forward<Body>(body));
}

// Wall time of a call, for checks of time-outs with generous margins.
struct Stopwatch {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    long long ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    }
};

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    // Names of the entries in the folder, sorted.
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

// Has the folders of every TempDir still alive removed once this process
// has ended, for a process that ends without unwinding.
void remove_live_temp_dirs_after_exit();

void write_file(const std::string &path, std::string_view bytes);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// True when this process may give a file to another user (root, but not root
// of a user namespace where that user is not mapped).
bool can_give_files_away();

// Sets an environment variable for the life of the object (tests are
// single-threaded when they do this).
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

// Shows control bytes in failure messages.
std::string visible(std::string_view bytes);

}  // namespace tsk::test
