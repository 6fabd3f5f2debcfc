// The interface between the shared library and its own command-line tool.
//
// These entries are exported from libtessik32.so under the TESSIK32_PRIVATE
// symbol version only, so that the tool can link the shared library instead
// of a copy of it. They are not part of the public interface: no header
// under include/ declares them, they may change with every release, and the
// Windows DLL does not have them. Every hook is per thread, like the failure
// detail, and every entry returns a result code without throwing.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(TESSIK_BUILDING) && !defined(_WIN32)
#define TESSIK_PRIVATE __attribute__((visibility("default")))
#else
#define TESSIK_PRIVATE
#endif

namespace tsk::priv {

// Where a fetch puts the message. write() gets the message data as the
// server sent them (CR LF lines, dot-stuffed, the terminating line last);
// done() is called once they are all in, before DELE: a non-zero result ends
// the call there with that code, and no DELE is sent.
class FetchSink {
public:
    virtual std::uint32_t write(const char *data, std::size_t size) = 0;
    virtual std::uint32_t done() = 0;
    // The size the server gave for the message, when it gave one.
    virtual void announced(std::uint64_t /*octets*/) {}

protected:
    ~FetchSink() = default;
};

// Bytes of message data sent or received.
using ProgressHook = void (*)(void *context, std::uint64_t bytes);
// One transcript line, in the log's format with its line end.
using TranscriptHook = void (*)(void *context, const char *line, std::size_t size);
// One finding of a settings check: the file, its line (0: the whole file)
// and the text.
using CheckHook = void (*)(void *context, const char *file, unsigned line, const char *text);

}  // namespace tsk::priv

extern "C" {

// Sets the calling thread's progress hook (null: none).
TESSIK_PRIVATE void tessik32_private_progress(tsk::priv::ProgressHook hook, void *context);

// Sets the calling thread's transcript hook (null: none). While it is set,
// every call on the thread writes its transcript there, as it would to the
// file a log key names, secrets hidden the same way.
TESSIK_PRIVATE void tessik32_private_transcript(tsk::priv::TranscriptHook hook, void *context);

// Settings keys that apply on the calling thread over whatever section the
// settings file has for the host (or as a section of their own when it has
// none): lines of "key = value" in the settings file's own form. Null or
// empty: none. Returns 0, or the settings error code for a key or value that
// is not valid (its line and key then in the detail).
TESSIK_PRIVATE std::uint32_t tessik32_private_overrides(const char *lines);

// The failure detail recorded for code on the calling thread, for any code
// (TessikFormatMessage shows it only for the library's own ones), copied
// NUL-terminated into text; returns its length, 0 when there is none.
TESSIK_PRIVATE std::size_t tessik32_private_detail(std::uint32_t code, char *text,
                                                   std::size_t capacity);

// Fetches message 1 as GetPOP3 does, but hands the data to sink instead of
// writing a file; with delete_flag set DELE goes out only after sink.done()
// succeeded.
TESSIK_PRIVATE std::uint32_t tessik32_private_fetch(const char *host, const char *user,
                                                    const char *password,
                                                    std::int32_t delete_flag,
                                                    tsk::priv::FetchSink *sink);

// Reads the settings file the library would read (path null), or path,
// reporting every error and warning to hook, and the values that serve host
// for protocol ("smtp" or "pop3"; host null: none), secrets as <hidden>.
// Returns 0 when the file has no error (a missing file is no error), else
// its settings code.
TESSIK_PRIVATE std::uint32_t tessik32_private_check(const char *path, const char *protocol,
                                                    const char *host,
                                                    tsk::priv::CheckHook hook, void *context);

}  // extern "C"

extern "C" {
// 1 when the settings (with the calling thread's override keys) give host a
// password or token source for protocol ("smtp" or "pop3"), 0 when they do
// not, and the settings code (> 1) when they cannot be read.
TESSIK_PRIVATE std::uint32_t tessik32_private_has_secret(const char *protocol, const char *host);
}
