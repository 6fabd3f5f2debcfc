// POSIX only: a write to a file or pipe that never raises a signal in the
// host. SIGPIPE and SIGXFSZ are held back for the calling thread during the
// write; one the write itself raised is taken off before they are let
// through again, so the failure comes back as EPIPE or EFBIG. The host's
// handlers, and the masks of its other threads, stay as they are.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace tsk::plat {

// As write(2), with errno set as write left it.
ssize_t quiet_write(int fd, const void *data, std::size_t n);

}  // namespace tsk::plat
