// Messages through a standard section as today's readers see them: Python's
// email package parses what a scripted relay received and must find the
// parts, types, names and bytes that were sent, with no defect. Also the
// address lists of the header block, the classic form kept where it is
// asked for, and the note after a relay refuses the classic envelope.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/result_codes.h"
#include "platform/platform.h"
#include "send_wire.h"
#include "smtp/deliver.h"
#include "support/harness.h"
#include "support/mime_reader.h"
#include "support/script_server.h"
#include "tessik32.h"

namespace tsk {
namespace {

using test::bounded;
using test::PythonRead;
using test::ReadMessage;
using test::read_file;
using test::Script;
using test::ScriptServer;
using test::TempDir;
using test::visible;

// section() writes this port into the settings, and the scripted servers for relay.example listen
// on it.
constexpr std::uint16_t kPort = 2589;

// Holds a settings file and keeps it in force through the environment. dir is declared first
// because path and log are made from it during initialisation.
struct SettingsFile {
    TempDir dir;
    std::string path = dir.file("tessik32.conf");
    std::string log = dir.file("transcript.log");
    std::unique_ptr<test::ScopedEnv> env;

    // Takes the complete text of the file, so a test can also give one without a section. The word
    // LOG in it stands for the path of the transcript, which is not known before the folder
    // exists. The search starts again from the beginning after each replacement, so the path put
    // in must not contain LOG itself.
    explicit SettingsFile(std::string text) {
        for (std::size_t at = text.find("LOG"); at != std::string::npos; at = text.find("LOG"))
            text.replace(at, 3, log);
        test::write_file(path, text);
        env = std::make_unique<test::ScopedEnv>("TESSIK32_CONFIG", path);
    }
};

// A relay of the standard dialogue that takes one message for rcpts
// recipients; without ehlo the classic dialogue (HELO) is answered alike.
Script relay(int rcpts) {
    // Answers EHLO with a single line, so no extension is on offer. rcpts must be the number of
    // addresses in To and Cc together; otherwise the answers slip against the commands, and "354
    // go" could meet something other than DATA.
    Script s;
    s.send("220 relay.test ESMTP\r\n").line().send("250 relay.test\r\n");
    s.line().send("250 ok\r\n");
    for (int i = 0; i < rcpts; ++i) s.line().send("250 ok\r\n");
    s.line().send("354 go\r\n").data().send("250 queued\r\n").line();
    return s;
}

std::string section(const ScriptServer &server, const std::string &keys = "") {
    // The keys follow the server line unchanged, so each must end in a line end. A later key such
    // as "format = classic\n" thus belongs to this section.
    return "[smtp relay.example]\nserver = " + server.host() + ":" + std::to_string(kPort) + "\n" +
           keys;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::string out;
    out.reserve(n);
    // A simple generator with fixed constants: the same seed gives the same bytes on every run, so
    // a failure can be repeated. The unsigned arithmetic wraps by definition. Each byte is taken
    // from bits 16 to 23 of the state.
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out += static_cast<char>(seed >> 16);
    }
    return out;
}

// The header block of the message data, up to its empty line.
std::string header_block(const std::string &data) { return data.substr(0, data.find("\r\n\r\n") + 2); }

// Every line of the header block is at most 78 characters long unless one
// unbreakable piece makes it longer, and every line of the data at most 998.
void expect_line_lengths(const std::string &data, std::size_t header_limit = 78) {
    // The header block ends with the line end of its last header, so the empty line after it
    // already falls under the limit of 998.
    const std::string head = header_block(data);
    // at is the start of a line and decides which limit applies. A last line without CR LF is
    // measured to the end of the data, and at then moves past the end and closes the loop.
    for (std::size_t at = 0; at < data.size();) {
        std::size_t end = data.find("\r\n", at);
        if (end == std::string::npos) end = data.size();
        EXPECT_LE(end - at, at < head.size() ? header_limit : 998u)
            << visible(data.substr(at, end - at));
        at = end + 2;
    }
}

// What one send gave: the result of the call, the data as received and Python's reading of it. A
// test should look at result first, then at read.ran, and only then at the parts.
struct Sent {
    Result result;
    std::string data;  // the message data as the relay stores it
    ReadMessage read;
};

// The arguments of SendSMTPEx with values that work, so a test sets only what it is about. The
// pointers are not owned: a string whose c_str() is put in here must outlive the send. A null
// pointer is passed on as null.
struct Request {
    const char *sender = "Jane <jane@example.org>";
    const char *to = "bob@example.net";
    const char *cc = nullptr;
    const char *subject = "Hello";
    const char *reply_to = nullptr;
    const char *message = "Body line\r\n";
    std::string file;  // path, empty for none
    std::int32_t short_name = 0;
    std::uint32_t encoding = ENCODE_AUTO;
};

// Runs one complete send. The server is built first because the section needs its host, the
// settings must be in force during the call, and the data is fetched from the server afterwards.
// rcpts has to count the Cc addresses too. The settings are withdrawn on return, so each call
// starts afresh.
Sent send_through(const Request &q, int rcpts = 1, const std::string &keys = "") {
    ScriptServer server(kPort, relay(rcpts));
    SettingsFile settings(section(server, keys));
    Sent s;
    // An empty path is passed as a null pointer, which means a message with no file.
    s.result = bounded([&] {
        return SendSMTPEx("relay.example", q.sender, q.to, q.cc, nullptr, q.subject, nullptr,
                          q.reply_to, q.message, q.file.empty() ? nullptr : q.file.c_str(),
                          q.short_name, q.encoding);
    });
    s.data = test::MessageData(server.received());
    s.read = PythonRead(s.data);
    return s;
}

TEST(MimeMessage, PythonReadsEveryPartAsSentWithoutDefects) {
    TempDir files;
    // Creates a file under exactly the given name, since the name is part of what the reader must
    // find.
    auto file = [&](const std::string &name, const std::string &bytes) {
        const std::string path = files.file(name);
        test::write_file(path, bytes);
        return path;
    };
    const std::string long_line(1200, 'x');
    // Brings together what a transfer can damage: lines starting with a dot, a line that is only a
    // dot, a line starting with "From ", a line over 998 octets, a blank before a line end, the
    // boundary mark and bytes from 0x80. The result is only right if it all comes back unchanged.
    const std::string awkward = "First\r\n.A dot line\r\n.\r\nFrom the start\r\n" + long_line +
                                "\r\ntrailing blank \r\n=_ and = signs\r\nGr\xC3\xBC\xC3\x9F" "e\r\n";
    const std::string text_file = "Notes, line one\r\nFrom here\r\n.dot\r\n";
    // 196 letters and ".pdf" make the 200 characters of the row that uses it.
    const std::string long_name = std::string(196, 'n') + ".pdf";
    const std::string umlaut_name = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC 2024.pdf";
    // Sixty characters of two bytes and ".txt" are 124 bytes, and far more once they are encoded.
    const std::string many_umlauts = [] {
        std::string s;
        for (int i = 0; i < 60; ++i) s += "\xC3\xBC";
        return s + ".txt";
    }();

    // type, disposition and file_encoding are null where there is no file, and text_encoding is
    // null where there is no message text. They may only be read after checking name or message,
    // since making a std::string from null is undefined.
    struct Row {
        const char *what;
        std::string message;  // "" for none
        std::string name;     // file name, "" for no file
        std::string bytes;    // the file's content
        std::uint32_t encoding;
        // What the reader must find: the message text as a part, and the
        // file's part with this type and disposition.
        const char *type;
        const char *disposition;
        const char *text_encoding;  // of the message text's part
        const char *file_encoding;  // of the file's part
    };
    // The encoding asked for chooses between text and binary, and the content then chooses the
    // transfer encoding. "notes.txt" needs quoted-printable because one line starts with "From ",
    // while "plain\r\n" goes as 7bit. Asking for uuencode still gives base64 in this format.
    // ENCODE_AUTO takes the one byte 0x80 for binary.
    const std::vector<Row> rows = {
        {"no file", "Plain text\r\nsecond line\r\n", "", "", ENCODE_AUTO, nullptr, nullptr, "7bit", nullptr},
        {"no file, dots, From, a 1200-octet line, UTF-8", awkward, "", "", ENCODE_AUTO, nullptr,
         nullptr, "quoted-printable", nullptr},
        {"text file", "See the notes.", "notes.txt", text_file, ENCODE_AUTO, "text/plain", "inline",
         "7bit", "quoted-printable"},
        {"text file that needs quoted-printable", "Text", "odd.txt", awkward, ENCODE_TEXT,
         "text/plain", "inline", "7bit", "quoted-printable"},
        {"binary of 0 bytes", "Empty", "empty.bin", "", ENCODE_BASE64, "application/octet-stream",
         "attachment", "7bit", "base64"},
        {"binary of 1 byte", "One", "one.bin", "\x80", ENCODE_AUTO, "application/octet-stream",
         "attachment", "7bit", "base64"},
        {"binary of 57 bytes", "57", "a.png", random_bytes(57, 1), ENCODE_BASE64, "image/png",
         "attachment", "7bit", "base64"},
        {"binary of 58 bytes, uuencode asked", "58", "b.zip", random_bytes(58, 2) + '\0',
         ENCODE_UU, "application/zip", "attachment", "7bit", "base64"},
        {"1 MiB random, no message text", "", "big.PDF", random_bytes(1 << 20, 3), ENCODE_AUTO,
         "application/pdf", "attachment", nullptr, "base64"},
        {"non-ASCII file name", "Umlauts", umlaut_name, random_bytes(300, 4), ENCODE_BASE64,
         "application/pdf", "attachment", "7bit", "base64"},
        {"200-character file name", "Long", long_name, random_bytes(100, 5), ENCODE_BASE64,
         "application/pdf", "attachment", "7bit", "base64"},
        {"long non-ASCII name of a text file", "Long", many_umlauts, "plain\r\n", ENCODE_TEXT,
         "text/plain", "inline", "7bit", "7bit"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Request q;
        // An empty message is passed as null, so the row without text is expected to have the file
        // as its only part.
        q.message = row.message.empty() ? nullptr : row.message.c_str();
        if (!row.name.empty()) q.file = file(row.name, row.bytes);
        q.encoding = row.encoding;
        const Sent s = send_through(q);
        ASSERT_EQ(s.result, kOk);
        ASSERT_TRUE(s.read.ran) << s.read.error;
        // The operands after << are evaluated only when the check fails, so front() is not called
        // on an empty list. Without the defects check a tolerant parser could hide a malformed
        // message.
        EXPECT_TRUE(s.read.defects.empty()) << s.read.defects.front() << "\n" << visible(s.data.substr(0, 3000));
        expect_line_lengths(s.data);
        EXPECT_NE(s.data.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos);
        // Nothing of the body-text form.
        EXPECT_EQ(s.data.find("Attached file"), std::string::npos);
        // Base64 has no hyphen in its alphabet, so random file content cannot set this off.
        EXPECT_EQ(s.data.find("-----"), std::string::npos);
        EXPECT_EQ(s.data.find("Encoder"), std::string::npos);

        // Builds the expected parts in the order in which they must appear: message text first,
        // then the file.
        std::vector<test::ReadPart> want;
        if (!row.message.empty()) {
            std::string text = row.message;
            // Python returns text with LF alone, so the CR of each pair is taken out of the
            // expected text. After the erase, at stands on the LF and the search goes on from
            // there.
            for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
                text.erase(at, 1);
            // The single part of a message without a file; the first of two.
            want.push_back({"text/plain", "", "", row.text_encoding, text});
        }
        if (!row.name.empty()) {
            std::string content = row.bytes;
            // Only a text part has its line ends changed by the reader. Binary content is compared
            // as it is, including any CR LF that the random bytes happen to contain.
            if (std::string(row.type) == "text/plain")
                for (std::size_t at = content.find("\r\n"); at != std::string::npos;
                     at = content.find("\r\n", at))
                    content.erase(at, 1);
            want.push_back({row.type, row.disposition, row.name, row.file_encoding, content});
        }
        // A message with a file is multipart even when there is no message text and the file is
        // its only part.
        EXPECT_EQ(s.read.content_type, row.name.empty() ? "text/plain" : "multipart/mixed");
        // Has to stop the test on a mismatch, since the loop uses the same index for both lists.
        ASSERT_EQ(s.read.parts.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE("part " + std::to_string(i));
            const test::ReadPart &got = s.read.parts[i];
            EXPECT_EQ(got.type, want[i].type);
            EXPECT_EQ(got.disposition, want[i].disposition);
            EXPECT_EQ(got.filename, want[i].filename);
            EXPECT_EQ(got.encoding, want[i].encoding);
            // Compares inside EXPECT_TRUE so that a failure prints two sizes; EXPECT_EQ would
            // print the content itself, up to a megabyte.
            EXPECT_TRUE(got.content == want[i].content)
                << got.content.size() << " bytes read, " << want[i].content.size() << " sent";
        }
    }
}

TEST(MimeMessage, SubjectAndDisplayNamesOutsideAsciiAreEncodedWordsAndAddressesStayAsTheyAre) {
    // Mixes plain words with characters that have a meaning in encoded words ("=", "?" and "_"),
    // and is long enough to fold. Python must join the pieces into the same text, with no blank
    // lost or added at a fold.
    const std::string subject =
        "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xE2\x80\x94 a subject long enough to need a "
        "fold or two, with \xC3\xA9t\xC3\xA9 and = signs ? and _ too";
    Request q;
    q.sender = "J\xC3\xB6rg M\xC3\xBCller <joerg@example.org>";
    // The comma in the quoted name must not split the entry, while the semicolon and the comma
    // between entries both do. That makes three recipients here.
    q.to = "\"M\xC3\xBCller, Anna\" <anna@example.net>; Zo\xC3\xAB <zoe@example.net>, plain@example.net";
    q.cc = "\xC3\x85nne <anne@example.com>";
    q.reply_to = "R\xC3\xBC" "diger <ruediger@example.org>";
    q.subject = subject.c_str();
    // Four answers for RCPT: three addresses in To and one in Cc.
    const Sent s = send_through(q, 4);
    ASSERT_EQ(s.result, kOk);
    ASSERT_TRUE(s.read.ran) << s.read.error;
    EXPECT_TRUE(s.read.defects.empty()) << s.read.defects.front() << "\n" << visible(header_block(s.data));
    expect_line_lengths(s.data);
    EXPECT_EQ(s.read.subject, subject);
    EXPECT_EQ(test::Names(s.read, "from"), std::vector<std::string>{"J\xC3\xB6rg M\xC3\xBCller"});
    // An address without a display name is read back with an empty name and keeps its place in the
    // list.
    EXPECT_EQ(test::Names(s.read, "to"),
              (std::vector<std::string>{"M\xC3\xBCller, Anna", "Zo\xC3\xAB", ""}));
    EXPECT_EQ(test::Addresses(s.read, "to"),
              (std::vector<std::string>{"anna@example.net", "zoe@example.net", "plain@example.net"}));
    EXPECT_EQ(test::Names(s.read, "cc"), std::vector<std::string>{"\xC3\x85nne"});
    EXPECT_EQ(test::Names(s.read, "reply-to"), std::vector<std::string>{"R\xC3\xBC" "diger"});
    // No byte from 0x80 anywhere in the header block; the addresses as written.
    const std::string head = header_block(s.data);
    // The cast is needed because char may be signed: a byte from 0x80 would then be negative and
    // pass the comparison.
    for (char c : head) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << visible(head);
    EXPECT_NE(head.find(" <joerg@example.org>"), std::string::npos) << visible(head);
    EXPECT_NE(head.find("=?utf-8?q?"), std::string::npos);
}

TEST(MimeMessage, AnEmptySubjectWithAFileNamesTheFile) {
    TempDir files;
    const std::string path = files.file("Gr\xC3\xBC\xC3\x9F" "e.pdf");
    test::write_file(path, random_bytes(10, 9));
    Request q;
    // With no subject given, the message gets "FILE: " and the file's name, encoded like any other
    // subject.
    q.subject = nullptr;
    q.file = path;
    const Sent s = send_through(q);
    ASSERT_EQ(s.result, kOk);
    ASSERT_TRUE(s.read.ran) << s.read.error;
    EXPECT_EQ(s.read.subject, "FILE: Gr\xC3\xBC\xC3\x9F" "e.pdf");
    // The short-name flag applies as in the body-text form.
    q.short_name = 1;
    // The request is sent again with only the short-name flag changed, by a new server and new
    // settings.
    const Sent short_form = send_through(q);
    ASSERT_TRUE(short_form.read.ran) << short_form.read.error;
    ASSERT_EQ(short_form.read.parts.size(), 2u);
    EXPECT_EQ(short_form.read.parts[1].filename, "GRE.PDF");
}

TEST(MimeMessage, TheAttachmentIsEncodedAsItIsReadWithNoTemporaryCopy) {
    TempDir files;
    const std::string path = files.file("data.bin");
    // Long enough that the content runs over thousands of base64 lines, so the joins between them
    // are tested too.
    const std::string bytes = random_bytes(300000, 11);
    test::write_file(path, bytes);
    // A temporary folder that does not exist: any copy would fail the send.
    test::ScopedEnv tmp("TMPDIR", files.file("missing"));
    Request q;
    q.file = path;
    const Sent mime = send_through(q);
    ASSERT_EQ(mime.result, kOk);
    ASSERT_TRUE(mime.read.ran) << mime.read.error;
    ASSERT_EQ(mime.read.parts.size(), 2u);
    EXPECT_TRUE(mime.read.parts[1].content == bytes);
    // The body-text form still makes its encoded copy there, and fails.
    ScriptServer server(kPort, relay(1));
    // The counter-check: with the same missing folder the body-text form must fail. If it
    // succeeded, the folder would not have been in use and the first half would prove nothing.
    SettingsFile settings(section(server, "format = classic\n"));
    const Result classic = bounded([&] {
        return SendSMTPEx("relay.example", q.sender, q.to, nullptr, nullptr, "s", nullptr, nullptr,
                          "m", path.c_str(), 0, ENCODE_AUTO);
    });
    server.received();
    EXPECT_NE(classic, kOk);
}

// Calls SMTPDeliver directly with a route filled in by hand, with no settings file and no path
// lookup in between.
TEST(MimeMessage, TheDialogueTakesAnOpenFileAsThePart) {
    TempDir files;
    const std::string path = files.file("open.bin");
    const std::string bytes = random_bytes(1000, 13);
    test::write_file(path, bytes);
    ScriptServer server(kPort, relay(1));
    // These fields take the place of what a section would supply. The dialogue gets an open file
    // and not its path, so the name the reader sees can only come from file_name.
    SmtpRoute route;
    route.standard = true;
    route.mime = true;
    route.server = server.host();
    route.port = kPort;
    route.file_name = "open.bin";
    route.file_binary = true;
    plat::File file;
    // A failed open must stop the test, since the dialogue reads from this handle.
    ASSERT_EQ(plat::open_read(path.c_str(), file), kOk);
    const Result r = bounded([&] {
        return SMTPDeliver(route, "relay.example", "a@b.example", "c@d.example", nullptr, nullptr,
                           "s", "text", "a@b.example", "a@b.example", nullptr, file, 30);
    });
    // The server's data is fetched before the result is checked, so the server is finished with
    // whichever way the call ended.
    const ReadMessage read = PythonRead(test::MessageData(server.received()));
    ASSERT_EQ(r, kOk);
    ASSERT_TRUE(read.ran) << read.error;
    ASSERT_EQ(read.parts.size(), 2u);
    EXPECT_EQ(read.parts[1].filename, "open.bin");
    EXPECT_TRUE(read.parts[1].content == bytes);
}

TEST(MimeMessage, ClassicFormatAndIdentityHeadersKeys) {
    TempDir files;
    const std::string path = files.file("data.bin");
    test::write_file(path, random_bytes(100, 12));
    Request q;
    // A non-ASCII subject tells the formats apart: the body-text form sends it as passed and does
    // not make an encoded word of it.
    q.subject = "Gr\xC3\xBC\xC3\x9F" "e";
    q.file = path;
    {
        SCOPED_TRACE("format = classic: the body-text form and the subject as passed");
        const Sent s = send_through(q, 1, "format = classic\n");
        ASSERT_EQ(s.result, kOk);
        EXPECT_EQ(s.data.find("MIME-Version"), std::string::npos);
        EXPECT_NE(s.data.find("\r\nSubject: Gr\xC3\xBC\xC3\x9F" "e\r\n"), std::string::npos);
        EXPECT_NE(s.data.find(test::kSeparator + "Attached file: data.bin\r\n\r\n"),
                  std::string::npos)
            << visible(s.data.substr(0, 2000));
        // With ENCODE_AUTO the binary file goes as uuencoded text in the body of this form, and as
        // a base64 part in the MIME form.
        EXPECT_NE(s.data.find("begin 644 data.bin\r\n"), std::string::npos);
        EXPECT_NE(s.data.find("X-Original-Sender: "), std::string::npos);
    }
    // The lines depend on the machine and the user that run the test, so they are computed and not
    // written out here.
    const std::string identity = test::machine_header_lines();
    {
        SCOPED_TRACE("identity_headers = no drops the machine and logon lines");
        const Sent s = send_through(q, 1, "identity_headers = no\n");
        ASSERT_EQ(s.result, kOk);
        EXPECT_EQ(s.data.find("X-Sender-Host:"), std::string::npos);
        EXPECT_EQ(s.data.find("X-Sender-Logon:"), std::string::npos);
        // The key removes only the machine and logon lines; the line with the original sender has
        // to stay.
        EXPECT_NE(s.data.find("\r\nX-Original-Sender: "), std::string::npos);
    }
    {
        SCOPED_TRACE("by default both stay");
        const Sent s = send_through(q, 1);
        ASSERT_EQ(s.result, kOk);
        // Searched for as one string, so the identity lines must stand together, at the start of a
        // line and directly before X-Original-Sender.
        EXPECT_NE(s.data.find("\r\n" + identity + "X-Original-Sender: "), std::string::npos)
            << visible(identity);
    }
}

TEST(MimeMessage, AClassicSectionAskingForMimeIsASettingsError) {
    ScriptServer server(kPort, relay(1));
    // The two keys contradict each other, and the call must refuse them before it connects, not
    // prefer one of them silently.
    SettingsFile settings(section(server, "classic = yes\nformat = mime\n"));
    const Result r = bounded([] {
        return SendSMTPMessage("relay.example", "a@b.example", "c@d.example", "s", "text");
    });
    server.received();
    EXPECT_EQ(r, TSKERR_CONFIG);
    EXPECT_FALSE(server.connected());
}

// Address lists of the header block: entries separated by ", " for a
// standard section whatever the caller used, the caller's text kept for a
// classic section and for hosts without one.
TEST(HeaderLists, StandardSectionsListEntriesWithCommasAndReadersSeeEveryAddress) {
    // Every entry is added with a separator in front, "," for even and ";" for odd numbers. The
    // one before the first entry is cut off by substr(1) where the list is used.
    std::string many;
    std::vector<std::string> many_addresses;
    for (int i = 0; i < 9; ++i) {
        const std::string a = "recipient" + std::to_string(i) + "@example.net";
        many += (i % 2 ? ";" : ",") + a;
        many_addresses.push_back(a);
    }
    // to_line is compared as text, while to_read, cc_read and cc_names are what Python makes of
    // the same header. Both are needed: a line can look right and still be read wrongly.
    struct Row {
        const char *what;
        std::string to;
        std::string cc;  // "" for none
        int rcpts;
        std::string to_line;  // the To line as written, folds included
        std::vector<std::string> to_read;
        std::vector<std::string> cc_read;
        std::vector<std::string> cc_names;
    };
    // In the long list "To: " and three addresses of 22 characters with their separators make 4 +
    // 66 + 4 + 1 = 75, and a fourth would pass 78. A Cc with no entry is left out, but To is kept
    // and holds the empty group. That row has no recipients, so its script goes from MAIL straight
    // to DATA.
    const std::vector<Row> rows = {
        {"To with \";\" and \",\"", "bob@x.example; Carol <carol@y.example>,dave@z.example", "", 3,
         "To: bob@x.example, Carol <carol@y.example>, dave@z.example\r\n",
         {"bob@x.example", "carol@y.example", "dave@z.example"}, {}, {}},
        {"display names with commas and semicolons in quotes", "bob@x.example",
         "\"Doe, Jane\" <jane@x.example>; \"Roe; Rick\" <rick@y.example>", 3,
         "To: bob@x.example\r\n", {"bob@x.example"}, {"jane@x.example", "rick@y.example"},
         {"Doe, Jane", "Roe; Rick"}},
        {"Cc of separators only: no Cc line", "bob@x.example", ";,;", 1, "To: bob@x.example\r\n",
         {"bob@x.example"}, {}, {}},
        {"To of separators only: the empty group", ";,", "", 0,
         "To: undisclosed-recipients:;\r\n", {}, {}, {}},
        {"a long list folded between entries", many.substr(1), "", 9,
         "To: recipient0@example.net, recipient1@example.net, recipient2@example.net,\r\n"
         " recipient3@example.net, recipient4@example.net, recipient5@example.net,\r\n"
         " recipient6@example.net, recipient7@example.net, recipient8@example.net\r\n",
         many_addresses, {}, {}},
    };
    // The header lists do not depend on the body format, so each row must give the same lines in
    // both.
    for (const char *format : {"mime", "classic"}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(format) + ": " + row.what);
            Request q;
            q.to = row.to.c_str();
            q.cc = row.cc.empty() ? nullptr : row.cc.c_str();
            q.reply_to = "r1@x.example;r2@y.example";
            const Sent s = send_through(q, row.rcpts, std::string("format = ") + format + "\n");
            ASSERT_EQ(s.result, kOk);
            ASSERT_TRUE(s.read.ran) << s.read.error;
            EXPECT_TRUE(s.read.defects.empty()) << s.read.defects.front() << visible(header_block(s.data));
            const std::string head = header_block(s.data);
            EXPECT_NE(head.find("\r\n" + row.to_line), std::string::npos) << visible(head);
            EXPECT_NE(head.find("\r\nReply-to: r1@x.example, r2@y.example\r\n"), std::string::npos);
            // One comparison covers both directions: a Cc line must be there when addresses are
            // expected and must be missing when none are, even though a text of separators was
            // passed.
            EXPECT_EQ(head.find("\r\nCc:") != std::string::npos, !row.cc_read.empty());
            EXPECT_EQ(test::Addresses(s.read, "to"), row.to_read);
            EXPECT_EQ(test::Addresses(s.read, "cc"), row.cc_read);
            // Only one row sets names for Cc; for the others an empty list means that names are
            // not checked.
            if (!row.cc_names.empty()) {
                EXPECT_EQ(test::Names(s.read, "cc"), row.cc_names);
            }
            EXPECT_EQ(test::Addresses(s.read, "reply-to"),
                      (std::vector<std::string>{"r1@x.example", "r2@y.example"}));
            expect_line_lengths(s.data);
        }
    }
}

