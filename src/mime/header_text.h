// Header texts of a MIME message: RFC 2047 encoded words for text outside
// ASCII, address lists written as ", "-separated entries, and lines folded
// at 78 characters between words or entries. Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tsk::mime {

// The longest line the writers aim for, CR LF not counted.
inline constexpr std::size_t kFoldWidth = 78;

// True when every byte is below 0x80.
bool IsAscii(std::string_view text);

// The text as a run of "=?utf-8?q?...?=" words, each at most max_length
// characters long and holding whole UTF-8 sequences (bytes that form none
// are kept one by one, encoded as they are). Only letters, digits and
// "!*+-/" stand for themselves, a blank is "_", every other byte is "=XX",
// so the words are safe in a Subject and in a display name alike. An empty
// text gives no words.
std::vector<std::string> EncodedWords(std::string_view text, std::size_t max_length = 66);

// One piece of a header value, and whether a comma stands before it (an
// address list's separator). Between pieces the writer puts "," and a blank,
// or only a blank; a fold replaces that blank with CR LF and a blank.
struct Piece {
    std::string text;
    bool after_comma = false;
};

// "Name: " and the pieces, folded so that no line passes kFoldWidth where
// a fold between pieces can prevent it, ended by CR LF. A piece longer than
// a line stays whole.
std::string FoldedHeader(std::string_view name, const std::vector<Piece> &pieces);

// The entries of an address list: separated by "," or ";" outside double
// quotes and angle brackets, blanks (CR and LF too) around each entry
// trimmed, empty entries
// dropped. Each entry's own text is kept.
std::vector<std::string_view> ListEntries(std::string_view list);

// The pieces of one mailbox entry. With encode, a display name with a byte
// from 0x80 becomes encoded words (its quotes and backslash escapes taken
// off first); the address itself is never encoded. Otherwise the entry is
// one piece as written.
void MailboxPieces(std::string_view entry, bool encode, std::vector<Piece> &out);

// "Name: entry, entry, ..." folded between entries, CR LF at the end; empty
// when the list holds no entry. With encode, display names outside ASCII
// become encoded words.
std::string AddressListHeader(std::string_view name, std::string_view list, bool encode);

// "Subject: " and the value: as it is when it is ASCII, else encoded words
// folded between them. CR and LF in the value become blanks.
std::string TextHeader(std::string_view name, std::string_view value);

}  // namespace tsk::mime
