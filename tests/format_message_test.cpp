// TessikFormatMessage: the text table, the socket range, system texts, the
// fallback, and the rules for the caller's buffer.

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "frame/detail.h"
#include "platform/platform.h"
#include "support/harness.h"
#include "tessik32.h"

namespace {

struct Formatted {
    int32_t result;
    std::string text;
};

Formatted format(uint32_t code, uint32_t size = 1024) {
    std::string buffer(size + 16, '\x7f');
    int32_t result = TessikFormatMessage(code, buffer.data(), size);
    return {result, result == 1 ? std::string(buffer.c_str()) : std::string()};
}

struct TextCase {
    uint32_t code;
    const char *text;
};

class TableText : public ::testing::TestWithParam<TextCase> {};

TEST_P(TableText, IsCopiedExactly) {
    Formatted f = format(GetParam().code);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, TableText,
    ::testing::Values(
        TextCase{0, "Mail operation completed successfully."},
        TextCase{10035, "Winsock: Blocking error."}, TextCase{10036, "Winsock: Blocking error."},
        TextCase{10051, "Winsock: Destination network unreachable."},
        TextCase{10060, "Winsock: Transaction timed out."},
        TextCase{10061, "Winsock: Destination host refused connection."},
        TextCase{10065, "Winsock: Destination host unreachable."},
        TextCase{10091, "Winsock: Socket subsystem not ready."},
        TextCase{10092, "Winsock: Socket version not supported."},
        TextCase{11001, "Winsock: Host not found."},
        TextCase{970001, "The SMTP host rejected one or more recipients."},
        TextCase{970002, "The SMTP host did not respond to connection attempt."},
        TextCase{970003, "The SMTP host rejected the HELO command."},
        TextCase{970004, "The SMTP host rejected the sender email address."},
        TextCase{970005, "The SMTP host rejected the DATA command."},
        TextCase{970006, "The SMTP host disconnected unexpectedly during mail transfer."},
        TextCase{970007, "The SMTP host rejected the QUIT command."},
        TextCase{980001, "The POP3 host did not respond to connection attempt."},
        TextCase{980002, "The POP3 server rejected the username."},
        TextCase{980003, "The POP3 server rejected the password."},
        TextCase{980004, "No mail waiting on POP3 server."},
        TextCase{980005, "The POP3 server rejected the DELETE command."},
        TextCase{980006, "Lost connection to POP3 server while retrieving mail."},
        TextCase{980007, "The POP3 server rejected the QUIT command."},
        // The socket range without texts of its own, both ends included.
        TextCase{10004, "Winsock: Internal error 10004."},
        TextCase{11004, "Winsock: Internal error 11004."},
        TextCase{10054, "Winsock: Internal error 10054."},
        // Neither in the table nor known to the system; %d is signed.
        TextCase{980008, "Undefined error: 980008"},
        TextCase{4294967295u, "Undefined error: -1"},
        TextCase{2147483648u, "Undefined error: -2147483648"},
        // System texts (English whatever the host's locale).
        TextCase{2, "No such file or directory"}, TextCase{5, "Permission denied"},
        TextCase{8, "Cannot allocate memory"}, TextCase{112, "No space left on device"},
        TextCase{82, "The directory or file cannot be created."}),
    [](const ::testing::TestParamInfo<TextCase> &info) {
        return "Code" + std::to_string(info.param.code);
    });

TEST(FormatMessage, EveryWindowsCodeTheLibraryReturnsHasAnEnglishText) {
    // Each code outside the socket range that a call of this library can
    // return here: mapped system errors, and the codes it makes itself.
    const TextCase cases[] = {
        {2, "No such file or directory"},
        {3, "No such file or directory"},
        {4, "Too many open files"},
        {5, "Permission denied"},
        {6, "Bad file descriptor"},
        {8, "Cannot allocate memory"},
        {17, "Invalid cross-device link"},
        {19, "Read-only file system"},
        {31, "A device attached to the system is not functioning."},
        {32, "Text file busy"},
        {38, "Reached the end of the file."},
        {80, "File exists"},
        {82, "The directory or file cannot be created."},
        {87, "Invalid argument"},
        {109, "Broken pipe"},
        {112, "No space left on device"},
        {122, "The data area passed to a system call is too small."},
        {160, "One or more arguments are not correct."},
        {170, "Device or resource busy"},
        {206, "File name too long"},
        {223, "File too large"},
        {998, "Bad address"},
        {1117, "Input/output error"},
        {1223, "Interrupted system call"},
        {1295, "Disk quota exceeded"},
        {1332, "No mapping between account names and security IDs was done."},
        {1359, "An internal error occurred."},
        {1921, "Too many levels of symbolic links"},
    };
    for (const TextCase &c : cases) EXPECT_EQ(format(c.code).text, c.text) << c.code;
}

TEST(FormatMessage, NeighboursOfTheSocketRangeGoToTheSystemLookup) {
    // 10003 and 11005 are unknown to the system here, so they fall through to
    // "Undefined error" rather than getting the socket text.
    EXPECT_EQ(format(10003).text, "Undefined error: 10003");
    EXPECT_EQ(format(11005).text, "Undefined error: 11005");
}

TEST(FormatMessage, CutsTheTextToTheBufferAndStillSucceeds) {
    Formatted f = format(0, 10);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.text, "Mail oper");