TEST(HeaderLists, HostsWithoutASectionAndClassicSectionsKeepTheCallersText) {
    const char *to = "bob@x.example; Carol <carol@y.example>";
    // The semicolon at the end adds no recipient, so the script's three answers are for two To
    // addresses and one in Cc. The header must still show it, since the text is kept as passed.
    const char *cc = "dave@z.example;";
    for (bool classic_section : {false, true}) {
        SCOPED_TRACE(classic_section ? "classic = yes" : "no section");
        // Hosts without a section go to port 25.
        ScriptServer server(classic_section ? kPort : 25, relay(3));
        // Declared before the branches so that the settings stay in force during the send.
        std::unique_ptr<SettingsFile> settings;
        std::string host = server.host();
        if (classic_section) {
            settings = std::make_unique<SettingsFile>(section(server, "classic = yes\n"));
            host = "relay.example";
        } else {
            // A settings file with nothing in it, so the server's own host name finds no section.
            settings = std::make_unique<SettingsFile>("");
        }
        const Result r = bounded([&] {
            return SendSMTPEx(host.c_str(), "a@b.example", to, cc, nullptr, "s", nullptr, nullptr,
                              "text", nullptr, 0, ENCODE_AUTO);
        });
        const std::string data = test::MessageData(server.received());
        ASSERT_EQ(r, kOk);
        EXPECT_NE(data.find(std::string("\r\nTo: ") + to + "\r\n"), std::string::npos) << visible(data);
        EXPECT_NE(data.find(std::string("\r\nCc: ") + cc + "\r\n"), std::string::npos) << visible(data);
        // MIME is the default for standard sections only; neither of these two cases may switch to
        // it.
        EXPECT_EQ(data.find("MIME-Version"), std::string::npos);
    }
}

