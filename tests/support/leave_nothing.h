// Nothing left behind: the open descriptors of the process and the TSK files
// of the temporary folder, taken before a call and compared after it.
//
// Every test binary that links the support library runs under a global
// environment that does this around the whole run (ctest runs each test in
// a process of its own, so that is around each test): the process gets a
// private TMPDIR, and at the end the descriptors must be those of the start
// and no TSK file may remain there. Tests that make many calls in one test
// use NothingLeft around each call.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tsk::test {

// What an open descriptor refers to: its path for messages, and the file's
// identity, which a rename by someone else (ctest renames its own log while
// the test holds it) does not change.
struct OpenDescriptor {
    std::string path;
    unsigned long long device = 0, inode = 0;
};

// The open descriptors of the process, by number.
std::map<int, OpenDescriptor> open_descriptors();

// The names of the entries in folder that start with "TSK".
std::vector<std::string> tsk_files(const std::string &folder);

class NothingLeft {
public:
    // folder: where TSK files must not remain (the temporary folder by default).
    explicit NothingLeft(std::string folder = std::string());
    // The descriptors that are open now and were not before, or changed, or
    // closed; and the TSK files in the folder. Empty when nothing is left.
    std::string leftovers() const;

private:
    std::map<int, OpenDescriptor> before_;
    std::string folder_;
};

}  // namespace tsk::test
