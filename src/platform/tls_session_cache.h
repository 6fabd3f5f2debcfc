// The process's cache of TLS sessions that passed every check, for the
// OpenSSL backend's resumption: a few dozen entries, each under a key that
// names the server (name and port) and the whole trust setting the session
// was checked under, so a session is only ever resumed by a call that would
// have accepted its server the same way. Thread-safe; the oldest entry goes
// when the cache is full. Handles are opaque here: each entry carries the
// function that releases it.
#pragma once

#include <cstddef>

namespace tsk::plat::tls::cache {

constexpr std::size_t kKeyCap = 768;
constexpr std::size_t kEntries = 32;

using Release = void (*)(void *handle);

// Takes handle under key as its only owner (no one else may use it),
// replacing an older entry of that key. single_use: take() removes it (a TLS 1.3 ticket).
// A key that is empty or too long is not kept: the handle is released.
void put(const char *key, void *handle, bool single_use, Release release);

// A copy of the handle under key for the caller (made by copy while the
// cache is locked, so the cache's own handle is read by one thread at a
// time and freed by one owner), or null. A single-use entry leaves the
// cache, and the caller gets the handle itself.
void *take(const char *key, void *(*copy)(void *handle));

}  // namespace tsk::plat::tls::cache
