/*
 * Writes the address headers and the MIME body of a message through a MessageWriter. The body
 * function continues a header block that is still open, ends it with the blank line, and then
 * sends either one text part or a multipart body with the optional text first and the file second.
 * Text is scanned before its part headers go out, because they name the transfer encoding. Files
 * pass through one fixed buffer, so their size does not matter, and the first result other than
 * kOk ends the work.
 */
#include "smtp/mime_message.h"

#include <array>
#include <string>

#include "mime/body_encoding.h"
#include "mime/header_text.h"
#include "mime/parts.h"

namespace tsk {

namespace {

// Source bytes read per step of a file part: whole base64 lines.
constexpr std::size_t kReadSize = mime::kBase64LineBytes * 2048;

// A failure of the file: what was written still reaches the relay, and a
// send failure there comes first.
Result file_failure(MessageWriter &out, Result r) {
    Result sent = out.flush();
    return sent != kOk ? sent : r;
}

// Reads until the area is full or the file ends; got is how many came.
Result read_full(plat::File &file, char *area, std::size_t size, std::size_t &got) {
    got = 0;
    // One read may bring less than was asked for. A short piece in mid-file would break the
    // whole-line chunks of write_base64_file and look to it like the end of the file.
    while (got < size) {
        std::size_t piece = 0;
        if (Result r = plat::read(file, area + got, size - got, piece); r != kOk) return r;
        if (piece == 0) break;
        got += piece;
    }
    return kOk;
}

// The file as base64 lines, encoded straight into the writer's batch.
Result write_base64_file(MessageWriter &out, plat::File &file, char *in) {
    // Kept outside the chunk loop so that only the first lines of the file, not those of each
    // chunk, are encoded as a start.
    bool first = true;
    for (;;) {
        std::size_t got = 0;
        if (Result r = read_full(file, in, kReadSize, got); r != kOk) return file_failure(out, r);
        if (got == 0) return kOk;
        const auto *src = reinterpret_cast<const unsigned char *>(in);
        std::size_t done = 0;
        while (done < got) {
            char *area = nullptr;
            std::size_t size = 0;
            if (Result r = out.room(area, size); r != kOk) return r;
            // Whole lines that fit, 78 characters each with their CR LF.
            std::size_t lines = size / (4 * mime::kBase64LineBytes / 3 + 2);
            // With no line at all n would be 0 and the loop would never advance. Normally the room
            // decides: 1000 bytes hold 12 lines, which take 684 source bytes.
            if (lines == 0) lines = 1;
            std::size_t n = lines * mime::kBase64LineBytes;
            // A full chunk is a whole number of lines, so a partial line can arise only at the end
            // of the file.
            if (n > got - done) n = got - done;
            out.commit(mime::Base64Lines(src + done, n, first, area));
            first = false;
            done += n;
        }
        // read_full stops short only at the end of the file, so no further read is needed. A file
        // that fills its last chunk exactly ends at the got == 0 test instead.
        if (got < kReadSize) return kOk;
    }
}

// The scan of a whole text file, which is then read again from its start.
Result scan_text_file(plat::File &file, char *in, bool &seven_bit) {
    // One scan sees all pieces, so the verdict covers the file as a whole and not its last piece.
    mime::TextScan scan;
    for (;;) {
        std::size_t got = 0;
        if (Result r = plat::read(file, in, kReadSize, got); r != kOk) return r;
        if (got == 0) break;
        scan.add(std::string_view(in, got));
    }
    seven_bit = scan.seven_bit();
    // write_text_file reads the same file again; without the rewind it would find only the end.
    return plat::rewind(file);
}

// Text in its transfer encoding, piece by piece.
struct TextEncoder {
    bool seven_bit = true;
    mime::SevenBitWriter plain;
    mime::QuotedPrintableWriter qp;
    std::string buffer;

