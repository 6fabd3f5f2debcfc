// The MIME writer's pure core: encoded words, folding, address lists, the
// transfer encodings and the part headers, checked against exact bytes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mime/body_encoding.h"
#include "mime/header_text.h"
#include "mime/parts.h"
#include "support/harness.h"

namespace tsk::mime {
namespace {

using test::visible;

// Feeds all pieces to one writer, so that what it holds back at the end of a piece can still be
// settled by the next one. finish() is needed to write what is still held: for "a\r" it is what
// turns the final CR into "=0D".
std::string qp(const std::vector<std::string> &pieces) {
    QuotedPrintableWriter w;
    std::string out;
    for (const std::string &p : pieces) w.add(p, out);
    w.finish(out);
    return out;
}

TEST(MimeCore, QuotedPrintableEncodesOnlyWhatMustBeAndKeepsLinesShort) {
    // The input is a list because results must not depend on where the text is cut.
    struct Row {
        const char *what;
        std::vector<std::string> in;  // fed piece by piece
        std::string out;
    };
    // An encoded line holds 75 characters plus the "=" of a soft break. Eighty letters thus give
    // 75 and then 5. After 74 letters an escape of three would reach 77, so the break comes before
    // it. "From" counts only with the blank after it and only at a line start, which includes the
    // start after a soft break; "From" directly followed by a line end is left alone.
    const std::vector<Row> rows = {
        {"plain text", {"abc def"}, "abc def"},
        {"equals sign", {"a=b"}, "a=3Db"},
        {"CR LF and a lone LF are hard breaks", {"a\r\nb\nc"}, "a\r\nb\r\nc"},
        {"a lone CR", {"a\rb"}, "a=0Db"},
        {"a CR at the end", {"a\r"}, "a=0D"},
        {"CR and LF in two pieces", {"a\r", "\nb"}, "a\r\nb"},
        {"blank before a break and at the end", {"a \r\nb\t"}, "a=20\r\nb=09"},
        {"blank held over a piece boundary", {"a ", "b"}, "a b"},
        {"blank before a break in the next piece", {"a ", "\r\n"}, "a=20\r\n"},
        {"From at a line start", {"From x\r\nFrom y"}, "=46rom x\r\n=46rom y"},
        {"From split over pieces", {"x\nFr", "om ", "y"}, "x\r\n=46rom y"},
        {"From and a line end", {"From \r\n"}, "=46rom=20\r\n"},
        {"other words that start with F", {"First\nFrom\nFro", "g\nFrom"}, "First\r\nFrom\r\nFrog\r\nFrom"},
        {"F inside a line", {"a From"}, "a From"},
        {"From after a soft break", {std::string(75, 'a') + "From x"},
         std::string(75, 'a') + "=\r\n=46rom x"},
        {"UTF-8 and controls", {"\xC3\xBC\x01\x7F"}, "=C3=BC=01=7F"},
        {"soft break at 76", {std::string(80, 'a')}, std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
        {"an escape never split", {std::string(74, 'a') + "="}, std::string(74, 'a') + "=\r\n=3D"},
    };
    // Both sides go through visible() so that a failure shows control characters and high bytes in
    // readable form.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(visible(qp(row.in)), visible(row.out));
    }
}

// TextScan decides whether a text can go out as it is. One property that rules this out is enough,
// wherever the text is cut into pieces.
TEST(MimeCore, TextScanChoosesSevenBitOnlyForSafeText) {
    struct Row {
        const char *what;
        std::vector<std::string> in;
        bool seven_bit;
    };
    // The limit of 998 does not count the line end: 998 letters with CR LF pass and 999 without do
    // not. "=_" is refused because Boundary() starts with these two characters; in
    // quoted-printable the equals sign becomes "=3D", so the mark cannot appear there. The NUL row
    // gives its length, since the literal alone would end at the NUL.
    const std::vector<Row> rows = {
        {"short ASCII lines", {"Hello\r\nWorld\n"}, true},
        {"a line of 998 octets", {std::string(998, 'x') + "\r\n"}, true},
        {"a line of 999 octets", {std::string(999, 'x')}, false},
        {"a byte from 0x80", {"Gr\xC3\xBC"}, false},
        {"NUL", {std::string("a\0b", 3)}, false},
        {"a lone CR", {"a\rb"}, false},
        {"a CR that ends the text", {"a\r\n", "b\r"}, false},
        {"a line that starts From", {"x\r\nFrom y"}, false},
        {"From split over pieces", {"x\nFr", "om y"}, false},
        {"From inside a line", {"x From y"}, true},
        {"Frog at a line start", {"Frog"}, true},
        {"the boundary mark", {"a=", "_b"}, false},
        {"equals without underscore", {"a=b_"}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The scan has no closing call, so seven_bit() itself must take account of a CR that is
        // still waiting for its LF, as in the row where the text ends in "b\r".
        TextScan scan;
        for (const std::string &p : row.in) scan.add(p);
        EXPECT_EQ(scan.seven_bit(), row.seven_bit);
    }
    // The seven-bit writer changes line ends only. A lone LF becomes CR LF, and a CR and LF that
    // arrive in two pieces still make one break, not two.
    SevenBitWriter w;
    std::string out;
    w.add("a\nb\r", out);
    w.add("\nc\n", out);
    EXPECT_EQ(visible(out), visible("a\r\nb\r\nc\r\n"));
}

TEST(MimeCore, Base64LinesHold76CharactersWithCrLfBetween) {
    std::string in;
    // The cast keeps the low eight bits, so the values wrap: i = 7 gives 259, stored as 3. The
    // first three bytes 0, 37 and 74 make "ACVK".
    for (int i = 0; i < 120; ++i) in += static_cast<char>(i * 37);
    const auto *bytes = reinterpret_cast<const unsigned char *>(in.data());
    // The bytes i * 37 as Python's base64 module writes them.
    const std::string line57 = "ACVKb5S53gMoTXKXvOEGK1B1mr/kCS5TeJ3C5wwxVnugxeoPNFl+o8jtEjdcgabL8BU6X4SpzvMY";
    // Base64Lines writes into the caller's buffer and returns the length without adding a
    // terminating zero, so the strings below are built from pointer and length. The longest result
    // here is 82.
    std::vector<char> out(200);
    const std::size_t n57 = Base64Lines(bytes, 57, true, out.data());
    EXPECT_EQ(std::string(out.data(), n57), line57);
    EXPECT_EQ(Base64Size(57, true), 76u);
    // 57 bytes fill a line exactly (57 / 3 * 4 = 76). The 58th byte is 57 * 37 = 2109, which is 61
    // in one byte and gives "PQ==". The total is 76 + 2 + 4 = 82, with no line end after the last
    // line.
    const std::size_t n58 = Base64Lines(bytes, 58, true, out.data());
    EXPECT_EQ(n58, 82u);
    EXPECT_EQ(std::string(out.data(), n58), line57 + "\r\nPQ==");
    EXPECT_EQ(Base64Size(58, true), 82u);
    // A later block starts with the CR LF that ends the line before.
    const std::size_t later = Base64Lines(bytes, 3, false, out.data());
    EXPECT_EQ(std::string(out.data(), later), "\r\nACVK");
    EXPECT_EQ(Base64Size(3, false), 6u);
    // No input gives no output, not even a line end.
    EXPECT_EQ(Base64Lines(bytes, 0, true, out.data()), 0u);
    EXPECT_EQ(Base64Lines(reinterpret_cast<const unsigned char *>("a"), 1, true, out.data()), 4u);
    EXPECT_EQ(std::string(out.data(), 4), "YQ==");
}

TEST(MimeCore, EncodedWordsKeepUtf8SequencesWholeAndStayShort) {
    EXPECT_TRUE(EncodedWords("").empty());
    // In the q form a blank becomes "_", so a real underscore has to be escaped, as do the comma
    // and the question mark.
    EXPECT_EQ(EncodedWords("Gr\xC3\xBC\xC3\x9F" "e, Anna_1?"),
              std::vector<std::string>{"=?utf-8?q?Gr=C3=BC=C3=9Fe=2C_Anna=5F1=3F?="});
    // One euro sign is three bytes and so nine characters once encoded; thirty of them cannot fit
    // into one word.
    std::string euros;
    for (int i = 0; i < 30; ++i) euros += "\xE2\x82\xAC";
    const std::vector<std::string> words = EncodedWords(euros);
    ASSERT_GT(words.size(), 1u);
    // The frame "=?utf-8?q?" and "?=" takes 12 characters. With at most 66 in all, 54 are left,
    // which is room for six euro signs. A remainder in the division by 9 would mean that a
    // character was cut between two words, which a reader decoding word by word could not put
    // together.
    for (const std::string &w : words) {
        EXPECT_LE(w.size(), 66u);
        // Only whole three-byte sequences: nine characters each.
        EXPECT_EQ((w.size() - 12) % 9, 0u) << w;
    }
    // Bytes that form no sequence are encoded one by one.
    EXPECT_EQ(EncodedWords("\xC3" "A\x80"), std::vector<std::string>{"=?utf-8?q?=C3A=80?="});
}

// Splitting has to respect quotes and angle brackets: a comma or semicolon inside them belongs to
// the entry. Empty entries vanish, and a list with nothing else gives an empty string, not a
// header without a value.
TEST(MimeCore, AddressListsAreWrittenEntryByEntry) {
    struct Row {
        const char *what;
        std::string list;
        bool encode;
        std::string header;
    };
    // In the folding row the first line is "To: " (4), two addresses of 32, the ", " between them
    // and a closing comma: 71. The third entry with its blank would bring it to 88, over 78, so it
    // starts a new line. An open quote runs to the end of the list, so the comma in it does not
    // separate and nothing is encoded.
    const std::vector<Row> rows = {
        {"semicolons and commas", "a@x; B <b@y>,c@z", false, "To: a@x, B <b@y>, c@z\r\n"},
        {"quoted commas and semicolons stay", "\"Doe, J\" <j@x>;\"R; R\" <r@y>", false,
         "To: \"Doe, J\" <j@x>, \"R; R\" <r@y>\r\n"},
        {"a comma inside angle brackets", "<a,b@x>;c@y", false, "To: <a,b@x>, c@y\r\n"},
        {"separators and blanks only", " ;, ; ", false, ""},
        {"a non-ASCII name encoded, quotes taken off", "\"M\xC3\xBCller, A\" <a@x>", true,
         "To: =?utf-8?q?M=C3=BCller=2C_A?= <a@x>\r\n"},
        {"not encoded without encode", "M\xC3\xBCller <a@x>", false, "To: M\xC3\xBCller <a@x>\r\n"},
        {"an open quote keeps the entry as written", "\"M\xC3\xBCller <a@x>, b@y", true,
         "To: \"M\xC3\xBCller <a@x>, b@y\r\n"},
        {"an entry of line ends only is empty", "a@x;\r\n;b@y", false, "To: a@x, b@y\r\n"},
        {"a bare non-ASCII address is never encoded", "j\xC3\xB6rg@x", true, "To: j\xC3\xB6rg@x\r\n"},
        {"folded between entries at 78",
         "aaaaaaaaaaaaaaaaaaaa@example.net; bbbbbbbbbbbbbbbbbbbb@example.net; cccc@example.net", false,
         "To: aaaaaaaaaaaaaaaaaaaa@example.net, bbbbbbbbbbbbbbbbbbbb@example.net,\r\n"
         " cccc@example.net\r\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(visible(AddressListHeader("To", row.list, row.encode)), visible(row.header));
    }
}

TEST(MimeCore, SubjectsOutsideAsciiFoldBetweenWords) {
    // CR and LF each become one blank. If they were kept, the rest of the subject would start a
    // new header line.
    EXPECT_EQ(TextHeader("Subject", "Plain\r\nsubject"), "Subject: Plain  subject\r\n");
    std::string long_subject;
    for (int i = 0; i < 12; ++i) long_subject += "Gr\xC3\xBC\xC3\x9F" "e ";
    const std::string h = TextHeader("Subject", long_subject);
    std::size_t lines = 0;
    // Walks over the header line by line. Each line ends in CR LF, and each line after the first
    // must start with a blank, or a reader would take it for a new header.
    for (std::size_t at = 0; at < h.size(); ++lines) {
        const std::size_t end = h.find("\r\n", at);
        EXPECT_LE(end - at, kFoldWidth) << visible(h);
        if (at > 0) {
            EXPECT_EQ(h[at], ' ');
        }
        at = end + 2;
    }
    EXPECT_GT(lines, 2u);
    EXPECT_EQ(h.rfind("Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe_", 0), 0u) << h;
}

TEST(MimeCore, PartHeadersNameTheFileForNewAndOldReaders) {
    // The last extension decides and its case does not matter: "a.tar.gz" is looked up as gz. A
    // name with no extension or an unknown one gets the general binary type.
    EXPECT_EQ(MediaTypeFor("Report.PDF"), "application/pdf");
    EXPECT_EQ(MediaTypeFor("a.tar.gz"), "application/gzip");
    EXPECT_EQ(MediaTypeFor("slides.pptx"),
              "application/vnd.openxmlformats-officedocument.presentationml.presentation");
    EXPECT_EQ(MediaTypeFor("photo.JPG"), "image/jpeg");
    EXPECT_EQ(MediaTypeFor("noextension"), "application/octet-stream");
    EXPECT_EQ(MediaTypeFor("odd.xyz"), "application/octet-stream");

    // An ASCII name stays a plain quoted string in both headers; quotes in it are escaped with a
    // backslash so that they do not end the value.
    EXPECT_EQ(visible(AttachmentPartHeaders("a \"b\".pdf")),
              visible("Content-Type: application/pdf;\r\n name=\"a \\\"b\\\".pdf\"\r\n"
                      "Content-Disposition: attachment; filename=\"a \\\"b\\\".pdf\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n"));
    // A non-ASCII name is written in two forms: as an encoded word in name, and percent-encoded
    // with its charset in the numbered filename parameter.
    EXPECT_EQ(visible(AttachmentPartHeaders("\xC3\xBC.txt")),
              visible("Content-Type: text/plain;\r\n name=\"=?utf-8?q?=C3=BC=2Etxt?=\"\r\n"
                      "Content-Disposition: attachment;\r\n filename*0*=utf-8''%C3%BC.txt\r\n"
                      "Content-Transfer-Encoding: base64\r\n"));
    // A long name: continuations, each line within 78, escapes never cut.
    std::string name;
    // Forty characters of two bytes make 240 characters when percent-encoded, too many for one
    // line.
    for (int i = 0; i < 40; ++i) name += "\xC3\xBC";
    const std::string p = FileNameParameter(name, 31);
    std::string values;
    int n = 0;
    // at stands on the CR LF before each continuation and n counts them. The last line has no CR
    // LF after it, so it is taken to the end of the string.
    for (std::size_t at = p.find("\r\n"); at != std::string::npos; at = p.find("\r\n", at + 2), ++n) {
        std::size_t end = p.find("\r\n", at + 2);
        const std::string line = p.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
        EXPECT_LE(line.size(), kFoldWidth) << line;
        // The numbers must run from 0 without a gap, and only the first piece names the charset.
        const std::string prefix = " filename*" + std::to_string(n) + "*=" + (n == 0 ? "utf-8''" : "");
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        std::string value = line.substr(prefix.size());
        if (!value.empty() && value.back() == ';') value.pop_back();
        // "%C3%BC" is six characters, so a remainder would show a character cut between two
        // pieces.
        EXPECT_EQ(value.size() % 6, 0u) << "whole two-byte sequences: " << value;
        values += value;
    }
    EXPECT_GT(n, 1);
    std::string want;
    // Joined again, the pieces must give the full name with nothing lost or repeated at the cuts.
    for (int i = 0; i < 40; ++i) want += "%C3%BC";
    EXPECT_EQ(values, want);
    // The bytes are written as upper-case hex with leading zeros: 0x01 and 0xAB give "01AB".
    EXPECT_EQ(Boundary(std::vector<std::uint8_t>{0x01, 0xAB}), "=_tsk01AB");
}

}  // namespace
}  // namespace tsk::mime
