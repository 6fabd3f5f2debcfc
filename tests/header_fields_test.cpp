// The Date: and Message-ID: values, the clock and randomness under them, and
// the machine's full name.

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "smtp/header_fields.h"

namespace tsk {
namespace {

// The first argument counts seconds from 1970 in UTC, the second is the zone in minutes east. The
// zone shifts the printed clock as well as the suffix: 22:58:36 UTC at -210 prints as 19:28:36
// -0330.
TEST(HeaderDate, FormatsCalendarAndZone) {
    struct Case {
        std::int64_t seconds;
        int offset;
        const char *text;
    };
    // Second -1 belongs to the day before the epoch, so a day count that rounds towards zero would
    // print the wrong date. With +840 the 14 hours carry 22:58:36 past midnight, and both weekday
    // and day move on to Monday the 28th.
    const Case cases[] = {
        {0, 0, "Thu, 1 Jan 1970 00:00:00 +0000"},
        {-1, 0, "Wed, 31 Dec 1969 23:59:59 +0000"},
        {951782400, 0, "Tue, 29 Feb 2000 00:00:00 +0000"},
        {951868799, 0, "Tue, 29 Feb 2000 23:59:59 +0000"},
        {4107542399, 0, "Sun, 28 Feb 2100 23:59:59 +0000"},  // 2100 has no 29 February
        {4107542400, 0, "Mon, 1 Mar 2100 00:00:00 +0000"},
        {1798412316, 60, "Sun, 27 Dec 2026 23:58:36 +0100"},
        {1798412316, -210, "Sun, 27 Dec 2026 19:28:36 -0330"},
        {1798412316, 840, "Mon, 28 Dec 2026 12:58:36 +1400"},
        {1798412316, -720, "Sun, 27 Dec 2026 10:58:36 -1200"},
        // An offset of a whole day cannot be written: the time goes out in UTC.
        {1798412316, 1440, "Sun, 27 Dec 2026 22:58:36 +0000"},
        {1798412316, -1500, "Sun, 27 Dec 2026 22:58:36 +0000"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HeaderDate(c.seconds, c.offset), c.text) << c.seconds << " " << c.offset;
}

// Each random byte becomes two lowercase hex digits with leading zeros kept, so 00 1f a0 ff gives
// 001fa0ff.
TEST(HeaderMessageId, HexRandomTimeAndCleanHost) {
    const std::uint8_t random[] = {0x00, 0x1f, 0xa0, 0xff};
    EXPECT_EQ(HeaderMessageId(random, 1798412316, "mail.example.org"),
              "<001fa0ff.1798412316@mail.example.org>");
    // The space, the angle brackets, the inner @ and the final dot are dropped from the host,
    // since they would break the <left@right> form.
    EXPECT_EQ(HeaderMessageId(random, 5, "my host<>@x.org."), "<001fa0ff.5@myhostx.org>");
    EXPECT_EQ(HeaderMessageId(random, 5, ""), "<001fa0ff.5@localhost>");
    // A host of nothing but dots ends up empty after cleaning and gets the same fallback as an
    // empty one.
    EXPECT_EQ(HeaderMessageId(random, 5, "..."), "<001fa0ff.5@localhost>");
}

TEST(HeaderFieldsNow, FreshIdsAndTheCurrentLocalTime) {
    // The set drops duplicates, so 50 entries mean 50 different ids. Host and second are mostly
    // equal within the loop, which leaves the random part to tell them apart.
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) ids.insert(HeaderMessageIdNow("host.example.org"));
    EXPECT_EQ(ids.size(), 50u);
    // 24 hex digits stand for 12 random bytes.
    EXPECT_TRUE(std::regex_match(*ids.begin(),
                                 std::regex(R"(<[0-9a-f]{24}\.[0-9]+@host\.example\.org>)")))
        << *ids.begin();

    // A zone given as a rule needs no zone database: 3 h 30 min west of UTC.
    const char *old = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TZ", "XST+03:30", 1);
    ::tzset();
    std::int64_t now = 0;
    // 99 is not the expected offset, so a call that leaves it unset is noticed.
    int offset = 99;
    plat::clock_now(now, offset);
    const std::string date = HeaderDateNow();
    // The zone is put back before the expectations run, and an unset TZ is unset again, not left
    // empty, so later tests in this process see the zone they started with.
    if (old != nullptr)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    // POSIX counts a TZ offset as positive to the west, the opposite of the header: +03:30 becomes
    // -(3 * 60 + 30) = -210.
    EXPECT_EQ(offset, -210);
    // The two clocks are read at different moments, so the second may change in between.
    EXPECT_LE(std::llabs(now - static_cast<std::int64_t>(std::time(nullptr))), 2);
    EXPECT_TRUE(std::regex_match(
        date, std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} )"
                         R"([0-9]{2}:[0-9]{2}:[0-9]{2} -0330)")))
        << date;
}

TEST(PlatformRandom, FillsEveryByteAndDiffersBetweenCalls) {
    std::uint8_t a[64] = {}, b[64] = {};
    ASSERT_EQ(plat::random_bytes(a, sizeof a), kOk);
    ASSERT_EQ(plat::random_bytes(b, sizeof b), kOk);
    // The explicit lengths keep zero bytes in the comparison; as C strings the buffers would end
    // at the first one.
    EXPECT_NE(std::string(reinterpret_cast<char *>(a), sizeof a),
              std::string(reinterpret_cast<char *>(b), sizeof b));
    // 64 zero bytes from a working source: odds of 2^-512.
    EXPECT_NE(std::string(reinterpret_cast<char *>(a), sizeof a), std::string(sizeof a, '\0'));
    EXPECT_EQ(plat::random_bytes(nullptr, 0), kOk);
}

TEST(MachineFullName, IsTheLookedUpNameOfThisHost) {
    char host[256] = {}, official[256] = {}, dotted[16] = {};
    ASSERT_EQ(plat::local_host_name(host, sizeof host), kOk);
    // The expected name comes from the same platform calls, with the plain host name when the
    // lookup fails, so the test also holds on a machine that cannot resolve itself.
    const std::string expected =
        plat::lookup_official(host, official, sizeof official, dotted) == kOk ? official : host;
    EXPECT_EQ(MachineFullName(), expected);
    EXPECT_FALSE(MachineFullName().empty());
}

}  // namespace
}  // namespace tsk
