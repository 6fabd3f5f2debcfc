// The send requests. Refused arguments in their order, unreadable caller
// memory, missing and empty files and a failed encoded copy, each against a
// listening relay that must see no connection; the content scan and display
// names; and requests that reach a scripted relay, byte for byte on the wire:
// defaults, the trailer text, attachments in every mode, the wrappers. No
// request may leave a temporary file behind.

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "encode/encoder.h"
#include "platform/platform.h"
#include "smtp/send_requests.h"
#include "send_wire.h"
#include "support/harness.h"
#include "support/script_server.h"
#include "tessik32.h"

namespace tsk {
namespace {

using test::Script;
using test::ScriptServer;
using test::TempDir;
using test::accepting;
using test::attached;
using test::kNotice;
using test::kSeparator;
using test::visible;
using test::Wire;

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
}

// The process's own state is named as it is: a copy past the file size
// limit, or without memory, is not a copy that "cannot be made".
TEST_F(RefusedRequest, EncodedCopyFailingForTheProcessStateGivesThatCode) {
    std::string binary = file("b.bin", std::string("\x00\x01\x02", 3) + std::string(5000, 'x'));
    struct Case {
        Result injected, result;
    };
    for (const Case &c : {Case{223, 223}, Case{kNotEnoughMemory, kNotEnoughMemory},
                          Case{kDiskFull, kCannotMake}, Case{5, kCannotMake}}) {
        SCOPED_TRACE(c.injected);
        EXPECT_EQ(ex({.host = host(), .file = binary.c_str(), .mode = ENCODE_BASE64},
                     {plat::fault::Op::Write, 2, c.injected}),
                  c.result);
        EXPECT_TRUE(temp_.entries().empty());
    }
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

// ---- requests that reach the relay ----------------------------------------------------------

struct Outcome {
    std::uint32_t result;
    std::string wire;
};

class Delivery : public SendFixture {
protected:
    // Runs call(host) against a relay with the script.
    template <class Call>
    static Outcome run(Script script, Call &&call) {
        ScriptServer server(25, std::move(script));
        std::string host = server.host();
        std::uint32_t result = test::bounded([&] { return call(host.c_str()); });
        return {result, server.received()};
    }
    static Outcome send(Ex a, Script script = accepting()) {
        return run(std::move(script), [&](const char *host) {
            a.host = host;
            return SendSMTPEx(a.host, a.sender, a.to, a.cc, a.bcc, a.subject, a.errors_to,
                              a.reply_to, a.message, a.file, a.short_name, a.mode);
        });
    }

    // The encoded form of a file, as the encoder writes it.
    std::string encoded(const std::string &path, const char *name, int base64) {
        std::string copy = files_.file("expected.enc");
        EXPECT_EQ(EncodeFile(path.c_str(), copy.c_str(), name, base64), 1);
        return test::read_file(copy);
    }
};

TEST_F(Delivery, EveryArgumentReachesTheRelay) {
    Outcome out = send({.sender = "Me Here <me@here.example>",
                        .to = "you@there.example, Other <other@there.example>",
                        .cc = "Carl <cc@x.example>;",
                        .bcc = "hidden@x.example",
                        .subject = "Quarterly report",
                        .errors_to = "bounces@here.example",
                        .reply_to = "answers@here.example",
                        .message = "Hello,\r\n.a line with a dot\r\nbye"},
                       accepting(4));
    EXPECT_EQ(out.result, kOk);
    Wire w;
    w.rcpts = {"you@there.example", "other@there.example", "cc@x.example", "hidden@x.example"};
    w.from = "Me Here <me@here.example>";
    w.to = "you@there.example, Other <other@there.example>";
    w.cc = "Carl <cc@x.example>;";
    w.subject = "Quarterly report";
    w.errors_to = "bounces@here.example";
    w.reply_to = "answers@here.example";
    w.message = "Hello,\r\n.a line with a dot\r\nbye";
    // Without a file the trailer is the separator line alone.
    EXPECT_EQ(visible(out.wire), visible(w.bytes()));
}

TEST_F(Delivery, EmptyOrNullSubjectErrorsToAndReplyToGetDefaults) {
    for (const char *none : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(none == nullptr ? "NULL" : "empty");
        Outcome out = send({.cc = none, .bcc = none, .subject = none, .errors_to = none,
                            .reply_to = none, .message = "text"});
        EXPECT_EQ(out.result, kOk);
        Wire w;
        w.subject = "(no subject)";
        w.message = "text";
        EXPECT_EQ(visible(out.wire), visible(w.bytes()));
    }
}

TEST_F(Delivery, AttachedTextFileIsAnnouncedUnderItsDisplayName) {
    struct Row {
        std::string name;  // base name on disk
        const char *short_form;
    };
    ASSERT_EQ(::mkdir(files_.file("a.b").c_str(), 0700), 0);
    const Row rows[] = {
        {"report 2024.final.doc", "REPORT20.DOC"},
        {"notes", "NOTES.TXT"},
        {".profile", "UNNAMED.PROFILE"},
        {"a.b/c.txt", "C.TXT"},
        {"my file.txt", "MYFILE.TXT"},
    };
    const std::string bytes = "line one\r\nline two\r\n";
    for (const Row &row : rows) {
        std::string path = file(row.name, bytes);
        std::string long_form = row.name.substr(row.name.rfind('/') + 1);
        for (std::int32_t short_name : {0, 1, -5}) {
            SCOPED_TRACE(row.name + " short " + std::to_string(short_name));
            const std::string shown = short_name != 0 ? row.short_form : long_form;
            Outcome out = send({.subject = nullptr, .message = nullptr, .file = path.c_str(),
                                .short_name = short_name, .mode = ENCODE_TEXT});
            EXPECT_EQ(out.result, kOk);
            Wire w;
            w.subject = "FILE: " + shown;
            w.message = "";
            w.trailer = attached(shown);
            w.file_bytes = bytes;
            EXPECT_EQ(visible(out.wire), visible(w.bytes()));
        }
    }
}

TEST_F(Delivery, AutomaticModeDecidesOnTheFirst128Bytes) {
    const std::string text(300, 'x');
    auto with = [&](std::size_t at, char c) {
        std::string s = "Plain text\tline\r\n" + text;
        s[at] = c;
        return s;
    };
    struct Case {
        const char *what;
        std::string bytes;
        bool encoded;
    };
    const Case cases[] = {
        {"text", "Plain text, digits 0123456789\tand tabs\r\nsecond line\n", false},
        {"zero byte at 200", with(200, '\0'), false},
        {"0x80 right after the first 128", with(128, '\x80'), false},
        {"zero byte first", with(0, '\0'), true},
        {"0x80 at 127", with(127, '\x80'), true},
        {"0xFF among text", with(5, '\xFF'), true},
        {"0x00 at 64", with(64, '\0'), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = file("data.bin", c.bytes);
        Outcome out = send({.subject = "auto", .file = path.c_str()});
        EXPECT_EQ(out.result, kOk);
        Wire w;
        w.subject = "auto";
        if (c.encoded) {
            w.trailer = attached("data.bin") + kNotice;
            w.file_bytes = encoded(path, "data.bin", 0);  // uuencode, never base64
        } else {
            w.trailer = attached("data.bin");
            w.file_bytes = c.bytes;
        }
        EXPECT_EQ(visible(out.wire), visible(w.bytes()));
    }
}

// The scan and the send read one open file: a file replaced at its path
// after the scan cannot be sent unscanned (or raw when it was scanned as
// text). Every mode opens the attachment exactly once.
TEST_F(Delivery, AttachmentIsOpenedOnceForTheScanAndTheSend) {
    const std::string text = file("t.txt", "plain text\r\n");
    const std::string binary = file("b.bin", std::string("\x00\x01", 2) + "rest");
    struct Case {
        const char *what;
        const std::string &path;
        std::uint32_t mode;
    };
    const Case cases[] = {
        {"automatic, text", text, ENCODE_AUTO},
        {"automatic, binary", binary, ENCODE_AUTO},
        {"text", binary, ENCODE_TEXT},
        {"uuencode", binary, ENCODE_UU},
        {"base64", text, ENCODE_BASE64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned opens = 0;
        Outcome out = run(accepting(), [&](const char *host) {
            plat::fault::reset();
            std::uint32_t r = SendSMTPEx(host, "me@here.example", "you@there.example", nullptr,
                                         nullptr, "s", nullptr, nullptr, "m", c.path.c_str(), 0,
                                         c.mode);
            for (std::size_t i = 0; i < plat::fault::trace_size(); ++i)
                opens += plat::fault::trace_at(i).op == plat::fault::Op::OpenRead;
            plat::fault::reset();
            return r;
        });
        EXPECT_EQ(out.result, kOk);
        EXPECT_EQ(opens, 1u);
    }
}

TEST_F(Delivery, TextModeSendsZeroBytesUnchanged) {
    const std::string zeros(300, '\0');
    std::string path = file("zeros.bin", zeros);
    Outcome out = send({.subject = "z", .file = path.c_str(), .mode = ENCODE_TEXT});
    EXPECT_EQ(out.result, kOk);
    Wire w;
    w.subject = "z";
    w.trailer = attached("zeros.bin");
    w.file_bytes = zeros;
    EXPECT_EQ(visible(out.wire), visible(w.bytes()));
}

TEST_F(Delivery, EncodedFilesCarryTheNoticeAndTheEncodedText) {
    std::string path = file("data.bin", "abc");
    const std::string banner = "Vellumar Document Encoder 3.1.b960204\r\n";
    struct Case {
        std::uint32_t mode;
        std::string file_bytes;
    };
    const Case cases[] = {
        {ENCODE_UU, banner + "begin 644 data.bin\r\n#86)C\r\n`\r\nend\r\n"},
        {ENCODE_BASE64, banner +
                            "Mime-Version: 1.0\r\n"
                            "Content-Type: application/octet-stream\r\n"
                            "Content-Transfer-Encoding: base64\r\n"
                            "Content-Disposition: inline; filename=\"data.bin\"\r\n\r\n"
                            "YWJj\r\n====\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Outcome out = send({.subject = "", .message = "See the file.", .file = path.c_str(),
                            .mode = c.mode});
        EXPECT_EQ(out.result, kOk);
        Wire w;
        w.subject = "FILE: data.bin";
        w.message = "See the file.";
        w.trailer = attached("data.bin") + kNotice;
        w.file_bytes = c.file_bytes;
        EXPECT_EQ(visible(out.wire), visible(w.bytes()));
    }
}

TEST_F(Delivery, EmptyFileOutsideAutomaticModeIsSent) {
    std::string path = file("empty.dat", "");
    const std::string banner = "Vellumar Document Encoder 3.1.b960204\r\n";
    struct Case {
        std::uint32_t mode;
        std::string trailer;
        std::string file_bytes;
    };
    const Case cases[] = {
        {ENCODE_TEXT, attached("empty.dat"), ""},
        {ENCODE_UU, attached("empty.dat") + kNotice,
         banner + "begin 644 empty.dat\r\n`\r\nend\r\n"},
        {ENCODE_BASE64, attached("empty.dat") + kNotice, encoded(path, "empty.dat", 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Outcome out = send({.file = path.c_str(), .mode = c.mode});
        EXPECT_EQ(out.result, kOk);
        Wire w;
        w.trailer = c.trailer;
        w.file_bytes = c.file_bytes;
        EXPECT_EQ(visible(out.wire), visible(w.bytes()));
    }
}

// A relay that takes its time before the greeting (so that the request's
// temporary folder can be looked at meanwhile) and then refuses at step
// refuse_at: 0 the greeting, 1 the recipient, 2 DATA, 3 the message; any
// other value takes the message.
Script slow_relay(int refuse_at) {
    Script s;
    s.pause(150);
    if (refuse_at == 0) return s.send("554 go away\r\n");
    s.send("220 hi\r\n").line().send("250 hello\r\n").line().send("250 sender ok\r\n").line();
    if (refuse_at == 1) return s.send("550 no such user\r\n");
    s.send("250 recipient ok\r\n").line();
    if (refuse_at == 2) return s.send("451 try later\r\n");
    s.send("354 go ahead\r\n").data();
    if (refuse_at == 3) return s.send("552 too big\r\n");
    return s.send("250 queued\r\n").line();
}

// The encoded copies a process holds open: descriptors on a file whose path
// starts with prefix and which has no name any more.
std::vector<std::string> open_copies(pid_t pid, const std::string &prefix) {
    std::vector<std::string> paths;
    const std::string deleted = ".tmp (deleted)";
    std::error_code ec;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
        if (link_ec || target.rfind(prefix, 0) != 0 || target.size() < deleted.size() ||
            target.compare(target.size() - deleted.size(), deleted.size(), deleted) != 0)
            continue;
        paths.push_back(target);
    }
    return paths;
}

// The TSK files in a folder.
std::vector<std::string> tsk_files(const std::string &folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("TSK", 0) == 0) names.push_back(name);
    }
    return names;
}

// Watches this process while a request runs: the first encoded copies it
// holds open under prefix, and the TSK names in folder at that moment.
class CopyWatch {
public:
    CopyWatch(std::string prefix, std::string folder)
        : prefix_(std::move(prefix)), folder_(std::move(folder)), thread_([this] {
              while (!done_ && seen.empty()) {
                  seen = open_copies(::getpid(), prefix_);
                  if (!seen.empty()) named = tsk_files(folder_);
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    void stop() {
        done_ = true;
        thread_.join();
    }
    std::vector<std::string> seen, named;

private:
    std::string prefix_, folder_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The encoded copy is made in the temporary folder under the prefix TSK, but
// while the delivery runs it is only an open file without a name, and it is
// gone afterwards whether the relay took the message or refused it.
TEST_F(Delivery, EncodedCopyIsAnOpenFileWithoutANameDuringDeliveryOnly) {
    std::string path = file("data.bin", std::string("\x01\x02\x03", 3));
    const std::pair<int, std::uint32_t> outcomes[] = {
        {0, SMTPERR_CONNECT}, {1, SMTPERR_RECIPIENTS}, {2, SMTPERR_DATA},
        {3, SMTPERR_TRANSFER}, {4, kOk}};
    for (const auto &[refuse_at, result] : outcomes) {
        for (std::uint32_t mode : {ENCODE_AUTO, ENCODE_UU, ENCODE_BASE64}) {
            SCOPED_TRACE("refused at " + std::to_string(refuse_at) + " mode " +
                         std::to_string(mode));
            CopyWatch watch(temp_.path() + "/TSK", temp_.path());
            Outcome out = send({.file = path.c_str(), .mode = mode}, slow_relay(refuse_at));
            watch.stop();
            EXPECT_EQ(out.result, result);
            EXPECT_EQ(watch.seen.size(), 1u) << "no open copy in the temporary folder";
            EXPECT_TRUE(watch.named.empty()) << "the copy has a name during the delivery";
            EXPECT_TRUE(open_copies(::getpid(), temp_.path() + "/TSK").empty());
        }
    }
}

// When the system names no temporary folder (here: one too long to hold),
// the copy is made in the fallback folder, and goes from there too.
TEST_F(Delivery, WithoutATemporaryFolderTheCopyGoesToTheFallbackFolder) {
    const std::string fallback = plat::fallback_temp_folder();
    const std::vector<std::string> before = tsk_files(fallback);
    test::ScopedEnv too_long("TMPDIR", "/" + std::string(1100, 'd'));
    std::string path = file("data.bin", std::string("\x01\x02\x03", 3));
    CopyWatch watch(fallback + "TSK", fallback);
    Outcome out = send({.file = path.c_str(), .mode = ENCODE_BASE64}, slow_relay(4));
    watch.stop();
    EXPECT_EQ(out.result, kOk);
    EXPECT_EQ(watch.seen.size(), 1u) << "no open copy in " << fallback;
    EXPECT_TRUE(open_copies(::getpid(), fallback + "TSK").empty());
    EXPECT_EQ(tsk_files(fallback), before) << "a copy was left behind in " << fallback;
}

// A process killed in the middle of sending a large encoded file leaves no
// copy behind.
TEST_F(Delivery, KilledProcessLeavesNoEncodedCopy) {
    std::string bytes(8u << 20, '\0');
    std::uint32_t x = 12345;
    for (char &c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    const std::string path = file("big.bin", bytes);
    const std::string prefix = temp_.path() + "/TSK";
    // The child is forked before the relay's thread exists (a fork beside a
    // running thread can leave a lock held in the child); it learns the
    // relay's address through a pipe once the relay listens.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[1]);
        char host[64] = {};
        std::size_t got = 0;
        for (ssize_t n; got < sizeof host - 1 && (n = ::read(ready[0], host + got, sizeof host - 1 - got)) > 0;)
            got += static_cast<std::size_t>(n);
        if (got == 0) ::_exit(1);
        SendSMTPEx(host, "me@here.example", "you@there.example", nullptr, nullptr, "big", nullptr,
                   nullptr, nullptr, path.c_str(), 0, ENCODE_BASE64);
        ::_exit(0);
    }
    ::close(ready[0]);
    // The relay takes the commands and then stops reading the message data.
    Script s;
    s.send("220 hi\r\n").line().send("250 hello\r\n").line().send("250 ok\r\n").line();
    s.send("250 ok\r\n").line().send("354 go ahead\r\n").pause(3000);
    ScriptServer server(25, s, std::chrono::seconds(30));
    const std::string host = server.host();
    ASSERT_EQ(::write(ready[1], host.data(), host.size()), static_cast<ssize_t>(host.size()));
    ::close(ready[1]);
    // Until the child holds its copy, then long enough to be sending it.
    bool holding = false;
    for (int i = 0; i < 4000 && !holding; ++i) {  // up to 20 s on a loaded machine
        std::error_code ec;
        for (const auto &fd : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(child) + "/fd", ec)) {
            std::error_code link_ec;
            if (std::filesystem::read_symlink(fd.path(), link_ec).string().rfind(prefix, 0) == 0)
                holding = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(holding) << "the child never made its copy";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the child was not sending";
    EXPECT_EQ(tsk_files(temp_.path()), std::vector<std::string>{});
    server.received();
}

TEST_F(Delivery, WrappersFixTheirArguments) {
    std::string binary = file("my photo.jpeg", "\xFF\xD8\xFF\xE0 binary");
    std::string text = file("notes", "a note\r\n");
    Wire w;

    // SendSMTP: short name, automatic mode, no Cc, Bcc, Errors-to or Reply-to.
    Outcome out = run(accepting(), [&](const char *host) {
        return SendSMTP(host, "me@here.example", "you@there.example", nullptr, "text",
                        binary.c_str());
    });
    EXPECT_EQ(out.result, kOk);
    w.subject = "FILE: MYPHOTO.JPEG";
    w.message = "text";
    w.trailer = attached("MYPHOTO.JPEG") + kNotice;
    w.file_bytes = encoded(binary, "MYPHOTO.JPEG", 0);
    EXPECT_EQ(visible(out.wire), visible(w.bytes()));

    // SendSMTPFile: the same without subject and text.
    out = run(accepting(), [&](const char *host) {
        return SendSMTPFile(host, "me@here.example", "you@there.example", text.c_str());
    });
    EXPECT_EQ(out.result, kOk);
    w.subject = "FILE: NOTES.TXT";
    w.message = "";
    w.trailer = attached("NOTES.TXT");
    w.file_bytes = "a note\r\n";
    EXPECT_EQ(visible(out.wire), visible(w.bytes()));

    // SendSMTPMessage: never a file.
    for (const char *subject : {"Hello", static_cast<const char *>(nullptr)}) {
        out = run(accepting(), [&](const char *host) {
            return SendSMTPMessage(host, "me@here.example", "you@there.example", subject, "hi");
        });
        EXPECT_EQ(out.result, kOk);
        w.subject = subject != nullptr ? subject : "(no subject)";
        w.message = "hi";
        w.trailer = kSeparator;
        w.file_bytes = "";
        EXPECT_EQ(visible(out.wire), visible(w.bytes()));
    }
}

}  // namespace
}  // namespace tsk
