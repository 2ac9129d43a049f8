// SPDX-License-Identifier: LGPL-2.1-or-later
// Taking pools off the machine: the steps delete_pool, export_pool and jbod_umount share, and that the disk
// formatting reuses.
#pragma once

#include "kavari.h"

namespace kv {

// Unmounts a mount point or device path: through its systemd mount unit when that is active, else with
// umount, retried after a sync and, for a busy mount point, after the processes using it were killed.  0 when
// the path is not (or no longer) a mount, else the failing umount result.
int unmount_path(const char *path) noexcept;

// Removes the entry whose source is SPEC and whose mount directory is DIR (both must match) from the mount
// table FILE.  0, or -1 when the file or its temporary copy cannot be opened or written.
int fstab_remove_entry(const char *file, const char *spec, const char *dir) noexcept;

// Closes the dm-crypt mapping NAME (when open), drops its own /etc/crypttab line and reloads systemd.  The
// spool's exit status; -1 when it cannot be created or the name is not one the shell may see (EINVAL).
int wipe_dm_crypt(const char *name) noexcept;

// Stops an md array (closing its mapping first when it is encrypted) and, once it is stopped, removes its
// member partitions.  0 when stopped; the last stop status otherwise; the negative scandir result when its
// member directory cannot be read; -1 with EINVAL for a name the shell may not see.
int wipe_md_raid(const raid_entry *raid) noexcept;

// Rewrites the home host of the running md array MD (md127) to 00000000 and leaves it stopped.  The spool's
// exit status; -1 when it cannot be created or the name is refused (EINVAL).
int export_md_raid(const char *md) noexcept;

// The fstab key "LABEL=HOSTID:NAME" of a pool with its 32-bit host id as eight hexadecimal digits.  False
// when it does not fit into SIZE bytes.
bool pool_fstab_key(char *buf, size_t size, uint32_t host_id, const char *name) noexcept;

} // namespace kv
