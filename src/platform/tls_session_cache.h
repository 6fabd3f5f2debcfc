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

// Takes handle (and the caller's reference to it) under key, replacing an
// older entry of that key. single_use: take() removes it (a TLS 1.3 ticket).
// A key that is empty or too long is not kept: the handle is released.
void put(const char *key, void *handle, bool single_use, Release release);

// The handle under key with a reference for the caller (made by add_ref), or
// null. A single-use entry leaves the cache.
void *take(const char *key, void (*add_ref)(void *handle));

}  // namespace tsk::plat::tls::cache
