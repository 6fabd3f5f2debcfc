// The MIME form of the Windows DLL under Wine: the main rows of the native
// table, each read again by Python's email package, with the file read
// through the Windows file calls and the parts streamed as there.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/mime_reader.h"
#include "support/script_server.h"
#include "wine/wine_support.h"

namespace tsk::test {
namespace {

// One table drives the whole test: a first loop turns each row into a script server, a settings
// section and a SendSMTPEx command, a single run executes them all, and a second loop reads each
// received message back and compares it with the row. Rows, servers and output lines are matched
// by index, so all three must keep the same order. The helpers supply the server's replies,
// repeatable file contents and the line ends that Python's reader yields.
constexpr std::uint16_t kPort = 2590;

// The count is To and Cc together, as each address gets its own RCPT. The EHLO reply is a single
// line and offers no extension.
Script relay(int rcpts) {
    Script s;
    s.send("220 relay.test ESMTP\r\n").line().send("250 relay.test\r\n").line().send("250 ok\r\n");
    for (int i = 0; i < rcpts; ++i) s.line().send("250 ok\r\n");
    s.line().send("354 go\r\n").data().send("250 queued\r\n").line();
    return s;
}

// A linear congruential generator: the same seed gives the same bytes on every run, and the
// unsigned arithmetic wraps by definition. Each byte comes from bits 16 to 23, because the lowest
// bits of such a generator repeat after a short cycle.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out += static_cast<char>(seed >> 16);
    }
    return out;
}

