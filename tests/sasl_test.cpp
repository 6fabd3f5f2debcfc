// Login mechanism texts, base64 both ways and the mechanism names that
// servers offer in EHLO and CAPA.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "pop3/capa.h"
#include "sasl/sasl.h"
#include "smtp/ehlo.h"

namespace tsk {
namespace {

using namespace std::string_literals;

TEST(SaslBase64, EncodesAndDecodesStandardVectors) {
    // The lengths 0 to 6 cover all three remainders of a division by 3, so no padding, one "=" and
    // two "=" each occur. The last row needs the s suffix: without it the string would end at its
    // zero byte. Its four bytes give "//4A" for the first three and "gA==" for the fourth.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\x00\x80"s, "//4AgA=="},
    };
    for (const auto &[raw, text] : cases) {
        EXPECT_EQ(sasl::base64(raw), text) << text;
        std::string back;
        EXPECT_TRUE(sasl::base64_decode(text, back)) << text;
        EXPECT_EQ(back, raw) << text;
    }
    // All 256 byte values catch sign or table errors that ASCII rows miss. 256 is 85 * 3 + 1, so
    // the text also ends in a padded group.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    std::string back;
    ASSERT_TRUE(sasl::base64_decode(sasl::base64(all), back));
    EXPECT_EQ(back, all);
}

TEST(SaslBase64, DecodeSkipsBlanksAndRejectsMalformedText) {
    std::string out;
    // "VXNl" is "Use" and "cm5hbWU6" is "rname:"; the line break falls between the two groups and
    // must not end the decoding.
    EXPECT_TRUE(sasl::base64_decode(" VXNl\r\ncm5hbWU6 ", out));
    EXPECT_EQ(out, "Username:");
    // The rows are incomplete groups, a group with a single data character (6 bits, less than a
    // byte), padding in front, data after padding, a character outside the alphabet, padding after
    // a full group, and "-" from the URL-safe alphabet.
    for (std::string_view bad : {"Zm9", "Zg", "Z===", "=Zm9", "Zg==Zg==", "Zm9v!", "Zg=a",
                                 "Zm9vYmFy=", "Zm-v"}) {
        EXPECT_FALSE(sasl::base64_decode(bad, out)) << bad;
    }
}

TEST(SaslResponses, MatchTheMechanismsWireForms) {
    // Decodes to a zero byte, "test", a zero byte, "test": the authorization identity before the
    // first zero byte stays empty.
    EXPECT_EQ(sasl::plain_response("test", "test"), "AHRlc3QAdGVzdA==");
    // Bytes from 0x80 up (a non-ASCII user and password) pass unchanged.
    EXPECT_EQ(sasl::plain_response("j\xc3\xa9r\xc3\xb4me@example.org", "p\xe4ss:w0rd"),
              "AGrDqXLDtG1lQGV4YW1wbGUub3JnAHDkc3M6dzByZA==");
    EXPECT_EQ(sasl::login_response("username"), "dXNlcm5hbWU=");
    EXPECT_EQ(sasl::xoauth2_response("someuser@example.com",
                                     "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"),
              "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNS"
              "bGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
    // The example exchange of RFC 7628.
    EXPECT_EQ(sasl::oauthbearer_response("user@example.com", "server.example.com", 143,
                                         "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg=="),
              "bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9MTQzAWF1dGg9"
              "QmVhcmVyIHZGOWRmdDRxbVRjMk52YjNSbGNrQmhiSFJoZG1semRHRXVZMjl0Q2c9PQEB");
    std::string raw;
    // Decoded first, so that the escaping of the user name can be compared in plain form.
    ASSERT_TRUE(sasl::base64_decode(sasl::oauthbearer_response("a=b,c", "h", 587, "t"), raw));
    // The comma separates fields in this header and "=" starts an escape, so "a=b,c" must become
    // "a=3Db=2Cc". The literal is split before "auth" because the compiler would otherwise read
    // its "a" as a further hex digit of \x01.
    EXPECT_EQ(raw, "n,a=a=3Db=2Cc,\x01host=h\x01port=587\x01" "auth=Bearer t\x01\x01");
}

TEST(SaslWipe, ClearsTheText) {
    std::string secret = "a password longer than the small-string area";
    // Pointer and length are taken before the wipe, since the emptied string no longer tells how
    // many bytes to look at.
    const char *bytes = secret.data();
    const std::size_t n = secret.size();
    sasl::wipe(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(std::string(bytes, n), std::string(n, '\0'));  // same storage, still owned
}

TEST(SaslMechanisms, NamesAndListsIgnoreCaseAndUnknownNames) {
    EXPECT_EQ(sasl::mechanism_of("plain"), sasl::kPlain);
    EXPECT_EQ(sasl::mechanism_of("Login"), sasl::kLogin);
    EXPECT_EQ(sasl::mechanism_of("XOAUTH2"), sasl::kXOAuth2);
    EXPECT_EQ(sasl::mechanism_of("oauthbearer"), sasl::kOAuthBearer);
    // A known name with extra letters is unknown: the whole word has to match, not its beginning.
    EXPECT_EQ(sasl::mechanism_of("PLAINX"), sasl::kNone);
    EXPECT_EQ(sasl::mechanism_of(""), sasl::kNone);
    // Tabs and repeated blanks separate names, and the unknown CRAM-MD5 and GSSAPI are passed over
    // without ending the list.
    EXPECT_EQ(sasl::mechanisms_in("  CRAM-MD5\tLOGIN  plain GSSAPI"), sasl::kPlain | sasl::kLogin);
    EXPECT_EQ(sasl::mechanisms_in(""), sasl::kNone);
    EXPECT_STREQ(sasl::mechanism_name(sasl::kOAuthBearer), "OAUTHBEARER");
    // Only a single flag has a name; a combination gives an empty string, not a null pointer,
    // which EXPECT_STREQ would tell apart.
    EXPECT_STREQ(sasl::mechanism_name(sasl::kPlain | sasl::kLogin), "");
}

TEST(EhloCapabilities, ReadsStartTlsAndAuthInEveryForm) {
    struct Case {
        const char *reply;
        bool starttls;
        // Mechanism flags joined with |; 0 means that none was offered. Two AUTH lines in one
        // reply add up, as the fourth row shows.
        unsigned mechanisms;
    };
    const Case cases[] = {
        {"250-mx.example.org Hello\r\n250-PIPELINING\r\n250-STARTTLS\r\n250 8BITMIME\r\n", true, 0},
        {"250-mx.example.org\r\n250-AUTH PLAIN LOGIN CRAM-MD5\r\n250 HELP\r\n", false,
         sasl::kPlain | sasl::kLogin},
        // The old form, lower case, a trailing blank and bare LF line ends.
        {"250-mx\n250-auth=login \n250-starttls\n250 SIZE 1000\n", true, sasl::kLogin},
        {"250-mx\r\n250-AUTH=LOGIN\r\n250 AUTH PLAIN XOAUTH2 OAUTHBEARER\r\n", false,
         sasl::kPlain | sasl::kLogin | sasl::kXOAuth2 | sasl::kOAuthBearer},
        // The greeting line names the server only; words that merely begin
        // with a keyword offer nothing.
        {"250-STARTTLS AUTH PLAIN\r\n250-STARTTLSX\r\n250-AUTHENTICATE PLAIN\r\n250 AUTHX LOGIN\r\n",
         false, 0},
        {"250 mx.example.org\r\n", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        SmtpCapabilities caps = EHLOCapabilities(c.reply);
        EXPECT_EQ(caps.starttls, c.starttls) << c.reply;
        EXPECT_EQ(caps.mechanisms, c.mechanisms) << c.reply;
    }
    // The line form takes text without the reply code and adds to the caller's struct: the
    // STARTTLS line must leave the LOGIN flag from the line before it in place.
    SmtpCapabilities one;
    EHLOCapabilityLine("AUTH LOGIN", one);
    EHLOCapabilityLine("STARTTLS", one);
    EXPECT_TRUE(one.starttls);
    EXPECT_EQ(one.mechanisms, sasl::kLogin);
}

TEST(Pop3Capabilities, ReadsStlsUserAndSasl) {
    struct Case {
        const char *response;
        bool stls, user;
        unsigned mechanisms;
    };
    // Only the first word of a line counts as the keyword, so "IMPLEMENTATION STLS" offers
    // nothing, and a bare SASL line gives no mechanism. The last row has neither a +OK line nor an
    // end line, and its STLS still counts.
    const Case cases[] = {
        {"+OK Capability list follows\r\nTOP\r\nUSER\r\nSTLS\r\nSASL PLAIN XOAUTH2\r\n.\r\n", true,
         true, sasl::kPlain | sasl::kXOAuth2},
        {"+OK\r\nstls\r\nsasl login oauthbearer\r\n.\r\n", true, false,
         sasl::kLogin | sasl::kOAuthBearer},
        // Lines after the end line belong to the next response.
        {"+OK\r\nUSER\r\n.\r\nSTLS\r\n", false, true, 0},
        {"+OK\r\nSTLSX\r\nSASL\r\nUSERS\r\nIMPLEMENTATION STLS\r\n.\r\n", false, false, 0},
        {"TOP\nSTLS\n", true, false, 0},
    };
    for (const Case &c : cases) {
        Pop3Capabilities caps = POP3Capabilities(c.response);
        EXPECT_EQ(caps.stls, c.stls) << c.response;
        EXPECT_EQ(caps.user, c.user) << c.response;
        EXPECT_EQ(caps.mechanisms, c.mechanisms) << c.response;
    }
}

}  // namespace
}  // namespace tsk
