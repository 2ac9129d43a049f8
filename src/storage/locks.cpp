// SPDX-License-Identifier: LGPL-2.1-or-later
// The storage lock files that mark array and pool work for other processes of the appliance, and the md
// resync speed limits held low while arrays are built or disks probed.
#include "common/files.hpp"
#include "kavari.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr const char swap_lock_file[] = "/run/.optimize_swap.lck";
constexpr const char md_event_lock_file[] = "/run/.md_event.lck";
constexpr const char speed_min_file[] = "/proc/sys/dev/raid/speed_limit_min";
constexpr const char speed_max_file[] = "/proc/sys/dev/raid/speed_limit_max";

// 1 when this call took the lock, 0 when it is held or cannot be taken.  A lock is held exactly while its
// file exists, so other programs can test it and a holder that dies keeps it until the file is removed.
// The file is created exclusively ("x": O_CREAT|O_EXCL), so of two processes racing past the existence test
// only one creates it; the other's open fails with EEXIST.  A file this call created but could not fill
// with the process id is removed again, so a failed take leaves no lock behind.
int take_lock(const char *path) {
    if (exists(path, 'e'))
        return 0;
    kv::File f = kv::open_file(path, "wx");
    if (!f)
        return 0;
    bool written = fprintf(f.get(), "%d", static_cast<int>(getpid())) > 0;
    if (f.close() != 0)
        written = false;
    if (!written) {
        int saved = errno;
        unlink(path);
        errno = saved;
        return 0;
    }
    return 1;
}

// Minimum first, then maximum; callers learn only whether the maximum took.
int set_speed_limits(int min_kib, int max_kib) {
    writetofile(speed_min_file, "w", "%d", min_kib);
    return writetofile(speed_max_file, "w", "%d", max_kib);
}

} // namespace

extern "C" {

int speed_limit_low(void) {
    return set_speed_limits(1000, 1000);
}

int speed_limit_high(void) {
    return set_speed_limits(30000, 200000);
}

int swap_lock(void) {
    return take_lock(swap_lock_file);
}

int swap_unlock(void) {
    return unlink(swap_lock_file);
}

int md_event_lock(void) {
    return take_lock(md_event_lock_file);
}

int md_event_unlock(void) {
    return unlink(md_event_lock_file);
}

} // extern "C"
