// SPDX-License-Identifier: LGPL-2.1-or-later
// What kvutil's storage-changing commands (pool, disk, swap) share: a fresh volume scan, finding pools and
// disks in it by name, and following resyncs and rebuilds with a progress bar until they are done.
#pragma once

#include "kavari.h"

#include <string>

namespace kvutil {

// One volume scan, freed with the object.
class Scan {
  public:
    explicit Scan(unsigned flags = VS_NEW);
    ~Scan() { free_volume(v_); }
    Scan(const Scan &) = delete;
    Scan &operator=(const Scan &) = delete;
    // The volume, or nullptr when the scan failed (the failure is reported on standard error).
    volume *get() const { return ok_ ? v_ : nullptr; }

  private:
    volume *v_ = nullptr;
    bool ok_ = false;
};

// The data pool (not the root file system or swap) of that name; nullptr when there is none.
pool_entry *find_data_pool(volume *v, const char *name);

// The pool NAME follows: a data pool, or the system's root or swap array ("root", "swap", "md0", "md1").
pool_entry *find_followed_pool(volume *v, const char *name);

// The internal disk of that kernel name ("sdb" or "/dev/sdb"); nullptr when there is none.
disk_entry *find_disk(volume *v, const char *name);

// "[##########..........] 50.0%, 2.2 MiB/s, 3 min 47 s left" for a pool that is synchronising, else "".
// The time left is the bytes md has left on the members at md's own speed figure.
std::string progress_bar(const pool_entry *pool);

// The same without the bar: "50.0%, 2.2 MiB/s, 3 min 47 s left" ("50.0%, speed unknown" without a speed).
std::string progress_tail(const pool_entry *pool);

// "45 s", "3 min 47 s", "2 h 5 min".
std::string time_left_text(int64_t seconds);

// Follows the resyncs and rebuilds of the pool NAME (every pool and system array when NAME is nullptr),
// scanning every INTERVAL seconds until none is left: on a terminal one progress bar per synchronising pool
// redrawn in place; otherwise (a log) one timestamped line per whole percent made.  Work an
// auto-read-only array holds back (after a power cut) is started when START is set, else named with what
// starts it.  0 when idle; 1 when the scan fails, the named pool is gone or its work cannot start.
int wait_until_idle(const char *name, unsigned interval, bool start = false);

// A pool or array name as the library takes it: letters, digits, "-", "_" and "." (also what may go into a
// path or command line built from it).
bool usable_pool_name(const char *name);

// errno as text for a failed library call: "Device or resource busy" for a set errno, else the status.
std::string failure_text(int status, int err);

} // namespace kvutil
