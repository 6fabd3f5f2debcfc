// The nothing-left-behind check itself: it must see what a call leaves.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/leave_nothing.h"

namespace tsk {
namespace {

TEST(NothingLeft, SeesADescriptorLeftOpenAndATskFileLeftBehind) {
    test::TempDir dir;
    test::NothingLeft guard(dir.path());
    // The clean state is checked first, so that what is found later comes from the steps in
    // between.
    EXPECT_EQ(guard.leftovers(), "");

    // One open call makes both kinds of leftover, an open descriptor and a file whose name starts
    // with TSK.
    int fd = ::open(dir.file("TSKabc123.tmp").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string left = guard.leftovers();
    EXPECT_NE(left.find("left open: " + dir.file("TSKabc123.tmp")), std::string::npos) << left;
    EXPECT_NE(left.find("TSKabc123.tmp\n"), std::string::npos) << left;

    ::close(fd);
    ::unlink(dir.file("TSKabc123.tmp").c_str());
    test::write_file(dir.file("other.tmp"), "x");  // only TSK files count
    EXPECT_EQ(guard.leftovers(), "");
}

TEST(NothingLeft, TheRunHasAPrivateTemporaryFolder) {
    const char *tmpdir = std::getenv("TMPDIR");
    // Must stop the test here, since building a std::string from a null pointer is undefined.
    ASSERT_NE(tmpdir, nullptr);
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(std::string(tmpdir).rfind("/tmp/tessik-test-", 0), 0u) << tmpdir;
    EXPECT_TRUE(test::file_exists(tmpdir));
}

}  // namespace
}  // namespace tsk
