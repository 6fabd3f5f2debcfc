/*
 * Gives tests temporary folders, whole-file reads and writes, scoped environment variables and
 * readable dumps of bytes. Each TempDir enters its path in a set shared under a mutex and takes it
 * out again when destroyed. A process about to end without unwinding calls
 * remove_live_temp_dirs_after_exit, which hands the paths still in the set to a shell that
 * outlives it. Static initialization here also registers the leave-nothing check, before main
 * runs.
 */
#include "support/harness.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace tsk::test {

void register_leave_nothing();

namespace {

// Every test binary runs under the nothing-left-behind check (leave_nothing.h).
const bool g_leave_nothing = (register_leave_nothing(), true);

// The folders of live TempDirs, so a test that ends its process early
// (skip_test) removes them too.
std::mutex g_live_mutex;
std::set<std::string> g_live;

// Failures land in ec and are dropped, so the destructor that calls this does not throw over them.
// Owner rights are added to the top folder only, so one a test made read-only can still be
// emptied.
void remove_folder(const std::string &path) {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/tessik-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    std::lock_guard<std::mutex> lock(g_live_mutex);
    g_live.insert(path_);
}

TempDir::~TempDir() {
    {
        // The lock covers the set only and is released before the slow removal of the tree.
        std::lock_guard<std::mutex> lock(g_live_mutex);
        g_live.erase(path_);
    }
    remove_folder(path_);
}

void remove_live_temp_dirs_after_exit() {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    if (g_live.empty()) return;
    // Other threads of the test may still be reading the folders, so they go
    // once this process has ended: a shell started here waits for that.
    std::string pid = std::to_string(::getpid());
    // After -c and the script, the pid becomes $0 and the folders become $@, so paths need no
    // quoting.
    std::vector<std::string> args = {"/bin/sh", "-c",
                                     "while kill -0 \"$0\" 2>/dev/null; do sleep 0.05; done; "
                                     "rm -rf -- \"$@\"",
                                     pid};
    args.insert(args.end(), g_live.begin(), g_live.end());
    std::vector<char *> argv;
    // These pointers refer into the strings of args, which must not grow or change until the spawn
    // is done.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The shell outlives the test, so it must not hold the test's output pipes open for a reader
    // awaiting end of file.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    ::posix_spawn(&child, "/bin/sh", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    g_live.clear();
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void write_file(const std::string &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// stat follows symbolic links, so a dangling link counts as absent.
bool file_exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool can_give_files_away() {
    if (::geteuid() != 0) return false;
    TempDir dir;
    const std::string probe = dir.file("probe");
    write_file(probe, "");
    return ::chown(probe.c_str(), 65534, 65534) == 0;
}

ScopedEnv::ScopedEnv(const char *name, const std::string &value) : name_(name) {
    // The old value is copied before setenv can invalidate the pointer; had_ tells an empty value
    // from an unset one.
    if (const char *old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        ::setenv(name_.c_str(), old_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

// A line feed is shown and also breaks the line: "a\r\n" gives a\r\n and a new line, byte 0xE9
// gives \xE9.
std::string visible(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else out += static_cast<char>(c);
    }
    return out;
}

}  // namespace tsk::test