// Erasing the CR leaves the position on its LF, from where the search goes on. A CR without an LF
// behind it stays.
std::string lf_only(std::string s) {
    for (std::size_t at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", at)) s.erase(at, 1);
    return s;
}

TEST(WineMime, TheDllWritesPartsThatPythonReadsAsSent) {
    TempDir dir;
    struct Row {
        const char *what;
        std::string to;
        std::string cc;
        int rcpts;
        std::string file;  // name in dir, "" for none
        std::string bytes;
        int encoding;
        // Null only in rows without a file; the checks below leave the loop for those before they
        // build a string from it.
        const char *type;         // of the file's part
        const char *disposition;  // of the file's part
        std::vector<std::string> to_read, cc_read;
        // A non-empty value also switches the checks below to the form without MIME.
        std::string keys = "";  // more keys of the row's section
    };
    // The address rows hold two To and two Cc entries, hence 4 recipients; the comma inside the
    // quoted name must not split it. The empty file must still arrive as a part of its own, and
    // the row that asks for uuencode is still expected as an ordinary attachment.
    const std::vector<Row> rows = {
        {"no file", "bob@example.net", "", 1, "", "", 0, nullptr, nullptr, {"bob@example.net"}, {}},
        {"text file", "bob@example.net", "", 1, "notes.txt", "Line one\r\nFrom two\r\n", 0,
         "text/plain", "inline", {"bob@example.net"}, {}},
        {"binary of 0 bytes", "bob@example.net", "", 1, "empty.bin", "", 3,
         "application/octet-stream", "attachment", {"bob@example.net"}, {}},
        {"binary of 58 bytes, uuencode asked", "bob@example.net", "", 1, "b.zip",
         random_bytes(58, 2), 2, "application/zip", "attachment", {"bob@example.net"}, {}},
        {"1 MiB random", "bob@example.net", "", 1, "big.pdf", random_bytes(1 << 20, 3), 0,
         "application/pdf", "attachment", {"bob@example.net"}, {}},
        {"address lists with \";\" and quoted commas", "bob@x.example; Carol <carol@y.example>",
         "\"Doe, Jane\" <jane@x.example>;dave@z.example", 4, "", "", 0, nullptr, nullptr,
         {"bob@x.example", "carol@y.example"}, {"jane@x.example", "dave@z.example"}},
        {"address lists, format = classic", "bob@x.example; Carol <carol@y.example>",
         "\"Doe, Jane\" <jane@x.example>;dave@z.example", 4, "", "", 0, nullptr, nullptr,
         {"bob@x.example", "carol@y.example"}, {"jane@x.example", "dave@z.example"},
         "format = classic\r\n"},
    };
    std::vector<std::unique_ptr<ScriptServer>> servers;
    std::string conf;
    std::vector<std::vector<std::string>> commands;
    const std::string settings = dir.file("tessik32.ini");
    commands.push_back({"setenv", "TESSIK32_CONFIG", winrun_text(wine_path(settings))});
    // The second line starts with a dot, which SMTP doubles on the way; the comparison at the end
    // wants it back single.
    const std::string text = "Hello from Windows.\r\n.A dot line\r\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row &row = rows[i];
        servers.push_back(std::make_unique<ScriptServer>(kPort, relay(row.rcpts)));
        // Every row has its own host name, so one settings file with a section per row serves all
        // the calls.
        const std::string host = "row" + std::to_string(i) + ".example";
        conf += "[smtp " + host + "]\r\nserver = " + servers.back()->host() + ":" +
                std::to_string(kPort) + "\r\n" + row.keys;
        std::string file = "@null";
        if (!row.file.empty()) {
            write_file(dir.file(row.file), row.bytes);
            file = winrun_text(wine_path(dir.file(row.file)));
        }
        commands.push_back({"call", "SendSMTPEx", host, "Jane <jane@example.org>",
                            winrun_text(row.to), row.cc.empty() ? "@null" : winrun_text(row.cc),
                            "@null", "Wine row", "@null", "@null", winrun_text(text), file, "0",
                            std::to_string(row.encoding)});
    }
    // Written once all sections are collected, and before the run that reads it.
    write_file(settings, conf);
    const WineRun run = run_winrun(commands);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    // The extra line is that of the one setenv command, so the call of row i is at i + 1.
    ASSERT_EQ(run.lines.size(), rows.size() + 1) << run.stderr_text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.what);
        EXPECT_EQ(field(run.lines[i + 1], "result"), "0") << run.lines[i + 1];
        const std::string data = MessageData(servers[i]->received());
        const ReadMessage read = PythonRead(data);
        ASSERT_TRUE(read.ran) << read.error;
        EXPECT_TRUE(read.defects.empty()) << read.defects.front() << "\n" << visible(data.substr(0, 2000));
        EXPECT_EQ(Addresses(read, "to"), row.to_read);
        EXPECT_EQ(Addresses(read, "cc"), row.cc_read);
        // Fatal on a mismatch, since the checks below index into the parts.
        ASSERT_EQ(read.parts.size(), row.file.empty() ? 1u : 2u) << visible(data.substr(0, 2000));
        EXPECT_EQ(read.parts[0].type, "text/plain");
        if (!row.keys.empty()) {
            // The body-text form: the text, then the separator line.
            EXPECT_EQ(data.find("MIME-Version"), std::string::npos);
            EXPECT_EQ(read.parts[0].content.rfind(lf_only(text), 0), 0u);
            continue;
        }
        EXPECT_EQ(read.parts[0].content, lf_only(text));
        if (row.file.empty()) continue;
        EXPECT_EQ(read.parts[1].type, row.type);
        EXPECT_EQ(read.parts[1].disposition, row.disposition);
        EXPECT_EQ(read.parts[1].filename, row.file);
        // Text may change its line ends on the way through the reader; other types must match byte
        // for byte.
        const std::string want = std::string(row.type) == "text/plain" ? lf_only(row.bytes) : row.bytes;
        // Compared as a plain condition so that a failure prints two sizes and not a megabyte of
        // bytes.
        EXPECT_TRUE(read.parts[1].content == want)
            << read.parts[1].content.size() << " bytes read, " << want.size() << " sent";
    }
}

}  // namespace
}  // namespace tsk::test
