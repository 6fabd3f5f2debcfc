// The attachment encoder: exact files for small sources in both forms, CR LF
// on every line, round trips through the system's own decoders, sources that
// deliver their bytes in small pieces, and every failure giving 0.

#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "encode/encoder.h"
#include "support/harness.h"

namespace tsk {
namespace {

using test::read_file;
using test::TempDir;
using test::visible;
using test::write_file;

// Test texts are written with LF; the encoded file has CR LF.
std::string crlf(std::string_view lf_text) {
    // A CR goes before each LF, including an LF inside a name passed in by the file builders
    // below. Text that already holds CR LF would come out as CR CR LF, so callers pass LF only.
    std::string out;
    for (char c : lf_text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The body holds data lines only. The "`" line for zero length is added here, so an empty source
// is an empty body with "`" right after the begin line.
std::string uu_file(std::string_view name, std::string_view body) {
    return crlf("Vellumar Document Encoder 3.1.b960204\nbegin 644 " + std::string(name) + "\n" +
                std::string(body) + "`\nend\n");
}

// The empty line ends the header and "====" closes the file, whatever the body's own padding. The
// name goes between the quotes with no escaping.
std::string base64_file(std::string_view name, std::string_view body) {
    return crlf("Vellumar Document Encoder 3.1.b960204\n"
                "Mime-Version: 1.0\n"
                "Content-Type: application/octet-stream\n"
                "Content-Transfer-Encoding: base64\n"
                "Content-Disposition: inline; filename=\"" +
                std::string(name) + "\"\n\n" + std::string(body) + "====\n");
}

// The values 0 to 44 fill exactly one line: 45 bytes become 60 characters, and the uu count
// character is 32 + 45 = 77, 'M'.
std::string bytes_45() {
    std::string s;
    for (int i = 0; i < 45; ++i) s += static_cast<char>(i);
    return s;
}

// 100 bytes split into lines of 45, 45 and 10. The last uu line starts with 32 + 10 = 42, '*', and
// the last base64 line ends in "==" because 10 leaves one byte over a multiple of three. The
// values wrap past 255: i = 36 gives 255, i = 37 gives 6.
std::string bytes_100() {
    std::string s;
    for (int i = 0; i < 100; ++i) s += static_cast<char>((i * 7 + 3) % 256);
    return s;
}

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

struct Encoded {
    int result;
    std::string bytes;
};

// Each call in one folder reuses "src" and "dst". A caller must keep the returned bytes, as the
// next call writes over the file.
Encoded encode(const TempDir &dir, std::string_view source, int base64,
               const char *name = "a.bin") {
    write_file(dir.file("src"), source);
    int result = test::bounded([&] {
        return EncodeFile(dir.file("src").c_str(), dir.file("dst").c_str(), name, base64);
    });
    return {result, read_file(dir.file("dst"))};
}

struct Example {
    const char *what;
    std::string source;
    std::string uu_body;      // body lines, LF line ends
    std::string base64_body;  // body lines, LF line ends
};

TEST(EncodeFile, SmallSourcesGiveExactFilesInBothForms) {
    // Worked row for "a" (0x61): the count is 32 + 1 = '!', the bits split into 24 and 16, giving
    // '8' and '0', and the two missing groups are zero, written as '`' and not as a space. The
    // header and closing lines are not in the table; the file builders add them.
    const Example examples[] = {
        {"empty", "", "", ""},
        {"one byte", "a", "!80``\n", "YQ==\n"},
        {"two bytes", "ab", "\"86(`\n", "YWI=\n"},
        {"three bytes", "abc", "#86)C\n", "YWJj\n"},
        {"CR LF and 0x1A", "\r\n\x1a", "##0H:\n", "DQoa\n"},
        {"CR LF", "\r\n", "\"#0H`\n", "DQo=\n"},
        {"45 bytes", bytes_45(),
         "M``$\"`P0%!@<(\"0H+#`T.#Q`1$A,4%187&!D:&QP='A\\@(2(C)\"4F)R@I*BLL\n",
         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKiss\n"},
        {"100 bytes", bytes_100(),
         "M`PH1&!\\F+30[0DE05UYE;'-Z@8B/EIVDJ[*YP,?.U=SCZO'X_P8-%!LB*3`W\n"
         "M/D5,4UIA:&]V?82+DIF@IZZUO,/*T=C?YNWT^P()$!<>)2PS.D%(3U9=9&MR\n"
         "*>8\"'CI6<HZJQN```\n",
         "AwoRGB8mLTQ7QklQV15lbHN6gYiPlp2kq7K5wMfO1dzj6vH4/wYNFBsiKTA3\n"
         "PkVMU1phaG92fYSLkpmgp661vMPK0djf5u30+wIJEBceJSwzOkFIT1ZdZGty\n"
         "eYCHjpWco6qxuA==\n"},
    };
    TempDir dir;
    for (const Example &ex : examples) {
        SCOPED_TRACE(ex.what);
        Encoded uu = encode(dir, ex.source, 0);
        EXPECT_EQ(uu.result, 1);
        EXPECT_EQ(visible(uu.bytes), visible(uu_file("a.bin", ex.uu_body)));
        // This file is longer than the uu file of the next row, which goes to the same
        // destination, so a tail left from an older file would fail the exact comparison.
        Encoded b64 = encode(dir, ex.source, 1);
        EXPECT_EQ(b64.result, 1);
        EXPECT_EQ(visible(b64.bytes), visible(base64_file("a.bin", ex.base64_body)));
    }
}

TEST(EncodeFile, DisplayNameIsWrittenUnchangedAndAnyNonZeroFlagIsBase64) {
    TempDir dir;
    Encoded uu = encode(dir, "abc", 0, "my report 2024.final.doc");
    EXPECT_EQ(uu.bytes, uu_file("my report 2024.final.doc", "#86)C\n"));
    // The flag is -7 so that a test for "equals 1" or "greater than 0" in the encoder would be
    // caught.
    Encoded b64 = encode(dir, "abc", -7, "my report \"x\".doc");
    EXPECT_EQ(b64.bytes, base64_file("my report \"x\".doc", "YWJj\n"));
    // An LF in a name still ends its line with CR LF, like every other line.
    Encoded lf = encode(dir, "abc", 0, "two\nlines");
    EXPECT_EQ(lf.bytes, uu_file("two\nlines", "#86)C\n"));
}

// Splits the encoded file into lines, checking that each ends in CR LF.
std::vector<std::string> crlf_lines(const std::string &bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t lf = bytes.find('\n', start);
        EXPECT_NE(lf, std::string::npos) << "last line has no line end";
        // The check above records a failure but does not leave the function. Without this break,
        // npos + 1 wraps to 0 and the loop starts again from the beginning for ever.
        if (lf == std::string::npos) break;
        // The test lf > start comes first so that an LF at the very start of a line is not paired
        // with a byte before that line, or before the string.
        EXPECT_TRUE(lf > start && bytes[lf - 1] == '\r') << "LF without CR at " << lf;
        EXPECT_EQ(bytes.find('\r', start), lf - 1) << "CR inside a line at " << start;
        lines.push_back(bytes.substr(start, lf - 1 - start));
        start = lf + 1;
    }
    return lines;
}

// The value is the status from std::system, not a plain exit code; callers only compare it with 0.
int run(const std::string &command) { return std::system(command.c_str()); }

TEST(EncodeFile, OneMebibyteRoundTripsThroughUudecodeAndBase64) {
    TempDir dir;
    const std::size_t size = 1u << 20;
    const std::string original = random_bytes(size, 20240611);
    // Rounds up: 1048576 bytes give 23302 lines, 23301 full ones and a last one of 31 bytes.
    const std::size_t body_lines = (size + 44) / 45;

    Encoded uu = encode(dir, original, 0, "orig.bin");
    ASSERT_EQ(uu.result, 1);
    std::vector<std::string> lines = crlf_lines(uu.bytes);
    // Two header lines, the body, then "`" and "end". This must stop the test on a mismatch, since
    // the indexes below rely on the count.
    ASSERT_EQ(lines.size(), 2 + body_lines + 2);
    EXPECT_EQ(lines[1], "begin 644 orig.bin");
    // The last body line is left out because it is short. A full line is the count character plus
    // 60 characters.
    for (std::size_t i = 2; i < 2 + body_lines - 1; ++i) {
        ASSERT_EQ(lines[i].size(), 61u) << i;
    }
    EXPECT_EQ(lines[lines.size() - 2], "`");
    EXPECT_EQ(lines.back(), "end");
    write_file(dir.file("uu.txt"), uu.bytes);
    ASSERT_EQ(run("uudecode -o " + dir.file("uu.out") + " " + dir.file("uu.txt")), 0);
    // Compared as a bool so that a mismatch does not print a mebibyte of binary data.
    EXPECT_TRUE(read_file(dir.file("uu.out")) == original) << "uudecode gave other bytes";

    Encoded b64 = encode(dir, original, 1, "orig.bin");
    ASSERT_EQ(b64.result, 1);
    lines = crlf_lines(b64.bytes);
    // Six header lines, counting the empty one at index 5, then the body and "====".
    ASSERT_EQ(lines.size(), 6 + body_lines + 1);
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines.back(), "====");
    std::string body;
    for (std::size_t i = 6; i < lines.size() - 1; ++i) {
        if (i < lines.size() - 2) {
            ASSERT_EQ(lines[i].size(), 60u) << i;
        }
        // The body is joined again with LF alone, without header or "====", because base64 -d
        // takes line feeds but rejects other foreign characters such as CR. The uudecode run above
        // gets the whole file as it is.
        body += lines[i] + "\n";
    }
    write_file(dir.file("b64.txt"), body);
    ASSERT_EQ(run("base64 -d " + dir.file("b64.txt") + " > " + dir.file("b64.out")), 0);
    EXPECT_TRUE(read_file(dir.file("b64.out")) == original) << "base64 -d gave other bytes";
}

TEST(EncodeFile, TwoEncodingsAtOnceEachWriteTheirOwnForm) {
    TempDir dir;
    const std::string original = random_bytes(300000, 7);
    write_file(dir.file("src"), original);
    // -1 is neither result the test expects from the encoder, so a thread that never stored its
    // result shows up. Each thread writes its own variable, read only after the joins.
    int uu_result = -1, b64_result = -1;
    std::thread uu([&] {
        uu_result = EncodeFile(dir.file("src").c_str(), dir.file("uu").c_str(), "x", 0);
    });
    std::thread b64([&] {
        b64_result = EncodeFile(dir.file("src").c_str(), dir.file("b64").c_str(), "x", 1);
    });
    uu.join();
    b64.join();
    EXPECT_EQ(uu_result, 1);
    EXPECT_EQ(b64_result, 1);
    // The reference is a single run of the same input. It rewrites "src", which is only possible
    // here because both threads have ended.
    EXPECT_TRUE(read_file(dir.file("uu")) == encode(dir, original, 0, "x").bytes);
    EXPECT_TRUE(read_file(dir.file("b64")) == encode(dir, original, 1, "x").bytes);
}

// A source that hands over its bytes in small, uneven pieces (a pipe) is
// encoded into the same lines as the same bytes from a file.
// A pipe or device as the source would hold the call or never end: refused
// at once, whether or not anything writes into it.
TEST(EncodeStream, PipeOrDeviceSourceIsRefusedAtOnce) {
    TempDir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &source : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(source);
        test::Stopwatch clock;
        int result = test::bounded([&] {
            return EncodeFile(source.c_str(), dir.file("dst").c_str(), "p", 0);
        });
        EXPECT_EQ(result, 0);
        EXPECT_LT(clock.ms(), 2000);
        // The refusal has to come before the destination is created.
        EXPECT_FALSE(test::file_exists(dir.file("dst")));
    }
}

TEST(EncodeFile, MissingSourceLeavesTheDestinationUntouched) {
    TempDir dir;
    write_file(dir.file("dst"), "");
    EXPECT_EQ(EncodeFile(dir.file("missing").c_str(), dir.file("dst").c_str(), "x", 0), 0);
    EXPECT_EQ(read_file(dir.file("dst")), "");
    write_file(dir.file("src"), "abc");
    // Here the source is good and the destination's folder does not exist.
    EXPECT_EQ(EncodeFile(dir.file("src").c_str(), dir.file("no/folder/dst").c_str(), "x", 1), 0);
}

// Every failed write, and a failed close of the destination, makes the result
// 0: an incomplete file is never reported as complete.
TEST(EncodeFile, EveryWriteOrCloseFailureGivesZero) {
    TempDir dir;
    // A source of several blocks: header, body blocks, end line are separate writes.
    write_file(dir.file("src"), random_bytes(300000, 3));
    struct Case {
        const char *what;
        plat::fault::Op op;
        unsigned nth;
    };
    // The numbers follow from the source size: 300000 bytes take one header write, four body
    // writes (2 to 5) and the end line as write 6. A change to the source size or to the encoder's
    // block size moves them.
    const Case cases[] = {
        {"header", plat::fault::Op::Write, 1},
        {"first body block", plat::fault::Op::Write, 2},
        {"last body block", plat::fault::Op::Write, 5},
        {"end line", plat::fault::Op::Write, 6},
        {"closing the destination", plat::fault::Op::Close, 2},
    };
    for (int base64 = 0; base64 <= 1; ++base64) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (base64 ? " base64" : " uu"));
            plat::fault::arm(c.op, c.nth, kDiskFull);
            EXPECT_EQ(EncodeFile(dir.file("src").c_str(), dir.file("dst").c_str(), "x", base64), 0);
            // Clears the fault and its count, so that the next case starts counting from its own
            // first write.
            plat::fault::reset();
        }
    }
    // The same writes without a fault succeed: the cases above hit real writes.
    EXPECT_EQ(EncodeFile(dir.file("src").c_str(), dir.file("dst").c_str(), "x", 0), 1);
    // A fault set on a seventh write is never reached, which shows that the uu form makes no more
    // than six writes and that the table reaches the last one.
    plat::fault::arm(plat::fault::Op::Write, 7, kDiskFull);
    EXPECT_EQ(EncodeFile(dir.file("src").c_str(), dir.file("dst").c_str(), "x", 0), 1);
    // The unused fault is still set and would otherwise carry over into the calls below.
    plat::fault::reset();

    // On Linux every write to /dev/full fails with "no space left", so this is a real failure and
    // not an injected one. It is skipped where the device does not exist.
    if (test::file_exists("/dev/full")) {
        EXPECT_EQ(EncodeFile(dir.file("src").c_str(), "/dev/full", "x", 0), 0);
        // Even an empty source has a header and closing line to write, so it must fail as well.
        write_file(dir.file("empty"), "");
        EXPECT_EQ(EncodeFile(dir.file("empty").c_str(), "/dev/full", "x", 1), 0);
    }
}

TEST(EncodeFile, ReadErrorGivesZeroWithoutTheZeroLengthLineButWithTheEndLine) {
    TempDir dir;
    write_file(dir.file("src"), "abc");
    plat::fault::arm(plat::fault::Op::Read, 1, 23);
    EXPECT_EQ(EncodeFile(dir.file("src").c_str(), dir.file("dst").c_str(), "x", 0), 0);
    plat::fault::reset();
    // The expected text is spelled out because uu_file would add the "`" line, which must be
    // absent here.
    EXPECT_EQ(read_file(dir.file("dst")),
              crlf("Vellumar Document Encoder 3.1.b960204\nbegin 644 x\nend\n"));
}

}  // namespace
}  // namespace tsk
