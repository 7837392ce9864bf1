// Writes to a disk image that keep it sparse: a whole 4 KiB block of zeros becomes a hole rather
// than data, so an image costs the host's disk what was written to it that is not zero (a rebuild
// copying never-written sectors leaves them holes). Reads of a hole give zeros, so the bytes read
// back are the same. Stateless; safe from any thread for different or the same file.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace platform {

// Writes the buffers' bytes at `offset` of the file, in order; blocks of 4 KiB (at multiples of
// 4 KiB in the file) that hold only zeros are punched out instead. True when every byte is written
// or punched; false (errno set) on the first failed write. The caller's iovecs are not changed.
bool sparseWritev(int fd, const struct iovec* iov, size_t count, off_t offset);

}  // namespace platform
