// The platform layer: Windows codes for POSIX failures, temporary files,
// sockets with their time-out, caller-memory probes and fault injection.

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/harness.h"
#include "support/script_server.h"

namespace tsk {
namespace {

using test::bounded;
using test::Script;
using test::ScriptServer;
using test::TempDir;

// A single handle goes through all the failing opens, so the later is_open check covers them
// together. POSIX reports ENOENT both for a missing file and for a missing folder on the way to
// it, so telling kFileNotFound from kPathNotFound takes more than the errno value. A regular file
// used as a folder, as in present/below, counts as a path that was not found.
TEST(PlatformFiles, MapsFailuresOntoWindowsCodes) {
    TempDir dir;
    test::write_file(dir.file("present"), "x");
    plat::File f;
    EXPECT_EQ(plat::open_read(dir.file("missing").c_str(), f), kFileNotFound);
    EXPECT_EQ(plat::open_read(dir.file("no/such/folder/file").c_str(), f), kPathNotFound);
    EXPECT_EQ(plat::open_read(dir.file("present/below").c_str(), f), kPathNotFound);
    // POSIX lets a folder be opened for reading, so a plain read-only open would not produce this
    // refusal by itself.
    EXPECT_EQ(plat::open_read(dir.path().c_str(), f), kAccessDenied);
    EXPECT_EQ(plat::create_always(dir.file("no/such/folder/file").c_str(), f), kPathNotFound);
    EXPECT_EQ(plat::create_always(dir.path().c_str(), f), kAccessDenied);
    EXPECT_FALSE(f.is_open());
    if (::geteuid() != 0) {  // root reads everything
        ::chmod(dir.file("present").c_str(), 0);
        // Mode 0 takes the read permission from the owner as well, so the open fails although the
        // file exists.
        EXPECT_EQ(plat::open_read(dir.file("present").c_str(), f), kAccessDenied);
    }
}

// The old text has 24 characters and the new one 3. Without truncation the file would read "new
// content that is long".
TEST(PlatformFiles, CreateTruncatesAndReadsBack) {
    TempDir dir;
    std::string path = dir.file("out");
    test::write_file(path, "old content that is long");
    {
        plat::File f;
        ASSERT_EQ(plat::create_always(path.c_str(), f), kOk);
        ASSERT_EQ(plat::write_all(f, "new", 3), kOk);
        ASSERT_EQ(plat::close(f), kOk);
        EXPECT_EQ(plat::close(f), kOk);  // closing twice is harmless
    }
    EXPECT_EQ(test::read_file(path), "new");
    // A second handle, opened only after the writing one was closed, so the text is read back
    // through the path and not through leftover state.
    plat::File f;
    ASSERT_EQ(plat::open_read(path.c_str(), f), kOk);
    char buf[16];
    std::size_t got = 0;
    ASSERT_EQ(plat::read(f, buf, sizeof buf, got), kOk);
    EXPECT_EQ(std::string(buf, got), "new");
    // The end of the file is not an error: the read succeeds and got drops from 3 to 0, which is
    // how a caller's read loop knows to stop.
    ASSERT_EQ(plat::read(f, buf, sizeof buf, got), kOk);
    EXPECT_EQ(got, 0u);
    // The handle is still open here. POSIX removes the name at once all the same, so the second
    // removal finds nothing.
    EXPECT_EQ(plat::remove_file(path.c_str()), kOk);
    EXPECT_EQ(plat::remove_file(path.c_str()), kFileNotFound);
}

TEST(PlatformFiles, FullDiskIsDiskFull) {
    if (!test::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    plat::File f;
    // The device opens like an ordinary file and refuses only the write, with ENOSPC, so creation
    // has to accept something that is not a regular file.
    ASSERT_EQ(plat::create_always("/dev/full", f), kOk);
    EXPECT_EQ(plat::write_all(f, "abc", 3), kDiskFull);
}

// Both files are left in the folder, so the second call has to settle on another name, and the
// entry count shows that each call really created its file instead of only inventing a name.
TEST(PlatformTemp, FreshPrivateFilesWithThePrefixInTmpdir) {
    TempDir dir;
    test::ScopedEnv tmpdir("TMPDIR", dir.path());
    char folder[1024];
    plat::temp_folder(folder, sizeof folder);
    // The folder comes back with a closing slash, the form in which temp_file is given it below.
    EXPECT_EQ(std::string(folder), dir.path() + "/");

    char a[261], b[261];
    ASSERT_EQ(plat::temp_file(folder, "TSK", a, sizeof a), kOk);
    ASSERT_EQ(plat::temp_file(folder, "TSK", b, sizeof b), kOk);
    EXPECT_STRNE(a, b);
    // rfind with position 0 can match only at the start, so this is a prefix test and not a search
    // through the whole name.
    EXPECT_EQ(std::string(a).rfind(dir.path() + "/TSK", 0), 0u) << a;
    struct stat st {};
    ASSERT_EQ(::stat(a, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // The mask strips the file type bits from st_mode. What remains must be read and write for the
    // owner and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.entries().size(), 2u);

    // Twenty bytes hold 19 characters and the NUL, less than folder, prefix and unique part need
    // together here. The call has to fail and not hand back a shortened name.
    char small[20];
    EXPECT_EQ(plat::temp_file(folder, "TSK", small, sizeof small), kFilenameTooLong);
    EXPECT_EQ(plat::temp_file("/no/such/folder/", "TSK", a, sizeof a), kPathNotFound);
}

// The file loses its folder entry while it stays open, so its data lives exactly as long as the
// handle. Everything after the open must therefore go through f; the reported name can no longer
// be used to reach the content.
TEST(PlatformTemp, OpenCopyHasNoNameAndReadsBackWhatWasWritten) {
    TempDir dir;
    char name[261];
    plat::File f;
    ASSERT_EQ(plat::temp_file_open((dir.path() + "/").c_str(), "TSK", name, sizeof name, f), kOk);
    EXPECT_EQ(std::string(name).rfind(dir.path() + "/TSK", 0), 0u) << name;
    EXPECT_TRUE(dir.entries().empty()) << "the copy still has a name";
    ASSERT_EQ(plat::write_all(f, "encoded\r\n", 9), kOk);
    // Writing leaves the position at byte 9. Without going back to the start, the read would begin
    // at the end and return no bytes.
    ASSERT_EQ(plat::rewind(f), kOk);
    char back[16] = {};
    std::size_t got = 0;
    ASSERT_EQ(plat::read(f, back, sizeof back, got), kOk);
    EXPECT_EQ(std::string(back, got), "encoded\r\n");
    EXPECT_EQ(plat::close(f), kOk);
    // The handle was closed just above, so it can be passed in again for the failing open.
    EXPECT_EQ(plat::temp_file_open("/no/such/folder/", "TSK", name, sizeof name, f), kPathNotFound);
}

TEST(PlatformOutput, InspectTellsWhatAPathNamesAndChangesNothing) {
    TempDir dir;
    test::write_file(dir.file("file"), "x");
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The target of a relative link counts from the folder that holds the link, not from the
    // working directory, so inspecting it must give the full path of "file".
    ASSERT_EQ(::symlink("file", dir.file("rel").c_str()), 0);
    // A chain of two links, abs to rel to file, so following a single link is not enough.
    ASSERT_EQ(::symlink(dir.file("rel").c_str(), dir.file("abs").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);
    // A link to itself never reaches a file, so following links has to end with an error and not
    // go on forever.
    ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);
    ASSERT_EQ(::symlink("folder", dir.file("to-folder").c_str()), 0);
    const std::vector<std::string> before = dir.entries();
    struct Case {
        std::string path;
        Result code;
        plat::PathKind kind;
        std::string target;
    };
    using K = plat::PathKind;
    // Missing together with kOk means that the path can serve as an output that does not exist
    // yet. For the dangling link the target is the place it points to, "nowhere", and not the
    // link's own path. Folders are refused, directly or through a link.
    const Case cases[] = {
        {dir.file("file"), kOk, K::Regular, dir.file("file")},
        {dir.file("absent"), kOk, K::Missing, dir.file("absent")},
        {dir.file("rel"), kOk, K::Regular, dir.file("file")},
        {dir.file("abs"), kOk, K::Regular, dir.file("file")},
        {dir.file("dangling"), kOk, K::Missing, dir.file("nowhere")},
        {dir.file("fifo"), kOk, K::Other, dir.file("fifo")},
        {"/dev/null", kOk, K::Other, "/dev/null"},
        {dir.file("folder"), kAccessDenied, K::Missing, ""},
        {dir.file("to-folder"), kAccessDenied, K::Missing, ""},
        {dir.file("none/file"), kPathNotFound, K::Missing, ""},
        {dir.file("file/below"), kPathNotFound, K::Missing, ""},
        {dir.file("loop"), 1921, K::Missing, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char target[4096] = {};
        plat::PathKind kind = K::Missing;
        EXPECT_EQ(plat::inspect_output(c.path.c_str(), target, sizeof target, kind), c.code);
        // After a failure only the code is compared, so the kind and target in the refused rows
        // are fillers.
        if (c.code != kOk) continue;
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(std::string(target), c.target);
    }
    // Equal listings show that neither "absent" nor "nowhere" was created along the way.
    EXPECT_EQ(dir.entries(), before);
}

TEST(PlatformOutput, NewFileBesideTakesThePermissionsAndReplacesInOneStep) {
    TempDir dir;
    const std::string old_file = dir.file("mail.txt");
    test::write_file(old_file, "old");
    // 0604 is a mode that the usual umasks do not give a new file, so finding it after the
    // replacement shows that it was carried over. An explicit chmod is used because the umask does
    // not affect it.
    ASSERT_EQ(::chmod(old_file.c_str(), 0604), 0);
    // The rounds build on each other: the first turns "old" into "new", the second, with sync,
    // turns "new" into "newer". That is why the expected content before the move depends on sync.
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync);
        char temp[4096];
        plat::File f;
        ASSERT_EQ(plat::create_beside(old_file.c_str(), temp, sizeof temp, f), kOk);
        // Unnamed while it is written: nothing in the folder but the old file.
        EXPECT_STREQ(temp, "");
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"mail.txt"});
        ASSERT_EQ(plat::write_all(f, sync ? "newer" : "new", sync ? 5 : 3), kOk);
        EXPECT_EQ(test::read_file(old_file), sync ? "new" : "old");  // untouched until the move
        ASSERT_EQ(plat::put_in_place(f, temp, old_file.c_str(), sync), kOk);
        // put_in_place closes the handle as part of the move, so the caller must not write through
        // f afterwards.
        EXPECT_FALSE(f.is_open());
        EXPECT_EQ(test::read_file(old_file), sync ? "newer" : "new");
        struct stat st {};
        ASSERT_EQ(::stat(old_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0604u);
        // No temporary name may remain beside the file once it has been replaced.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"mail.txt"});
    }
    // No file at the target yet: linked straight there.
    char temp[4096];
    plat::File f;
    const std::string fresh = dir.file("fresh.txt");
    ASSERT_EQ(plat::create_beside(fresh.c_str(), temp, sizeof temp, f), kOk);
    ASSERT_EQ(plat::write_all(f, "x", 1), kOk);
    ASSERT_EQ(plat::put_in_place(f, temp, fresh.c_str(), false), kOk);
    EXPECT_EQ(test::read_file(fresh), "x");
    // The comparison relies on entries() listing names alphabetically, since mail.txt was created
    // first. The extra parentheses keep the preprocessor from splitting the macro's arguments at
    // the comma inside the braces.
    EXPECT_EQ((dir.entries()), (std::vector<std::string>{"fresh.txt", "mail.txt"}));
}

TEST(PlatformTemp, DefaultFolderIsTmp) {
    test::ScopedEnv tmpdir("TMPDIR", "");
    char folder[64];
    plat::temp_folder(folder, sizeof folder);
    // The default carries the closing slash too, so a file name can be appended to either result
    // in the same way.
    EXPECT_STREQ(folder, "/tmp/");
}

TEST(PlatformSockets, ConnectsSendsAndReceivesOnLoopback) {
    ScriptServer server(25, Script().send("hello\r\n").line());
    std::uint32_t addr = 0;
    ASSERT_EQ(plat::resolve_ipv4(server.host().c_str(), addr), kOk);
    plat::Socket s;
    ASSERT_EQ(plat::tcp_connect(addr, 25, 5000, s), kOk);
    char buf[64];
    std::size_t got = 0;
    // Peeking copies the greeting without consuming it, so the receive that follows must return
    // the same 7 bytes.
    ASSERT_EQ(plat::recv_peek(s, buf, sizeof buf, got), kOk);
    EXPECT_EQ(std::string(buf, got), "hello\r\n");
    ASSERT_EQ(plat::recv_some(s, buf, sizeof buf, got), kOk);  // peeked bytes are still there
    EXPECT_EQ(std::string(buf, got), "hello\r\n");
    ASSERT_EQ(plat::send_all(s, "line\r\nafter", 11), kOk);
    // Closing marks the end of the stream. The last 5 bytes, "after", have no line end that could
    // mark them as complete.
    s.close();
    EXPECT_EQ(server.received(), "line\r\nafter");
}

// The link waits 300 ms while the server stays silent for 800 ms and then closes, so the first
// receive must run into the time-out and a later one must see the close.
TEST(PlatformSockets, ReceiveTimeOutIs10060AndCloseIsZeroBytes) {
    ScriptServer server(110, Script().pause(800).close());
    std::uint32_t addr = 0;
    ASSERT_EQ(plat::resolve_ipv4(server.host().c_str(), addr), kOk);
    plat::Socket s;
    ASSERT_EQ(plat::tcp_connect(addr, 110, 300, s), kOk);
    char buf[8];
    // A starting value that no receive into 8 bytes can produce. The variable closed begins the
    // same way, so its final 0 must have been stored by a call.
    std::size_t got = 99;
    test::Stopwatch watch;
    EXPECT_EQ(plat::recv_some(s, buf, sizeof buf, got), kWsaTimedOut);
    EXPECT_GE(watch.ms(), 250);
    // The upper bound lies below the server's 800 ms pause, so the receive cannot have been ended
    // by the close.
    EXPECT_LT(watch.ms(), 750);
    // After the server's close a receive gives no bytes and no error.
    std::size_t closed = 99;
    std::uint32_t result = bounded([&] {
        Result r;
        // About 500 ms of the pause are left, so a few more time-outs are expected before the
        // close arrives. Twenty rounds of 300 ms cap the wait at roughly 6 seconds.
        for (int i = 0; i < 20; ++i)
            if ((r = plat::recv_some(s, buf, sizeof buf, closed)) != kWsaTimedOut) break;
        return r;
    });
    EXPECT_EQ(result, kOk);
    EXPECT_EQ(closed, 0u);
}

TEST(PlatformSockets, SendAfterResetNeverRaisesSigpipe) {
    // The reset comes a moment after the accept: one that overtakes the
    // connect's own completion is reported by the connect instead.
    ScriptServer server(25, Script().pause(100).reset());
    std::uint32_t addr = 0;
    ASSERT_EQ(plat::resolve_ipv4(server.host().c_str(), addr), kOk);
    plat::Socket s;
    ASSERT_EQ(plat::tcp_connect(addr, 25, 5000, s), kOk);
    (void)server.received();  // the reset has happened
    std::string block(65536, 'x');
    Result r = kOk;
    // Early sends may still succeed, because the kernel accepts data until it has processed the
    // reset. The loop stops at the first failure, after at most 50 blocks of 64 KiB. An unhandled
    // SIGPIPE would end the whole test process, so reaching the next line is part of the check.
    for (int i = 0; i < 50 && r == kOk; ++i) r = plat::send_all(s, block.data(), block.size());
    EXPECT_EQ(r, kWsaConnReset);
}

TEST(PlatformSockets, RefusedAndUnresolvable) {
    // A loopback address where nothing listens.
    ScriptServer probe(25, Script());
    std::string host = probe.host();
    (void)probe.received();  // closes the listener
    std::uint32_t addr = 0;
    ASSERT_EQ(plat::resolve_ipv4(host.c_str(), addr), kOk);
    plat::Socket s;
    // A refusal is an answer from the host and has to be reported as such, not as a time-out.
    EXPECT_EQ(plat::tcp_connect(addr, 25, 1000, s), kWsaConnRefused);

    // The .invalid top-level domain is reserved and never resolves, so the result does not depend
    // on what names exist.
    Result r = plat::resolve_ipv4("no-such-host.invalid", addr);
    // A resolver without network may answer "try again" instead of "no such host".
    EXPECT_TRUE(r == kWsaHostNotFound || r == 11002) << r;
}

// Two adjacent pages are mapped and the second is made inaccessible, which puts a known boundary
// at p + page. Texts and blocks that end just before it or cross it by one byte show whether a
// probe checks the exact range.
TEST(PlatformMemory, ProbesReportBadPointersWithoutFaulting) {
    long page = ::sysconf(_SC_PAGESIZE);
    auto size = static_cast<std::size_t>(page) * 2;
    void *mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    char *p = static_cast<char *>(mem);
    std::memset(p, 'a', size);
    // A text that runs into an unreadable page has no readable end.
    p[page - 1] = 'z';
    ASSERT_EQ(::mprotect(p + page, static_cast<std::size_t>(page), PROT_NONE), 0);
    EXPECT_FALSE(plat::readable_text(p));
    EXPECT_FALSE(plat::readable_text(p + page));
    // The NUL is now the last readable byte, so the probe has to accept the text without needing
    // anything from the next page.
    p[page - 1] = '\0';
    EXPECT_TRUE(plat::readable_text(p));
    EXPECT_FALSE(plat::readable_text(nullptr));
    EXPECT_TRUE(plat::readable_text(""));

    EXPECT_TRUE(plat::writable_block(p, static_cast<std::size_t>(page)));
    // One byte more than the page reaches into the protected one, so the whole block is refused.
    EXPECT_FALSE(plat::writable_block(p, static_cast<std::size_t>(page) + 1));
    EXPECT_FALSE(plat::writable_block(nullptr, 4));
    EXPECT_EQ(p[0], 'a');  // probing writes nothing new
    // The page can still be read but no longer written, so a probe that only tried to read it
    // would wrongly accept the block.
    ASSERT_EQ(::mprotect(p, static_cast<std::size_t>(page), PROT_READ), 0);
    EXPECT_FALSE(plat::writable_block(p, 1));
    ::munmap(mem, size);
}

TEST(PlatformMemory, LongTextsAndListsAreProbedWhole) {
    // 40 readable pages, then an unreadable one.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t pages = 40, size = page * (pages + 1);
    void *mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    char *p = static_cast<char *>(mem);
    ASSERT_EQ(::mprotect(p + page * pages, page, PROT_NONE), 0);
    const std::size_t end = page * pages;  // the first unreadable byte
    struct Case {
        std::size_t start, nul;  // nul == end: no NUL before the unreadable page
        bool readable;
    };
    // Besides the edges of the mapping, the rows place the NUL around a span of 16 pages. With
    // 4096-byte pages it sits at 65535, the last byte of the span, at 65536, the first byte after
    // it, and at 65540 for a text that starts at 5 and so fills exactly 65536 bytes.
    const Case cases[] = {
        {0, end - 1, true},      {0, end, false},        {100, end - 1, true},
        {100, end, false},       {end - 1, end, false},  {end - 1, end - 1, true},
        {0, 16 * page - 1, true}, {0, 16 * page, true},   {5, 16 * page + 4, true},
        {600, 700, true},        {0, page - 1, true},     {0, page, true},
    };
    for (const Case &c : cases) {
        // Refilling removes the NUL of the previous row, which could otherwise end this row's text
        // too early.
        std::memset(p, 'a', end);
        // When nul equals end there is nothing to store, and writing there would fault on the
        // protected page.
        if (c.nul < end) p[c.nul] = '\0';
        EXPECT_EQ(plat::readable_text(p + c.start), c.readable) << c.start << " " << c.nul;
    }

    std::memset(p, 'a', end);
    p[end - 1] = '\0';
    const char *good = p + 3, *bad = p + end;
    // A null entry is acceptable in a list, although readable_text refuses a null pointer on its
    // own.
    const char *const fine[] = {nullptr, "x", good, "", good + 4096};
    EXPECT_TRUE(plat::readable_texts(fine, std::size(fine)));
    // The bad pointer takes places 0, 6, 12 and 18 of 20, so it is looked for at the front, in the
    // middle and near the end.
    for (std::size_t at = 0; at < 20; at += 6) {
        std::vector<const char *> many(20, "text");  // more than one probe takes at once
        many[at] = bad;
        EXPECT_FALSE(plat::readable_texts(many.data(), many.size())) << at;
        // The same list with only this entry exchanged must pass, which ties the refusal to the
        // bad pointer.
        many[at] = good;
        EXPECT_TRUE(plat::readable_texts(many.data(), many.size())) << at;
    }
    ::munmap(mem, size);
}

TEST(PlatformFaults, InjectedFailuresHitTheNthCallOnly) {
    // Clearing first keeps calls and faults from earlier tests out of the count. The reset at the
    // end does the same for later tests, since the fault state outlives this one.
    plat::fault::reset();
    // The count starts at 1: the first allocation succeeds, the second fails with the given code
    // and the third succeeds again.
    plat::fault::arm(plat::fault::Op::Alloc, 2, kNotEnoughMemory);
    plat::Buffer a, b, c;
    EXPECT_EQ(plat::alloc_zeroed(16, a), kOk);
    EXPECT_EQ(plat::alloc_zeroed(16, b), kNotEnoughMemory);
    EXPECT_FALSE(b);
    EXPECT_EQ(plat::alloc_zeroed(16, c), kOk);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(c.data()[i], 0);
    plat::fault::reset();
}

// The codes are translated back to POSIX errors, so 3 gives the text of ENOENT and 998 that of
// EFAULT. A code without a text is reported by a length of 0.
TEST(PlatformSystemText, EnglishTextsForMappedCodes) {
    char text[256];
    EXPECT_GT(plat::system_message(3, text, sizeof text), 0u);
    EXPECT_STREQ(text, "No such file or directory");
    EXPECT_GT(plat::system_message(998, text, sizeof text), 0u);
    EXPECT_STREQ(text, "Bad address");
    EXPECT_EQ(plat::system_message(980008, text, sizeof text), 0u);
    EXPECT_EQ(plat::system_message(9999, text, sizeof text), 0u);
}

}  // namespace
}  // namespace tsk