// Many relays want the address in angle brackets, which the classic envelope does not write. The
// note belongs in the log only where that form may be the reason for the refusal.
TEST(HeaderLists, ARefusedClassicEnvelopeLeavesANoteSuggestingASection) {
    struct Row {
        const char *what;
        const char *keys;
        const char *refusal;
        bool note;
    };
    // Each of the last two rows changes one thing against the first, the reply code or the kind of
    // section, and either change must be enough to drop the note.
    const Row rows[] = {
        {"553 to the classic MAIL FROM", "classic = yes\n", "553 5.1.0 Sender address syntax error\r\n",
         true},
        {"a 451 is no syntax matter", "classic = yes\n", "451 4.3.0 try later\r\n", false},
        {"553 to the standard MAIL FROM:<...>", "", "553 5.1.0 Sender address syntax error\r\n",
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Script s;
        // The refusal answers MAIL FROM, and the last line() takes the command that closes the
        // session.
        s.send("220 relay.test\r\n").line().send("250 relay.test\r\n").line().send(row.refusal).line();
        ScriptServer server(kPort, s);
        SettingsFile settings(section(server, std::string(row.keys) + "log = LOG\n"));
        const Result r = bounded([] {
            return SendSMTPMessage("relay.example", "a@b.example", "c@d.example", "s", "text");
        });
        server.received();
        // The caller gets the same result in all three cases; the hint appears in the transcript
        // alone.
        EXPECT_EQ(r, SMTPERR_SENDER);
        const std::string log = read_file(settings.log);
        // Comparing the outcome of the search with row.note checks that the note is present where
        // it is due and absent where it is not.
        EXPECT_EQ(log.find("[smtp relay.example] (or [smtp *] for every host)") != std::string::npos,
                  row.note)
            << log;
    }
}

}  // namespace
}  // namespace tsk
