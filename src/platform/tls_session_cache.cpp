/*
 * Keeps a fixed table of handles behind one process-wide lock. put() files a handle by key,
 * displacing an entry of the same key, or else taking an empty slot or the one with the lowest
 * stamp; take() looks the key up and returns a copy or, for a single-use entry, the handle itself.
 * A null handle marks a slot as empty, whatever its other fields still hold.
 */
#include "platform/tls_session_cache.h"

#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <mutex>
#endif

namespace tsk::plat::tls::cache {

namespace {

struct Entry {
    char key[kKeyCap];
    void *handle;
    Release release;
    bool single_use;
    std::uint64_t stamp;  // when it was put, for the oldest-first eviction
};

#if defined(_WIN32)
// The Windows toolchain's standard library has no std::mutex.
SRWLOCK g_lock = SRWLOCK_INIT;
struct Guard {
    Guard() { AcquireSRWLockExclusive(&g_lock); }
    ~Guard() { ReleaseSRWLockExclusive(&g_lock); }
};
#else
std::mutex g_mutex;
struct Guard {
    std::lock_guard<std::mutex> lock{g_mutex};
};
#endif
Entry g_entries[kEntries];
std::uint64_t g_clock = 0;

}  // namespace

void put(const char *key, void *handle, bool single_use, Release release) {
    if (handle == nullptr) return;
    std::size_t len = key != nullptr ? std::strlen(key) : 0;
    if (len == 0 || len >= kKeyCap) {
        release(handle);
        return;
    }
    void *old = nullptr;
    Release old_release = nullptr;
    {
        Guard guard;
        Entry *slot = nullptr;
        for (Entry &e : g_entries) {
            if (e.handle != nullptr && std::strcmp(e.key, key) == 0) {
                slot = &e;
                break;
            }
        }
        if (slot == nullptr) {
            // An empty slot wins even after a candidate for eviction was found: with slot 0 at
            // stamp 5 and slot 1 empty, slot 1 is used and nothing is evicted.
            for (Entry &e : g_entries) {
                if (e.handle == nullptr) {
                    slot = &e;
                    break;
                }
                if (slot == nullptr || e.stamp < slot->stamp) slot = &e;
            }
        }
        // Saved before the overwrite so the release can wait until the guard is gone.
        old = slot->handle;
        old_release = slot->release;
        std::memcpy(slot->key, key, len + 1);
        slot->handle = handle;
        slot->release = release;
        slot->single_use = single_use;
        slot->stamp = ++g_clock;
    }
    if (old != nullptr) old_release(old);  // outside the lock
}

void *take(const char *key, void *(*copy)(void *handle)) {
    if (key == nullptr || key[0] == '\0') return nullptr;
    Guard guard;
    for (Entry &e : g_entries) {
        if (e.handle == nullptr || std::strcmp(e.key, key) != 0) continue;
        // copy runs with the lock held and the lock is not recursive, so copy must not call put()
        // or take().
        if (!e.single_use) return copy(e.handle);
        void *handle = e.handle;
        e.handle = nullptr;  // the caller owns it now
        return handle;
    }
    return nullptr;
}

}  // namespace tsk::plat::tls::cache
