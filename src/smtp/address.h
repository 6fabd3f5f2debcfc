// Mail addresses: the bare address of a display form, and address lists.
#pragma once

#include <string_view>

#include "frame/result_codes.h"
#include "platform/platform.h"
#include "settings/transcript.h"

namespace tsk {

// Cuts the text in place down to the bare address of one entry. An address
// in angle brackets (outside quoted strings and comments) that holds an
// at-sign is the address, up to any line break, without outer blanks.
// Otherwise quoted strings and comments are dropped, and the address is the
// run around the first at-sign left: the local part runs left to a "<", "(",
// double quotation mark or a byte that is 32 or less; the domain part runs
// right to a ">", ")", double quotation mark or such a byte. Bytes from 0x80
// up are part of the address. An at-sign inside quotes or a comment thus
// never chooses the address. A text without any at-sign is only cut at its
// first CR or LF.
void NormalizeAddress(char *text);

// The next entry of an address list, after any "," or ";" separators (those
// inside double quotes do not separate), and
// moves rest past it; an empty view when no entry is left. The position lives
// in rest alone, so lists may be split on any number of threads.
std::string_view NextListEntry(std::string_view &rest);

// One "RCPT TO: <bare address>" expecting 250 for each entry of the list, in
// order, stopping at the first refusal (SMTPERR_RECIPIENTS) or failure. A
// null, empty or separator-only list sends nothing and gives 0. With
// angle_brackets the line is the standard "RCPT TO:<bare address>".
// Each command and reply goes to log when one is given.
Result SMTPRecipients(plat::Socket &sock, const char *list, bool angle_brackets = false,
                      cfg::Transcript *log = nullptr);

}  // namespace tsk
