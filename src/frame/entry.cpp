// Library entry: start the socket layer and set the identity strings when the
// library is loaded, stop the socket layer when it is unloaded.

#include <cstring>

#include "frame/identity.h"
#include "platform/platform.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tsk {

char MailerName[kIdentitySize];
char MailerVersion[kIdentitySize];

namespace {

constexpr unsigned kIdentityCopyBound = 254;  // characters plus the NUL

void copy_bounded(char *dst, const char *src) {
    std::size_t n = std::strlen(src);
    if (n > kIdentityCopyBound - 1) n = kIdentityCopyBound - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

void set_identity() {
    copy_bounded(MailerName, "Vellumar Mail DLL");
    copy_bounded(MailerVersion, "1.3.b.19991210");
}

}  // namespace
}  // namespace tsk

#if defined(_WIN32)

// Runs inside the C runtime's own start-up and shut-down of the DLL.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        if (tsk::plat::socket_layer_start() != 0) return FALSE;  // refuse the load
        tsk::set_identity();
        return TRUE;
    case DLL_PROCESS_DETACH:
        // Only called after a successful attach.
        tsk::plat::socket_layer_stop();
        return TRUE;
    default:
        return TRUE;
    }
}

#else

// The shared object's constructor runs before dlopen returns and before any
// export can be reached; the destructor after the host's last call, at
// dlclose or process exit. The POSIX socket layer needs no start-up, so the
// load cannot fail.
__attribute__((constructor)) static void tessik_load() {
    if (tsk::plat::socket_layer_start() != 0) return;
    tsk::set_identity();
}

__attribute__((destructor)) static void tessik_unload() { tsk::plat::socket_layer_stop(); }

#endif
