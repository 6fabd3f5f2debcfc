// The caller's texts to UTF-8: the repair of UTF-8 itself, the system's
// charsets with one rule for the bytes a charset leaves undefined, Punycode
// and the A-labels of domains, and the address texts that carry them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/result_codes.h"
#include "platform/charset.h"
#include "platform/idna.h"
#include "smtp/request_texts.h"
#include "support/harness.h"
#include "text/convert.h"
#include "text/utf8.h"

namespace tsk {
namespace {

using test::visible;

// Every expected output below carries one copy of these three bytes, the UTF-8 form of U+FFFD, per
// replacement counted.
constexpr const char *kFFFD = "\xEF\xBF\xBD";

// Decodes in as one complete text. The open is checked with EXPECT because ASSERT cannot be used
// in a function that returns a value, so a failed open is reported with the charset's name and the
// code still runs on to feed. replaced is overwritten, not added to.
std::string converted(const char *charset, std::string_view in, std::uint64_t &replaced) {
    text::TextDecoder decoder;
    EXPECT_EQ(decoder.open(charset), kOk) << charset;
    std::string out;
    // The true marks the last piece, so a sequence still incomplete here is replaced instead of
    // waiting for more bytes: E2 82 as UTF8 gives one U+FFFD.
    decoder.feed(in, true, out);
    replaced = decoder.replaced();
    return out;
}

// A sequence that starts well and is cut short counts once for all its bytes, while a byte that
// cannot continue what came before starts a new count. F0 9F 98 at the end is the start of a valid
// form, so one replacement; in E0 80 AF the 80 may not follow E0, so E0, 80 and AF each get their
// own, three in all.
TEST(Utf8Repair, EachIllFormedSubpartBecomesOneReplacementAndIsCounted) {
    struct Case {
        const char *what;
        std::string in;
        std::string out;
        std::uint64_t replaced;
    };
    // A std::string so that + joins it with the literals. Those are split after a hex escape when
    // the next character is itself a hex digit: "\x9F" "e" would otherwise be read as one escape,
    // \x9Fe.
    const std::string R = kFFFD;
    const Case cases[] = {
        {"ASCII", "plain text\r\n", "plain text\r\n", 0},
        {"two-, three-, four-byte forms", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80",
         "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", 0},
        {"the last scalar values", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
         "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", 0},
        {"a windows-1252 byte", "Gr\xFC\xDF" "e", "Gr" + R + R + "e", 2},
        {"stray continuation", "a\x80" "b", "a" + R + "b", 1},
        {"lead without continuation", "\xC3" "A", R + "A", 1},
        {"three-byte form cut short", "\xE2\x82" "A", R + "A", 1},
        {"four-byte form cut short at the end", "x\xF0\x9F\x98", "x" + R, 1},
        {"overlong slash", "\xC0\xAF", R + R, 2},
        {"overlong three-byte", "\xE0\x80\xAF", R + R + R, 3},
        {"surrogate", "\xED\xA0\x80", R + R + R, 3},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R, 4},
        {"F5 and FF", "\xF5\xFF", R + R, 2},
        {"NUL-free control bytes pass", "\x01\x7F", "\x01\x7F", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // No case expects 99, so a call that leaves the count unset fails the comparison.
        std::uint64_t replaced = 99;
        std::string out = text::repair_utf8(c.in, replaced);
        EXPECT_EQ(visible(out), visible(c.out));
        EXPECT_EQ(replaced, c.replaced);
        // Fed in two pieces cut at every place, the result is the same.
        for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
            // A fresh object for each cut, as both the held bytes and the count carry over between
            // feeds. The cut runs from 0 to the full size, so an empty first piece and an empty
            // last piece are covered too.
            text::Utf8Repair repair;
            std::string pieces;
            // With false, a sequence cut at the end of this piece must be held back, not replaced.
            // For E2 82 41 cut after E2, nothing may come out yet; the second piece then completes
            // the count at one.
            repair.feed(std::string_view(c.in).substr(0, cut), false, pieces);
            repair.feed(std::string_view(c.in).substr(cut), true, pieces);
            EXPECT_EQ(visible(pieces), visible(c.out)) << "cut at " << cut;
            EXPECT_EQ(repair.replaced(), c.replaced) << "cut at " << cut;
        }
    }
}

// The names vary in letter case and spelling (WINDOWS-1252, cp1252, UTF8) because open has to
// accept these forms as well. UTF-8 input goes through the same decoder and follows the same
// replacement rule.
TEST(CharsetConversion, SystemCharsetsToUtf8WithOneRuleForUndefinedBytes) {
    struct Case {
        const char *charset;
        std::string in;
        std::string out;
        std::uint64_t replaced;
    };
    const std::string R = kFFFD;
    const Case cases[] = {
        {"windows-1252", "Gr\xFC\xDF" "e \x80 \x93quoted\x94", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xE2\x80\x9Cquoted\xE2\x80\x9D", 0},
        // The five bytes windows-1252 leaves undefined are invalid, not C1 controls.
        {"windows-1252", "a\x81" "b\x8D\x8F\x90\x9D", "a" + R + "b" + R + R + R + R, 5},
        {"WINDOWS-1252", "\xE9t\xE9", "\xC3\xA9t\xC3\xA9", 0},
        {"cp1252", "\xE4", "\xC3\xA4", 0},
        // ISO-8859-1 defines 0x80..0x9F as the C1 controls.
        {"iso-8859-1", "\xA4\xFC\x81", "\xC2\xA4\xC3\xBC\xC2\x81", 0},
        {"iso-8859-15", "\xA4\xBC\xFC", "\xE2\x82\xAC\xC5\x92\xC3\xBC", 0},
        {"utf-8", "ok \xC3\xBC bad \xFC", "ok \xC3\xBC bad " + R, 1},
        {"UTF8", "\xE2\x82", R, 1},
        // Undefined single bytes elsewhere: glibc refuses 0x80 in Shift_JIS
        // and passes it as U+0080 in Big5; both count as invalid.
        {"shift_jis", "\x82\xA0\x80", "\xE3\x81\x82" + R, 1},
        {"big5", "a\x80", "a" + R, 1},
        {"koi8-r", "\x80\xC1", "\xE2\x94\x80\xD0\xB0", 0},
        {"windows-1251", "\xCF\x98", "\xD0\x9F" + R, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.charset) + " " + visible(c.in));
        std::uint64_t replaced = 99;
        EXPECT_EQ(visible(converted(c.charset, c.in, replaced)), visible(c.out));
        EXPECT_EQ(replaced, c.replaced);
    }
    // An unknown name must be refused by open itself, before any text is fed.
    text::TextDecoder unknown;
    EXPECT_EQ(unknown.open("no-such-charset"), TSKERR_CONFIG);
}

TEST(CharsetConversion, MultiByteSequencesSplitAcrossPiecesArriveWhole) {
    // Shift_JIS: "日本" is 93 FA 96 7B; EUC-JP: the same is C6 FC CB DC.
    for (auto [charset, in] : {std::pair<const char *, std::string>{"shift_jis", "\x93\xFA\x96\x7B"},
                               {"euc-jp", "\xC6\xFC\xCB\xDC"}}) {
        SCOPED_TRACE(charset);
        // For the cut after one byte the decoder holds 93 (or C6) and emits the first character
        // only once the second byte arrives. Both feeds write to the same out, so feed has to
        // append.
        for (std::size_t cut = 0; cut <= in.size(); ++cut) {
            text::TextDecoder decoder;
            ASSERT_EQ(decoder.open(charset), kOk);
            std::string out;
            decoder.feed(std::string_view(in).substr(0, cut), false, out);
            decoder.feed(std::string_view(in).substr(cut), true, out);
            EXPECT_EQ(visible(out), visible("\xE6\x97\xA5\xE6\x9C\xAC")) << "cut at " << cut;
            EXPECT_EQ(decoder.replaced(), 0u);
        }
        // A lead byte left at the very end is one invalid byte.
        std::uint64_t replaced = 0;
        // Three of the four bytes leave 日 complete and 96 (or CB) without its second byte, which
        // gives the character followed by one replacement.
        EXPECT_EQ(visible(converted(charset, in.substr(0, 3), replaced)),
                  visible(std::string("\xE6\x97\xA5") + kFFFD));
        EXPECT_EQ(replaced, 1u);
    }
}

// The codes carry no "xn--", which belongs to the domain step. ASCII characters come first, then a
// hyphen, then the encoded rest: "a-ü-b" gives "a--b", "-" and "1ra". A label with no ASCII
// character, such as the one for "3xa", has no hyphen at all.
TEST(Idna, PunycodeOfLabels) {
    struct Case {
        const char *label;
        const char *code;
    };
    // Expected values from an independent Punycode encoder.
    const Case cases[] = {
        {"b\xC3\xBC" "cher", "bcher-kva"},  {"stra\xC3\x9F" "e", "strae-oqa"},
        {"m\xC3\xBC" "nchen", "mnchen-3ya"}, {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "wgv71a119e"},
        {"\xCF\x82", "3xa"},                 {"a-\xC3\xBC-b", "a--b-1ra"},
        {"\xF0\x9F\x98\x80x", "x-iv3s"},
    };
    for (const Case &c : cases) {
        std::u32string points;
        // Punycode works on code points, not bytes, so the label is decoded first. ASSERT ends the
        // test here, since encoding a half-decoded label would only add a misleading failure.
        ASSERT_TRUE(text::decode_utf8(c.label, points)) << c.label;
        std::string code;
        ASSERT_TRUE(text::punycode_encode(points, code)) << c.label;
        EXPECT_EQ(code, c.code) << c.label;
    }
}

TEST(Idna, DomainsToALabels) {
    struct Case {
        const char *domain;
        const char *ascii;  // null: no A-label form
    };
    const Case cases[] = {
        {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
        {"B\xC3\x9C" "CHER.Example", "xn--bcher-kva.example"},
        // "ß" stays itself (IDNA2008), never "ss": straße and strasse are
        // different names.
        {"stra\xC3\x9F" "e.example", "xn--strae-oqa.example"},
        {"mail.m\xC3\xBC" "nchen.example", "mail.xn--mnchen-3ya.example"},
        // "u" and a combining diaeresis: the composed form.
        {"bu\xCC\x88" "cher.example", "xn--bcher-kva.example"},
        {"plain.example", "plain.example"},
        {"a\xE2\x98\x83" "b.\xF0\x9F\x98\x80", nullptr},  // symbols IDNA2008 disallows
        {"bad\xFC.example", nullptr},                    // not UTF-8 at all
    };
    for (const Case &c : cases) {
        // The preset text makes a call that returns true without writing out fail the comparison.
        // After a refusal only the return value is checked; out is just printed.
        std::string out = "unchanged";
        bool ok = plat::domain_to_ascii(c.domain, out);
        if (c.ascii == nullptr) {
            EXPECT_FALSE(ok) << visible(c.domain) << " -> " << out;
        } else {
            EXPECT_TRUE(ok) << visible(c.domain);
            EXPECT_EQ(out, c.ascii) << visible(c.domain);
        }
    }
}

// Only the part after the @ changes: display names, quoted text, comments, separators and the
// local part keep their bytes, even when they are not ASCII. A domain with no A-label form stays
// as it was and adds one note, as the snowman case shows.
TEST(RequestTexts, AddressListsGetALabelDomainsAndOnlyThem) {
    struct Case {
        const char *list;
        const char *out;
        std::size_t notes;
    };
    const Case cases[] = {
        {"J\xC3\xB6rg <j\xC3\xB6rg@b\xC3\xBC" "cher.example>",
         "J\xC3\xB6rg <j\xC3\xB6rg@xn--bcher-kva.example>", 0},
        {"a@stra\xC3\x9F" "e.example, \"M\xC3\xBCller, Ann\" <ann@m\xC3\xBC" "nchen.example>;b@plain.example",
         "a@xn--strae-oqa.example, \"M\xC3\xBCller, Ann\" <ann@xn--mnchen-3ya.example>;b@plain.example", 0},
        {"x@b\xC3\xBC" "cher.example (Comment)", "x@xn--bcher-kva.example (Comment)", 0},
        {"no address at all \xC3\xBC", "no address at all \xC3\xBC", 0},
        {"y@a\xE2\x98\x83" "b.example", "y@a\xE2\x98\x83" "b.example", 1},
    };
    for (const Case &c : cases) {
        std::vector<std::string> notes;
        EXPECT_EQ(visible(AsciiDomains(c.list, notes)), visible(c.out));
        EXPECT_EQ(notes.size(), c.notes) << visible(c.list);
    }

    struct Need {
        const char *sender;
        const char *to;
        bool needs;
    };
    // Only a non-ASCII local part calls for SMTPUTF8, in the sender or in any recipient of the
    // list. A non-ASCII display name does not, and the quoted comma in "Ü, x" must not be taken
    // for the end of an address.
    const Need needs[] = {
        {"J\xC3\xB6rg <jo@xn--bcher-kva.example>", "b@example.net", false},
        {"j\xC3\xB6rg@example.org", "b@example.net", true},
        {"jo@example.org", "b@example.net, \"\xC3\x9C\" <\xC3\xBC@example.net>", true},
        {"jo@example.org", "\"\xC3\x9C, x\" <u@example.net>", false},
    };
    // The two null entries stand for absent lists and have to be accepted as such.
    for (const Need &n : needs)
        EXPECT_EQ(NeedsSmtpUtf8(n.sender, {n.to, nullptr, nullptr}), n.needs)
            << visible(n.sender) << " / " << visible(n.to);
}

}  // namespace
}  // namespace tsk