    std::string one(4, 'x');
    EXPECT_EQ(TessikFormatMessage(970001, one.data(), 1), 1);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(one[1], 'x');  // nothing beyond size is touched
}

TEST(FormatMessage, RefusesUnusableBuffersWithBadArguments) {
    errno = 0;
    EXPECT_EQ(TessikFormatMessage(0, nullptr, 100), 0);
    EXPECT_EQ(errno, EINVAL);

    char buffer[8] = "keep";
    errno = 0;
    EXPECT_EQ(TessikFormatMessage(0, buffer, 0), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(buffer, "keep");
}

TEST(FormatMessage, RefusesReadOnlyAndUnmappedMemoryWithoutFaulting) {
    long page = ::sysconf(_SC_PAGESIZE);
    void *mem = ::mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    char *p = static_cast<char *>(mem);
    std::memset(p, 'k', static_cast<size_t>(page) * 2);
    ASSERT_EQ(::mprotect(p, static_cast<size_t>(page), PROT_READ), 0);

    errno = 0;
    EXPECT_EQ(TessikFormatMessage(0, p, 64), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(p[0], 'k');

    // Writable first page, read-only second: a size reaching into it fails too.
    ASSERT_EQ(::mprotect(p, static_cast<size_t>(page), PROT_READ | PROT_WRITE), 0);
    ASSERT_EQ(::mprotect(p + page, static_cast<size_t>(page), PROT_NONE), 0);
    char *edge = p + page - 8;
    EXPECT_EQ(TessikFormatMessage(0, edge, 16), 0);
    EXPECT_EQ(edge[0], 'k');
    EXPECT_EQ(TessikFormatMessage(0, edge, 8), 1);
    EXPECT_STREQ(edge, "Mail op");
    ::munmap(mem, static_cast<size_t>(page) * 2);
}

TEST(FormatMessage, ProbesOnlyTheBytesItWrites) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::string text = "Mail operation completed successfully.";

    // A huge declared size over one writable page that a guard page follows.
    void *mem = ::mmap(nullptr, page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    char *p = static_cast<char *>(mem);
    std::memset(p, 'k', page);
    ASSERT_EQ(::mprotect(p + page, page, PROT_NONE), 0);
    ASSERT_EQ(TessikFormatMessage(0, p, 0xffffffffu), 1);
    EXPECT_EQ(std::string(p), text);
    EXPECT_EQ(p[text.size() + 1], 'k');  // nothing past the NUL is touched
    // The text itself would reach the guard page: refused, nothing written.
    char *edge = p + page - text.size();
    std::memset(edge, 'k', text.size());
    errno = 0;
    EXPECT_EQ(TessikFormatMessage(0, edge, 0xffffffffu), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(std::string(edge, text.size()), std::string(text.size(), 'k'));
    ::munmap(mem, page * 2);

    // A large real buffer: only the page the text lands on is brought in.
    const std::size_t big = std::size_t{256} << 20;
    mem = ::mmap(nullptr, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(TessikFormatMessage(0, static_cast<char *>(mem), static_cast<uint32_t>(big)), 1);
    EXPECT_EQ(std::string(static_cast<char *>(mem)), text);
    std::vector<unsigned char> resident(big / page);
    ASSERT_EQ(::mincore(mem, big, resident.data()), 0);
    std::size_t pages = 0;
    for (unsigned char r : resident) pages += r & 1u;
    EXPECT_EQ(pages, 1u);
    ::munmap(mem, big);
}

TEST(FormatMessage, WorkBufferNotAvailableWritesNothing) {
    tsk::plat::fault::arm(tsk::plat::fault::Op::Alloc, 1, 8);
    char buffer[16] = "keep";
    errno = 0;
    EXPECT_EQ(TessikFormatMessage(0, buffer, sizeof buffer), 0);
    EXPECT_EQ(errno, ENOMEM);  // as the allocator left it
    EXPECT_STREQ(buffer, "keep");
    tsk::plat::fault::reset();
    EXPECT_EQ(TessikFormatMessage(0, buffer, sizeof buffer), 1);
}

TEST(FormatMessage, TextIsEnglishUnderAnotherLocale) {
    // Whatever locales exist here, the text must not follow the host's setting.
    const char *old = std::setlocale(LC_ALL, nullptr);
    std::string saved = old != nullptr ? old : "C";
    for (const char *name : {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) == nullptr) continue;
        EXPECT_EQ(format(2).text, "No such file or directory") << name;
    }
    std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace

// The reason of the last own-code failure is kept per thread and shown only
// with the code it belongs to; each send or fetch call starts without one.
namespace {

TEST(FailureDetail, IsAppendedPerThreadAndOnlyToItsCode) {
    tsk::detail::set(TSKERR_CONFIG, "/etc/tessik32.conf:4: unknown key \"sever\"\r\n");
    EXPECT_EQ(format(TSKERR_CONFIG).text,
              "The mail settings file cannot be read or has an error. "
              "(/etc/tessik32.conf:4: unknown key \"sever\"  )");
    EXPECT_EQ(format(TSKERR_AUTH_REFUSED).text, "The mail server refused the login.");

    std::string other;
    std::thread([&] { other = format(TSKERR_CONFIG).text; }).join();
    EXPECT_EQ(other, "The mail settings file cannot be read or has an error.");

    // A call that starts clears it, whatever becomes of the call.
    EXPECT_EQ(SendSMTPMessage(nullptr, nullptr, nullptr, nullptr, nullptr), 87u);
    EXPECT_EQ(format(TSKERR_CONFIG).text,
              "The mail settings file cannot be read or has an error.");
}

// A failed call leaves the reason for its settings error: the file, the line
// and the key or value, the missing companion file, the file others may read.
TEST(FailureDetail, SettingsMistakesAreNamedAfterAFailedCall) {
    tsk::test::TempDir dir;
    std::string conf = dir.file("tessik32.conf");
    struct Case {
        const char *text;
        uint32_t code;
        std::string reason;
    } cases[] = {
        {"[smtp h]\nserver = x\ntls = startls\n", TSKERR_CONFIG, conf + ":3: bad value for \"tls\": \"startls\""},
        {"# mine\n[smtp h]\n\nsever = x\n", TSKERR_CONFIG, conf + ":4: unknown key \"sever\""},
        {"[smtp h]\nserver 127.0.0.1\n", TSKERR_CONFIG, conf + ":2: not key = value: \"server 127.0.0.1\""},
        {"[smtp h]\nport = 587\n", TSKERR_CONFIG, conf + ":2: unknown key \"port\""},
        {"log = x.log\n[smtp h]\n", TSKERR_CONFIG, conf + ":1: \"log\" outside a section"},
        {"[smtp h]\npassword = secret-word\npassword = again\n", TSKERR_CONFIG,
         conf + ":3: \"password\" given twice in the section"},
        {"[smtp h]\npassword_file = nothing-here\n", TSKERR_CONFIG,
         "password_file " + dir.file("nothing-here") + ": no such file"},
    };
    tsk::test::ScopedEnv env("TESSIK32_CONFIG", conf);
    for (const Case &c : cases) {
        tsk::test::write_file(conf, c.text);
        ::chmod(conf.c_str(), 0600);
        EXPECT_EQ(SendSMTP("h", "a@b.example", "c@d.example", "s", "t", nullptr), c.code) << c.text;
        std::string text = format(c.code).text;
        EXPECT_NE(text.find("(" + c.reason), std::string::npos) << c.text << "\n" << text;
        EXPECT_EQ(text.find("secret-word"), std::string::npos) << text;
    }
    // A file others may read while it holds a password, and a named file
    // that is not there.
    tsk::test::write_file(conf, "[smtp h]\npassword = secret-word\n");
    ::chmod(conf.c_str(), 0644);
    EXPECT_EQ(SendSMTP("h", "a@b.example", "c@d.example", "s", "t", nullptr), TSKERR_CONFIG_PERMISSIONS);
    EXPECT_NE(format(TSKERR_CONFIG_PERMISSIONS).text.find("(" + conf + " holds a password and others may read it"),
              std::string::npos);
    tsk::test::ScopedEnv missing("TESSIK32_CONFIG", dir.file("none.conf"));
    EXPECT_EQ(SendSMTP("h", "a@b.example", "c@d.example", "s", "t", nullptr), TSKERR_CONFIG);
    EXPECT_NE(format(TSKERR_CONFIG).text.find("(TESSIK32_CONFIG names " + dir.file("none.conf") + ": no such file)"),
              std::string::npos)
        << format(TSKERR_CONFIG).text;
}

}  // namespace
