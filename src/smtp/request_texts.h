// The caller's texts as a standard section sends them: read in the charset
// the settings name and turned into UTF-8, with every non-ASCII domain of an
// address in its A-label form. Hosts without settings and classic sections
// never come here: their bytes go out as the caller gave them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/result_codes.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "settings/transcript.h"

namespace tsk {

enum RequestText { kSenderText, kToText, kCcText, kBccText, kSubjectText, kErrorsToText,
                   kReplyToText, kMessageText, kRequestTextCount };

struct RequestTexts {
    std::string charset;  // the charset the texts were read in
    std::string text[kRequestTextCount];
    bool given[kRequestTextCount] = {};
    std::uint64_t replaced = 0;      // bytes not valid in the charset, now U+FFFD
    std::vector<std::string> notes;  // for the transcript
    bool smtputf8 = false;           // an envelope address keeps non-ASCII bytes

    // The converted text, or null where the caller gave none.
    const char *get(RequestText which) const {
        return given[which] ? text[which].c_str() : nullptr;
    }
};

// Converts the request's texts (indexed by RequestText; null stays null).
// TSKERR_CONFIG when the settings name a charset the system does not know.
Result PrepareRequestTexts(const cfg::HostSettings &settings,
                           const char *const (&in)[kRequestTextCount], RequestTexts &out);

// Converts a display name in place (a buffer of cap bytes), cut to whole
// UTF-8 characters when the longer form does not fit.
void ConvertDisplayName(RequestTexts &texts, char *name, std::size_t cap);

// Writes the text file at path into out, converted to UTF-8.
Result ConvertTextFile(RequestTexts &texts, plat::File &file, plat::File &out);

// The conversion's notes and the count of replaced bytes, to the log.
void LogConversion(const RequestTexts &texts, cfg::Transcript *log);

// The text with the domain of each address of the list in its A-label form;
// a domain without one stays as it is, with a note.
std::string AsciiDomains(std::string_view list, std::vector<std::string> &notes);

// Whether a bare address of the sender or of the lists holds a byte from 0x80.
bool NeedsSmtpUtf8(const char *sender, const char *const (&lists)[3]);

}  // namespace tsk
