/*
 * Detects descriptors and TSK files that a stretch of code leaves behind. NothingLeft records the
 * open descriptors when built, and leftovers compares them with a fresh listing and looks through
 * one folder, returning text that is empty when nothing is amiss. A global GoogleTest environment
 * wraps the whole run in one such guard, with TMPDIR pointing at a private folder.
 */
#include "support/leave_nothing.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace tsk::test {

std::map<int, OpenDescriptor> open_descriptors() {
    std::map<int, OpenDescriptor> fds;
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
    const int own = ::dirfd(dir);
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        // The listing's own descriptor is closed before returning, so keeping it would report a
        // descriptor that no longer exists.
        if (fd == own) continue;
        char target[512];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no terminator, so the string is built from n. A longer target is cut,
        // which affects messages only: comparisons use device and inode.
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        OpenDescriptor &d = fds[fd];
        d.path = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            d.device = st.st_dev;
            d.inode = st.st_ino;
        }
    }
    ::closedir(dir);
    return fds;
}

// Looks at this level only, not in subfolders. A folder that cannot be opened gives an empty list
// instead of an exception.
std::vector<std::string> tsk_files(const std::string &folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("TSK", 0) == 0) names.push_back(name);
    }
    return names;
}

namespace {

std::string temp_folder_now() {
    const char *dir = std::getenv("TMPDIR");
    return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

}  // namespace

// An empty folder name is resolved now, so a later change of TMPDIR does not move the check.
NothingLeft::NothingLeft(std::string folder)
    : before_(open_descriptors()), folder_(folder.empty() ? temp_folder_now() : folder) {}

std::string NothingLeft::leftovers() const {
    std::string out;
    std::map<int, OpenDescriptor> now = open_descriptors();
    for (const auto &[fd, what] : now) {
        // A number alone proves little, since the system reuses it: if 5 was closed and then
        // opened on another file, device or inode differs and it is reported as changed.
        auto was = before_.find(fd);
        if (was == before_.end())
            out += "descriptor " + std::to_string(fd) + " left open: " + what.path + "\n";
        else if (was->second.device != what.device || was->second.inode != what.inode)
            out += "descriptor " + std::to_string(fd) + " now " + what.path + ", was " +
                   was->second.path + "\n";
    }
    for (const auto &[fd, what] : before_)
        if (now.count(fd) == 0)
            out += "descriptor " + std::to_string(fd) + " closed behind the owner's back: " +
                   what.path + "\n";
    // There is no earlier list to compare with, so a TSK file present before the guard was built
    // is reported too.
    for (const std::string &name : tsk_files(folder_))
        out += "left in " + folder_ + ": " + name + "\n";
    return out;
}

namespace {

// Around the whole run: a private temporary folder, and at the end the same
// descriptors as at the start and no TSK file in that folder.
class LeaveNothingEnvironment : public ::testing::Environment {
public:
    // A TempDir, so a test that ends its process early removes it too.
    void SetUp() override {
        // The folder must exist before TMPDIR and the guard can name it.
        folder_ = std::make_unique<TempDir>();
        ::setenv("TMPDIR", folder_->path().c_str(), 1);
        guard_ = std::make_unique<NothingLeft>(folder_->path());
    }
    void TearDown() override {
        // Read while the folder still exists; once it is removed, the file search would find
        // nothing and pass.
        std::string left = guard_->leftovers();
        EXPECT_EQ(left, "") << "the run left these behind";
        guard_.reset();
        folder_.reset();
    }

private:
    std::unique_ptr<TempDir> folder_;
    std::unique_ptr<NothingLeft> guard_;
};

}  // namespace

// Registered from harness.cpp, which every test binary links.
void register_leave_nothing() {
    // A local static works whichever file's initializers run first. GoogleTest owns and deletes
    // the environment, so it is added once and not freed here.
    static bool done = false;
    if (!done) ::testing::AddGlobalTestEnvironment(new LeaveNothingEnvironment);
    done = true;
}

}  // namespace tsk::test
