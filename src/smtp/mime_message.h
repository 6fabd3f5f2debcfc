// The MIME form of a message through a standard section: the header lines
// with encoded words and address lists, and the body as parts written
// straight into the message data, the attachment encoded as it is read.
#pragma once

#include <string_view>

#include "frame/result_codes.h"
#include "platform/platform.h"
#include "smtp/command.h"
#include "smtp/deliver.h"

namespace tsk {

// An address list header line for a standard section: entries separated by
// ", " and folded at 78, display names outside ASCII as encoded words when
// encode is set. When the list holds no entry: nothing, for To the empty
// group "undisclosed-recipients:;", for From the text as passed.
Result WriteAddressHeader(MessageWriter &out, std::string_view name, std::string_view list,
                          bool encode);

// "MIME-Version: 1.0", the message's Content-Type and what follows the
// header block: one text part without a file, else multipart/mixed with the
// message text (when there is one) and the file's part: the file named by
// file_path, else the open file (read from its start when it is text, to
// scan it first), else none. A file that cannot be opened or read: the data
// written so far goes out first, then its error is the result.
Result WriteMimeBody(MessageWriter &out, const SmtpRoute &route, std::string_view message,
                     const char *file_path, plat::File *open_file = nullptr);

}  // namespace tsk
