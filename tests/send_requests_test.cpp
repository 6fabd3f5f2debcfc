// The send requests up to the hand-over to the delivery dialogue: refused
// arguments in their order, unreadable caller memory, missing and empty
// files, a failed encoded copy, and the content scan and display names.
// Each refused request is made against a listening relay that must see no
// connection, and must leave no temporary file behind.

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "smtp/send_requests.h"
#include "support/harness.h"
#include "support/script_server.h"
#include "tessik32.h"

namespace tsk {
namespace {

using test::Script;
using test::ScriptServer;
using test::TempDir;

// Every call under test runs with a time bound.
#define BOUNDED(call) test::bounded([&] { return call; })

TEST(ScanContent, TextBytesOnlyGiveText) {
    std::string text = "Plain text 0123456789\tand line ends\r\n~ { } |";
    EXPECT_EQ(ScanContent(reinterpret_cast<const unsigned char *>(text.data()), text.size()),
              static_cast<std::uint32_t>(ENCODE_TEXT));
    EXPECT_EQ(ScanContent(nullptr, 0), static_cast<std::uint32_t>(ENCODE_TEXT));
    for (int c : {0x00, 0x01, 0x08, 0x0B, 0x0C, 0x0E, 0x1A, 0x1F, 0x7F, 0x80, 0xA0, 0xFE, 0xFF}) {
        SCOPED_TRACE(c);
        unsigned char bytes[3] = {'a', static_cast<unsigned char>(c), 'b'};
        EXPECT_EQ(ScanContent(bytes, 3), static_cast<std::uint32_t>(ENCODE_UU));
        // 0xFF decides even when text follows it.
        EXPECT_EQ(ScanContent(bytes + 1, 2), static_cast<std::uint32_t>(ENCODE_UU));
    }
}

TEST(DisplayName, ShortAndLongForms) {
    struct Row {
        const char *path;
        const char *short_form;
        const char *long_form;
    };
    const Row rows[] = {
        {"C:\\Docs\\report 2024.final.doc", "REPORT20.DOC", "report 2024.final.doc"},
        {"notes", "NOTES.TXT", "notes"},
        {"/home/x/.profile", "UNNAMED.PROFILE", ".profile"},
        {"D:photo.jpg", "PHOTO.JPG", "photo.jpg"},
        {"/tmp/a.b/c.txt", "C.TXT", "c.txt"},
        {"C:\\my.dir\\readme", "README.TXT", "readme"},
        {"my file.txt", "MYFILE.TXT", "my file.txt"},
        // A backslash wins over a slash, a slash over a colon.
        {"C:\\x/y:z.gz", "X/Y:Z.GZ", "x/y:z.gz"},
        {"a:b/c:d.e", "C:D.E", "c:d.e"},
        // Eight characters at most; 8-bit and control characters are skipped.
        {"abcdefghijk.tar", "ABCDEFGH.TAR", "abcdefghijk.tar"},
        {"\xE9t\xE9\t\x01z.Doc", "TZ.DOC", "\xE9t\xE9\t\x01z.Doc"},
        {"  .ext", "UNNAMED.EXT", "  .ext"},
        {"C:\\dir\\", "UNNAMED.TXT", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        char out[kDisplayNameSize];
        std::memset(out, 'x', sizeof out);
        MakeDisplayName(row.path, true, out);
        EXPECT_STREQ(out, row.short_form);
        std::memset(out, 'x', sizeof out);
        MakeDisplayName(row.path, false, out);
        EXPECT_STREQ(out, row.long_form);
    }
}

TEST(DisplayName, LongNamesAndExtensionsAreCutAt127Characters) {
    char out[kDisplayNameSize + 8];
    std::memset(out, 'x', sizeof out);
    std::string base(200, 'n');
    MakeDisplayName(("/d/" + base).c_str(), false, out);
    EXPECT_EQ(std::string(out), base.substr(0, 127));
    std::string ext = "." + std::string(150, 'e');
    MakeDisplayName(("/d/name" + ext).c_str(), true, out);
    EXPECT_EQ(std::string(out), ("NAME." + std::string(150, 'E')).substr(0, 127));
    EXPECT_EQ(out[kDisplayNameSize], 'x');  // nothing written past the 128 bytes
}

// A fault to inject; faults belong to the thread that makes the call.
struct Fault {
    plat::fault::Op op = plat::fault::Op::Count;
    unsigned nth = 0;
    Result code = 0;
};

// The twelve arguments of SendSMTPEx, with valid defaults but the host.
struct Ex {
    const char *host = nullptr;
    const char *sender = "me@here.example";
    const char *to = "you@there.example";
    const char *cc = nullptr;
    const char *bcc = nullptr;
    const char *subject = "s";
    const char *errors_to = nullptr;
    const char *reply_to = nullptr;
    const char *message = "m";
    const char *file = nullptr;
    std::int32_t short_name = 0;
    std::uint32_t mode = ENCODE_AUTO;
};

std::uint32_t ex(const Ex &a, Fault f = {}) {
    return test::bounded([&] {
        if (f.nth != 0) plat::fault::arm(f.op, f.nth, f.code);
        return SendSMTPEx(a.host, a.sender, a.to, a.cc, a.bcc, a.subject, a.errors_to, a.reply_to,
                          a.message, a.file, a.short_name, a.mode);
    });
}

// A private temporary folder for the requests' encoded copies, which must
// be empty again after every request, and a folder for the attached files.
class SendFixture : public ::testing::Test {
protected:
    SendFixture() : tmpdir_("TMPDIR", temp_.path()) {}

    void TearDown() override {
        EXPECT_TRUE(temp_.entries().empty()) << "a temporary file was left behind";
    }

    std::string file(const std::string &name, std::string_view bytes) {
        std::string path = files_.file(name);
        test::write_file(path, bytes);
        return path;
    }
    std::string missing() const { return files_.file("missing.bin"); }

    TempDir temp_;
    test::ScopedEnv tmpdir_;
    TempDir files_;
};

// A relay that would greet and take a message; requests that stop early must
// never reach it.
class RefusedRequest : public SendFixture {
protected:
    RefusedRequest() : server_(25, Script().send("220 hi\r\n").line().send("250 ok\r\n")) {
        page_size_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        bad_page_ = ::mmap(nullptr, page_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    ~RefusedRequest() override {
        if (bad_page_ != MAP_FAILED) ::munmap(bad_page_, page_size_);
    }

    void TearDown() override {
        EXPECT_EQ(server_.received(), "");
        EXPECT_FALSE(server_.connected()) << "a refused request connected to the relay";
        SendFixture::TearDown();
    }

    const char *host() const { return server_.host().c_str(); }
    const char *bad() const { return static_cast<const char *>(bad_page_); }

    ScriptServer server_;
    void *bad_page_ = MAP_FAILED;
    std::size_t page_size_ = 0;
};

TEST_F(RefusedRequest, MissingOrOutOfRangeArgumentsGive87) {
    const std::string absent = missing();
    const char *h = host();
    const Ex cases[] = {
        {.host = h, .mode = 4},
        {.host = h, .mode = 0xFFFFFFFFu},
        {.host = nullptr},
        {.host = ""},
        {.host = h, .sender = nullptr},
        {.host = h, .sender = ""},
        {.host = h, .to = nullptr},
        {.host = h, .to = ""},
        {.host = h, .message = nullptr},
        {.host = h, .message = "", .file = ""},
        // Arguments are refused before the file is looked at.
        {.host = "", .file = absent.c_str()},
        {.host = h, .to = "", .file = absent.c_str(), .mode = ENCODE_TEXT},
        {.host = h, .sender = nullptr, .file = absent.c_str(), .mode = ENCODE_UU},
        {.host = h, .file = absent.c_str(), .mode = 4},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(ex(cases[i]), kInvalidParameter) << "case " << i;

    EXPECT_EQ(BOUNDED(SendSMTPMessage(h, "me@here", "you@there", "s", nullptr)), kInvalidParameter);
    EXPECT_EQ(BOUNDED(SendSMTPMessage(h, "me@here", "you@there", "s", "")), kInvalidParameter);
    EXPECT_EQ(BOUNDED(SendSMTPFile(h, "me@here", "you@there", nullptr)), kInvalidParameter);
    EXPECT_EQ(BOUNDED(SendSMTPFile(h, "me@here", "", absent.c_str())), kInvalidParameter);
    EXPECT_EQ(BOUNDED(SendSMTP(h, "", "you@there", "s", "m", absent.c_str())), kInvalidParameter);
    EXPECT_EQ(BOUNDED(SendSMTP(h, "me@here", "you@there", "s", nullptr, "")), kInvalidParameter);
}

TEST_F(RefusedRequest, UnreadableTextGives998BeforeAnyOtherCheck) {
    ASSERT_NE(bad_page_, MAP_FAILED);
    // A text that starts readable and runs into the unreadable page.
    char *edge = static_cast<char *>(::mmap(nullptr, 2 * page_size_, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(edge, MAP_FAILED);
    std::memset(edge, 'a', page_size_);
    ASSERT_EQ(::mprotect(edge + page_size_, page_size_, PROT_NONE), 0);
    const char *runs_off = edge + page_size_ - 5;

    const std::string absent = missing();
    for (const char *b : {bad(), runs_off}) {
        // Each of the ten texts in turn, with other arguments that would
        // otherwise be refused (mode 4, a missing file).
        for (int arg = 0; arg < 10; ++arg) {
            SCOPED_TRACE(arg);
            Ex a{.host = host(), .file = absent.c_str(), .mode = 4};
            const char **slots[] = {&a.host,    &a.sender,    &a.to,       &a.cc,
                                    &a.bcc,     &a.subject,   &a.errors_to, &a.reply_to,
                                    &a.message, &a.file};
            *slots[arg] = b;
            EXPECT_EQ(ex(a), kNoAccess);
        }
        EXPECT_EQ(BOUNDED(SendSMTP(host(), "me@here", "you@there", b, "m", nullptr)), kNoAccess);
        EXPECT_EQ(BOUNDED(SendSMTPMessage(nullptr, "me@here", "you@there", "s", b)), kNoAccess);
        EXPECT_EQ(BOUNDED(SendSMTPFile(host(), b, "you@there", absent.c_str())), kNoAccess);
    }
    ::munmap(edge, 2 * page_size_);
}

TEST_F(RefusedRequest, FileThatCannotBeOpenedGivesItsCodeInEveryMode) {
    const std::string absent = missing();
    const std::string no_folder = files_.file("no/such/folder/x.bin");
    for (std::uint32_t mode : {ENCODE_AUTO, ENCODE_TEXT, ENCODE_UU, ENCODE_BASE64}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(ex({.host = host(), .file = absent.c_str(), .mode = mode}), kFileNotFound);
        EXPECT_EQ(ex({.host = host(), .message = nullptr, .file = absent.c_str(), .mode = mode}),
                  kFileNotFound);
        EXPECT_EQ(ex({.host = host(), .file = no_folder.c_str(), .mode = mode}), kPathNotFound);
        EXPECT_EQ(ex({.host = host(), .file = files_.path().c_str(), .mode = mode}),
                  kAccessDenied);
    }
    EXPECT_EQ(BOUNDED(SendSMTP(host(), "me@here", "you@there", "s", "m", absent.c_str())),
              kFileNotFound);
    EXPECT_EQ(BOUNDED(SendSMTPFile(host(), "me@here", "you@there", absent.c_str())), kFileNotFound);
}

TEST_F(RefusedRequest, EmptyFileInAutomaticModeGives38) {
    std::string empty = file("empty.txt", "");
    EXPECT_EQ(ex({.host = host(), .file = empty.c_str()}), kHandleEof);
    EXPECT_EQ(BOUNDED(SendSMTPFile(host(), "me@here", "you@there", empty.c_str())), kHandleEof);
    EXPECT_EQ(BOUNDED(SendSMTP(host(), "me@here", "you@there", "s", "m", empty.c_str())),
              kHandleEof);
}

TEST_F(RefusedRequest, FailedReadOfTheFileStartGivesItsCode) {
    std::string text = file("a.txt", "hello");
    EXPECT_EQ(ex({.host = host(), .file = text.c_str()}, {plat::fault::Op::Read, 1, 1117}), 1117u);
}

TEST_F(RefusedRequest, EncodedCopyThatCannotBeMadeGives82AndIsDeleted) {
    std::string binary = file("b.bin", std::string("\x00\x01\x02", 3) + std::string(5000, 'x'));
    // Header, body and end line of the encoded copy, in both forms and in
    // automatic mode (which picks uuencode here).
    for (std::uint32_t mode : {ENCODE_AUTO, ENCODE_UU, ENCODE_BASE64}) {
        for (unsigned nth : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::to_string(mode) + " write " + std::to_string(nth));
            EXPECT_EQ(ex({.host = host(), .file = binary.c_str(), .mode = mode},
                         {plat::fault::Op::Write, nth, kDiskFull}),
                      kCannotMake);
            EXPECT_TRUE(temp_.entries().empty());
        }
    }
    // A close that cannot get the copy out (source closes first, then the copy).
    EXPECT_EQ(ex({.host = host(), .file = binary.c_str(), .mode = ENCODE_UU},
                 {plat::fault::Op::Close, 3, kDiskFull}),
              kCannotMake);
}

TEST_F(RefusedRequest, NoTemporaryFileGivesTheSystemsCode) {
    std::string binary = file("b.bin", "\x80\x81");
    EXPECT_EQ(ex({.host = host(), .file = binary.c_str(), .mode = ENCODE_BASE64},
                 {plat::fault::Op::TempFile, 1, kAccessDenied}),
              kAccessDenied);
    // A temporary folder that does not exist.
    test::ScopedEnv gone("TMPDIR", temp_.file("gone"));
    EXPECT_EQ(ex({.host = host(), .file = binary.c_str()}), kPathNotFound);
}

TEST_F(RefusedRequest, BufferThatCannotBeHadGivesTheSystemsCode) {
    for (unsigned nth : {1u, 2u, 3u, 4u}) {
        EXPECT_EQ(ex({.host = host()}, {plat::fault::Op::Alloc, nth, kNotEnoughMemory}),
                  kNotEnoughMemory)
            << nth;
    }
}

}  // namespace
}  // namespace tsk
