// The attachment encoder: writes a file as uuencode or MIME base64 text, every
// line ending in CR LF, in constant memory whatever the size of the file.
#pragma once

#include "platform/platform.h"

namespace tsk {

enum class Encoding { Uu, Base64 };

// Writes the encoded form of source into destination (created or emptied),
// announcing it under display_name. Returns 1 when the encoded file is
// complete; 0 when the source cannot be opened or read, the destination
// cannot be created, or any write or the final close of it fails.
int EncodeFile(const char *source_path, const char *destination_path, const char *display_name,
               int base64);
// The same into a file already open for writing, which stays open; 1 when
// every byte of the encoded form is written.
int EncodeFile(const char *source_path, plat::File &destination, const char *display_name,
               int base64);
// The same from a source already open for reading, from where it stands:
// 0, or the code of the first failure.
Result EncodeOpenFile(plat::File &source, plat::File &destination, const char *display_name,
                      int base64);

// Writes the body lines of everything source delivers from its current
// position, and for uuencode the zero-length line after them. Returns 1 when
// done, 0 after a read error (no zero-length line then) or a failed write.
int EncodeStream(plat::File &source, plat::File &destination, Encoding encoding);

}  // namespace tsk