    // The buffer holds the output of one piece at a time and keeps its storage for the next. A
    // text has to go through a single encoder in order, as the writers live on between pieces.
    Result add(MessageWriter &out, std::string_view text) {
        buffer.clear();
        if (seven_bit) plain.add(text, buffer);
        else qp.add(text, buffer);
        return out.put(buffer);
    }
    // Has to follow the last add, or whatever the quoted-printable writer still holds would be
    // missing from the part.
    Result finish(MessageWriter &out) {
        buffer.clear();
        if (!seven_bit) qp.finish(buffer);
        return out.put(buffer);
    }
};

// seven_bit has to be the scan's verdict on this very file, since the part headers already sent
// name the encoding chosen by it.
Result write_text_file(MessageWriter &out, plat::File &file, char *in, bool seven_bit) {
    TextEncoder enc;
    enc.seven_bit = seven_bit;
    for (;;) {
        std::size_t got = 0;
        if (Result r = plat::read(file, in, kReadSize, got); r != kOk) return file_failure(out, r);
        if (got == 0) break;
        if (Result r = enc.add(out, std::string_view(in, got)); r != kOk) return r;
    }
    return enc.finish(out);
}

Result write_text(MessageWriter &out, std::string_view text, bool seven_bit) {
    TextEncoder enc;
    enc.seven_bit = seven_bit;
    if (Result r = enc.add(out, text); r != kOk) return r;
    return enc.finish(out);
}

bool seven_bit_text(std::string_view text) {
    mime::TextScan scan;
    scan.add(text);
    return scan.seven_bit();
}

std::string fresh_boundary() {
    std::array<std::uint8_t, 12> random{};
    if (plat::random_bytes(random.data(), random.size()) != kOk) {
        std::uint64_t t = plat::monotonic_ms();
        for (std::uint8_t &b : random) {
            b = static_cast<std::uint8_t>(t);
            t >>= 8;
        }
    }
    return mime::Boundary(random);
}

}  // namespace

Result WriteAddressHeader(MessageWriter &out, std::string_view name, std::string_view list,
                          bool encode) {
    std::string line = mime::AddressListHeader(name, list, encode);
    // The comparison is exact, so name must be spelled "To" or "From" to get a fallback; another
    // header with an empty list, such as Cc, writes nothing.
    if (line.empty() && name == "To") line = "To: undisclosed-recipients:;\r\n";
    if (line.empty() && name == "From") {
        // A sender of separators alone still gets its From line, as passed.
        if (Result r = out.put("From: "); r != kOk) return r;
        if (Result r = out.put_header_value(list); r != kOk) return r;
        line = "\r\n";
    }
    return out.put(line);
}

Result WriteMimeBody(MessageWriter &out, const SmtpRoute &route, std::string_view message,
                     const char *file_path, plat::File *open_file) {
    Result r = kOk;
    if ((r = out.put("MIME-Version: 1.0\r\n")) != kOk) return r;
    const bool text_seven_bit = seven_bit_text(message);
    // A non-empty path wins over open_file when both are given.
    const bool named = file_path != nullptr && file_path[0] != '\0';
    if (!named && open_file == nullptr) {
        if ((r = out.put(mime::TextPartHeaders(text_seven_bit))) != kOk) return r;
        if ((r = out.put("\r\n")) != kOk) return r;
        return write_text(out, message, text_seven_bit);
    }

    plat::File own;
    if (named && (r = plat::open_read(file_path, own)) != kOk) return file_failure(out, r);
    plat::File &file = named ? own : *open_file;
    plat::Buffer in;
    if ((r = plat::alloc_uninit(kReadSize, in)) != kOk) return r;
    bool file_seven_bit = true;
    // Scanning comes before the multipart headers, so a file that fails here leaves only the
    // MIME-Version line written by this function. A binary file is not rewound and is read from
    // where it stands.
    if (!route.file_binary && (r = scan_text_file(file, in.data(), file_seven_bit)) != kOk)
        return file_failure(out, r);

    const std::string boundary = fresh_boundary();
    // The leading CR LF belongs to the delimiter, so a part whose text lacks a final line end
    // still closes properly and none is added to its content.
    const std::string delimiter = "\r\n--" + boundary;
    if ((r = out.put("Content-Type: multipart/mixed;\r\n boundary=\"" + boundary + "\"\r\n\r\n")) !=
        kOk)
        return r;
    // Right after the header block: the first delimiter needs no CR LF of
    // its own before it.
    if ((r = out.put(std::string_view(delimiter).substr(2))) != kOk) return r;
    // Without a message the file's part follows the first delimiter directly. Each part begins by
    // writing the CR LF that ends the delimiter line before it.
    if (!message.empty()) {
        if ((r = out.put("\r\n" + mime::TextPartHeaders(text_seven_bit) + "\r\n")) != kOk) return r;
        if ((r = write_text(out, message, text_seven_bit)) != kOk) return r;
        if ((r = out.put(delimiter)) != kOk) return r;
    }
    if (route.file_binary) {
        if ((r = out.put("\r\n" + mime::AttachmentPartHeaders(route.file_name) + "\r\n")) != kOk)
            return r;
        if ((r = write_base64_file(out, file, in.data())) != kOk) return r;
    } else {
        if ((r = out.put("\r\n" + mime::TextPartHeaders(file_seven_bit, route.file_name) + "\r\n")) !=
            kOk)
            return r;
        if ((r = write_text_file(out, file, in.data(), file_seven_bit)) != kOk) return r;
    }
    // The two hyphens after the boundary mark the end of the last part.
    return out.put(delimiter + "--\r\n");
}

}  // namespace tsk
