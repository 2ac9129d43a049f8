// SPDX-License-Identifier: LGPL-2.1-or-later
// Pool deletion and export, and taking an expansion unit's pools down before it is removed.  A deleted pool
// leaves nothing behind (file system signatures, mappings and their crypttab lines, arrays, member
// partitions, fstab line); an exported pool keeps its data but carries the neutral host id 00000000, so that
// another machine takes it as its own.
#include "pool/removal.hpp"

#include "common/files.hpp"
#include "common/fstab.hpp"
#include "common/handle.hpp"
#include "common/names.hpp"
#include "kavari.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace kv {
namespace {

constexpr const char fstab_file[] = "/etc/fstab";
constexpr const char crypttab_file[] = "/etc/crypttab";
constexpr int md_stop_attempts = 15;
constexpr unsigned md_stop_pause_s = 3;

// Drops the lines of /etc/crypttab whose first field is NAME; a table without one, or no table at all, is
// left as it is. 0, or -1 with errno set.
int remove_crypttab_entry(std::string_view name) {
    struct stat st;
    if (::lstat(crypttab_file, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    std::optional<std::string> text = read_text(crypttab_file);
    if (!text)
        return -1;
    std::string kept;
    bool dropped = false;
    for (size_t at = 0; at < text->size();) {
        size_t nl = text->find('\n', at);
        size_t end = nl == std::string::npos ? text->size() : nl + 1;
        std::string_view line(text->data() + at, end - at);
        size_t first = line.find_first_not_of(" \t");
        std::string_view field = first == std::string_view::npos ? std::string_view{} : line.substr(first);
        field = field.substr(0, field.find_first_of(" \t\n"));
        if (field == name)
            dropped = true;
        else
            kept += line;
        at = end;
    }
    if (!dropped)
        return 0;
    // A table kept elsewhere behind a link is rewritten where it is, and the link stays.
    std::string path = crypttab_file;
    if (S_ISLNK(st.st_mode)) {
        char *real = ::realpath(crypttab_file, nullptr);
        if (!real)
            return -1;
        path = real;
        std::free(real);
    }
    return replace_file(path, kept);
}

// A block device path that may go into shell text: "/dev/" and then components the name validator accepts.
bool valid_dev_path(const char *path) {
    if (!path || std::strncmp(path, "/dev/", 5) != 0)
        return false;
    std::string_view rest(path + 5);
    while (true) {
        size_t slash = rest.find('/');
        if (!valid_name(rest.substr(0, slash)))
            return false;
        if (slash == std::string_view::npos)
            return true;
        rest.remove_prefix(slash + 1);
    }
}

// Every name of the pool that reaches a command or a path is one the validator accepts, so that a hostile
// label or array name refuses the whole operation before anything is touched.
bool pool_names_valid(const pool_entry *pool) {
    if (pool->name[0] && !valid_name(pool->name))
        return false;
    if (pool->dev_path[0] && !valid_dev_path(pool->dev_path))
        return false;
    if ((pool->flags & POOL_MD) && pool->raids)
        for (raid_entry **r = pool->raids; *r; ++r) {
            if (!valid_name((*r)->dev_name))
                return false;
            if (((*r)->flags & RAID_CRYPT) && !valid_name((*r)->name))
                return false;
        }
    return true;
}

// The root file system or swap, or a pool on the root or swap array: never taken off the machine.
bool system_pool(const pool_entry *pool) {
    if (pool->flags & POOL_SYSTEM)
        return true;
    for (raid_entry **r = pool->raids; r && *r; ++r)
        if ((*r)->flags & RAID_SYSTEM)
            return true;
    return false;
}

// Runs a program with up to three arguments, its output and error captured into OUT (or dropped, so that
// nothing reaches the caller's terminal).
int run_captured(char *out, size_t size, const char *prog, const char *a1, const char *a2 = nullptr,
                 const char *a3 = nullptr) {
    char dropped[128];
    if (!out) {
        out = dropped;
        size = sizeof dropped;
    }
    out[0] = '\0';
    return exec_cmd(prog, nullptr, out, size, nullptr, 0, a1, a2, a3, static_cast<char *>(nullptr));
}

// The LUKS header of an encrypted array (its key slots open the data) goes before the array stops: once its
// partitions are gone nothing could reach it, yet it would stay on the disks.  An array still held (a mapping
// that did not close) keeps it; a header that cannot be erased keeps the array.
int erase_luks_header(const char *md) {
    const std::string dev = std::string("/dev/") + md;
    char magic[6] = {};
    {
        Fd fd(::open(dev.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::pread(fd.get(), magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
            std::memcmp(magic, "LUKS\xba\xbe", sizeof magic) != 0)
            return 0;
    }
    const std::string holders = std::string("/sys/block/") + md + "/holders";
    if (Dir d{::opendir(holders.c_str())})
        while (dirent *e = ::readdir(d.get()))
            if (e->d_name[0] != '.') {
                syslog(LOG_WARNING, "wipe_md_raid: %s is still held by %s, its LUKS header stays\n", md,
                       e->d_name);
                errno = EBUSY;
                return -1;
            }
    char out[256];
    int status = run_captured(out, sizeof out, "/sbin/cryptsetup", "erase", "-q", dev.c_str());
    if (status == 0)
        status = run_captured(out, sizeof out, "/sbin/wipefs", "-a", dev.c_str());
    if (status != 0)
        syslog(LOG_WARNING, "wipe_md_raid: cannot erase the LUKS header of %s: %s\n", md,
               syslog_sterilize(out));
    return status;
}

} // namespace

bool pool_fstab_key(char *buf, size_t size, uint32_t host_id, const char *name) noexcept {
    int n = std::snprintf(buf, size, "LABEL=%08x:%s", host_id, name ? name : "");
    return n >= 0 && static_cast<size_t>(n) < size;
}

int unmount_path(const char *path) noexcept {
    // Nothing mounted there: the path lies on the root file system, or cannot be examined.
    if (!path || !*path || is_root_fs(path) != 0)
        return 0;

    std::string unit = std::string(path + 1) + ".mount";
    if (run_captured(nullptr, 0, "systemctl", "-q", "is-active", unit.c_str()) == 0) {
        char out[512];
        if (run_captured(out, sizeof out, "systemctl", "stop", unit.c_str()) == 0) {
            // A stop job can end well while the mount stays (a unit that would not stop): only the mount
            // being gone counts, else umount takes over as after a failed stop.
            if (is_root_fs(path) != 0)
                return 0;
        } else {
            syslog(LOG_WARNING, "Stopping %s.mount failed: %s\n", path + 1, out);
        }
    }

    int r = umount(path);
    if (r == 0)
        return 0;
    if (errno != EBUSY)
        return r;
    syslog(LOG_WARNING, "umount %s failed [%d]\n", path, errno);
    sync();
    if ((r = umount(path)) == 0)
        return 0;
    syslog(LOG_WARNING, "umount %s failed [%d]\n", path, errno);

    if (is_root_fs(path) != 0 || std::strncmp(path, "/dev/", 5) == 0)
        return 0;
    char out[512];
    int status = run_captured(out, sizeof out, "fuser", "-km", path);
    syslog(LOG_WARNING, "fuser -km %s [%d]: %s\n", path, status, out);
    sleep(3);
    if ((r = umount(path)) != 0)
        syslog(LOG_WARNING, "umount %s failed [%s]\n", path, std::strerror(errno));
    return r;
}

int fstab_remove_entry(const char *file, const char *spec, const char *dir) noexcept {
    if (!file || !spec || !dir) {
        errno = EINVAL;
        return -1;
    }
    return rewrite_fstab(file, [&](const FstabEntry &e, FstabEntry &) {
        return e.spec == spec && e.dir == dir ? FstabAction::drop : FstabAction::keep;
    });
}

int wipe_dm_crypt(const char *name) noexcept {
    if (!name || !valid_name(name)) {
        errno = EINVAL;
        return -1;
    }
    char out[256] = "";
    std::string mapping = std::string("/dev/mapper/") + name;
    if (exists(mapping.c_str(), 'e')) {
        spool *sp = new_spool("wipe_dm_crypt", nullptr, out, sizeof out, nullptr, 0);
        if (!sp)
            return -1;
        add_spool(sp, "/sbin/cryptsetup luksClose %s", mapping.c_str());
        if (int status = exec_spool(sp); status != 0) {
            syslog(LOG_WARNING, "%s error: %s\n", "wipe_dm_crypt", syslog_sterilize(out));
            return status;
        }
    }
    // Only the mapping's own line goes (its first field is the name: "NAME-1" or "x.NAME" stay), and the
    // table is rewritten the crash-safe way, so that a crash leaves the old table or the new one.
    if (remove_crypttab_entry(name) != 0) {
        syslog(LOG_WARNING, "%s crypttab error: %s\n", "wipe_dm_crypt", std::strerror(errno));
        return -1;
    }
    spool *sp = new_spool("wipe_dm_crypt", nullptr, out, sizeof out, nullptr, 0);
    if (!sp)
        return -1;
    add_spool(sp, "/bin/systemctl daemon-reload");
    int status = exec_spool(sp);
    if (status != 0)
        syslog(LOG_WARNING, "%s error: %s\n", "wipe_dm_crypt", syslog_sterilize(out));
    return status;
}

int wipe_md_raid(const raid_entry *raid) noexcept {
    if (!raid || !valid_name(raid->dev_name) || ((raid->flags & RAID_CRYPT) && !valid_name(raid->name))) {
        errno = EINVAL;
        return -1;
    }
    if (raid->flags & RAID_CRYPT)
        wipe_dm_crypt(raid->name);
    if (int r = erase_luks_header(raid->dev_name); r != 0)
        return r;

    std::string slaves_dir = std::string("/sys/block/") + raid->dev_name + "/slaves";
    struct dirent **slaves = nullptr;
    int count = scandir(slaves_dir.c_str(), &slaves, nullptr, alphasort);
    if (count < 0)
        return count;

    std::string dev = std::string("/dev/") + raid->dev_name;
    char out[2048] = "";
    int status = -1;
    for (int attempt = 0; attempt < md_stop_attempts; ++attempt) {
        status = run_captured(out, sizeof out, "/sbin/mdadm", "-S", dev.c_str());
        if (status == 0)
            break;
        sleep(md_stop_pause_s);
    }
    if (status != 0)
        syslog(LOG_WARNING, "%s error: %s\n", "wipe_md_raid", syslog_sterilize(out));
    run_captured(nullptr, 0, "udevadm", "settle");

    for (int i = 0; i < count; ++i) {
        // A member partition is a disk name and its number (sda3); the dot entries and names of any other
        // shape (nvme0n1p3 would read as "nvme" and 0) are left alone.
        char disk[9];
        int number = 0, used = 0;
        if (status == 0 && std::sscanf(slaves[i]->d_name, "%8[a-z]%d%n", disk, &number, &used) == 2 &&
            slaves[i]->d_name[used] == '\0')
            remove_partition(disk, number);
        std::free(slaves[i]);
    }
    std::free(slaves);
    return status;
}

// Whether the kernel still has array MD assembled: its array_state reads anything but "clear" (a stopped
// array whose device lingers). An array the kernel does not list is gone.
bool array_still_there(const char *md) noexcept {
    auto state = read_text(std::string("/sys/block/") + md + "/md/array_state", 64);
    return state && state->compare(0, 5, "clear") != 0;
}

int export_md_raid(const char *md) noexcept {
    if (!md || !valid_name(md)) {
        errno = EINVAL;
        return -1;
    }
    char out[256] = "";
    spool *sp = new_spool("export_md_raid", nullptr, out, sizeof out, nullptr, 0);
    if (!sp)
        return -1;
    add_spool(sp, "set -x");
    add_spool(sp, "/bin/sync");
    add_spool(sp, "/sbin/mdadm -Db /dev/%s > /run/%s.conf", md, md);
    spool_add_md_stop(sp, md);
    add_spool(sp, "/sbin/mdadm -A --homehost=%08d -U homehost /dev/%s -c /run/%s.conf", 0, md, md);
    spool_add_md_stop(sp, md);
    int status = exec_spool(sp);
    if (status != 0)
        syslog(LOG_WARNING, "%s error: %s\n", "export_md_raid", syslog_sterilize(out));
    return status;
}

} // namespace kv

extern "C" {

int delete_pool(pool_entry *pool) {
    if (!pool || !kv::pool_names_valid(pool)) {
        errno = EINVAL;
        return -1;
    }
    if (kv::system_pool(pool)) {
        syslog(LOG_ERR, "Cannot delete pool %s: it is the root file system, swap or on a system array\n",
               pool->name);
        errno = EINVAL;
        return -1;
    }
    syslog(LOG_INFO, "Deleting pool \"%s\" (%s)\n", pool->name, pool->dev_path);
    speed_limit_low();

    if (pool->mount[0]) {
        int r = kv::unmount_path(pool->mount);
        if (r != 0) {
            speed_limit_high();
            return r;
        }
        rmdir(pool->mount);
    } else {
        kv::unmount_path(pool->dev_path);
    }

    char out[128];
    bool array_stays = false;
    if (pool->dev_path[0]) {
        int r = kv::run_captured(out, sizeof out, "/sbin/wipefs", "-a", pool->dev_path);
        sync();
        if (r != 0)
            syslog(LOG_WARNING, "Failed to wipe pool %s (%s)\n", pool->dev_path, syslog_sterilize(out));
    }

    if (pool->flags & POOL_CRYPT) {
        const char *slash = std::strrchr(pool->dev_path, '/');
        kv::wipe_dm_crypt(slash ? slash + 1 : pool->dev_path);
    }

    if (pool->raids && (pool->flags & POOL_MD)) {
        kv::run_captured(nullptr, 0, "systemctl", "stop", "mdadm");
        for (raid_entry **r = pool->raids; *r; ++r)
            if ((*r)->sync_action != KV_SYNC_IDLE) {
                std::string dev = std::string("/dev/") + (*r)->dev_name;
                kv::run_captured(out, sizeof out, "/sbin/mdadm", "-o", dev.c_str());
            }
        for (raid_entry **r = pool->raids; *r; ++r) {
            if (kv::wipe_md_raid(*r) != 0) {
                syslog(LOG_WARNING, "Failed to wipe RAID %s\n", (*r)->dev_name);
                array_stays = true;
            }
            sleep(1);
        }
        kv::run_captured(nullptr, 0, "systemctl", "start", "mdadm");
    }

    char key[128];
    kv::pool_fstab_key(key, sizeof key, pool->host_id, pool->name);
    if (pool->state == KV_STATE_INACTIVE) {
        // A pool that is not present is seen under its first array's name (data-0) while fstab lists it
        // under the pool's own (data): a short numeric suffix is taken off, and the line's mount directory
        // follows, unless another pool is mounted there now.
        // One seen under its own name but mounted nowhere (a power cut before its first mount) has its line
        // at /NAME the same way.
        char *dash = std::strrchr(key, '-');
        bool first_array =
            dash && std::strlen(dash) <= 3 && dash[1] >= '0' && dash[1] <= '9' && std::strlen(key) > 15;
        if (first_array || (!pool->mount[0] && std::strlen(key) > 15)) {
            if (first_array)
                *dash = '\0';
            strncpyt(pool->mount, (std::string("/") + (key + 15)).c_str(), sizeof pool->mount);
            if (is_mountpoint(pool->mount))
                pool->mount[0] = '\0';
            else
                rmdir(pool->mount);
        }
    }
    kv::fstab_remove_entry(kv::fstab_file, key, pool->mount);
    kv::run_captured(nullptr, 0, "systemctl", "daemon-reload");
    speed_limit_high();
    // The rest is done, but an array that would not stop keeps the pool on the machine with its partitions:
    // that is no deletion.
    if (array_stays) {
        errno = EBUSY;
        return -1;
    }
    return 0;
}

int export_pool(pool_entry *pool) {
    if (!pool || !kv::pool_names_valid(pool) || !pool->dev_path[0]) {
        errno = EINVAL;
        return -1;
    }
    if (kv::system_pool(pool)) {
        syslog(LOG_ERR, "Cannot export pool %s: it is the root file system, swap or on a system array\n",
               pool->name);
        errno = EINVAL;
        return -1;
    }
    syslog(LOG_INFO, "Exporting pool %s\n", pool->dev_path);
    if (pool->mount[0]) {
        int r = kv::unmount_path(pool->mount);
        if (r != 0)
            return r;
        rmdir(pool->mount);
    }

    char out[256];
    spool *sp = new_spool("export_pool", nullptr, out, sizeof out, nullptr, 0);
    if (!sp)
        return -1;
    add_spool(sp, "/bin/btrfs filesystem label %s %08d:%s", pool->dev_path, 0, pool->name);
    if (exec_spool(sp) != 0)
        syslog(LOG_WARNING, "Failed to re-label pool %s\n", pool->dev_path);

    // The stop loop never fails the export's script: whether an array stopped is asked of the kernel.
    const char *stays = nullptr;
    if (pool->raids && (pool->flags & POOL_MD))
        for (raid_entry **r = pool->raids; *r; ++r) {
            if (kv::export_md_raid((*r)->dev_name) != 0)
                syslog(LOG_WARNING, "Failed to export RAID %s\n", (*r)->dev_name);
            if (!stays && kv::array_still_there((*r)->dev_name))
                stays = (*r)->dev_name;
        }

    char key[64];
    kv::pool_fstab_key(key, sizeof key, pool->host_id, pool->name);
    kv::fstab_remove_entry(kv::fstab_file, key, pool->mount);
    // An array still running keeps the pool on this machine: no other machine may take it yet.
    if (stays) {
        syslog(LOG_ERR, "Pool %s not exported: its array %s is still there\n", pool->name, stays);
        errno = EBUSY;
        return -1;
    }
    return 0;
}

int jbod_umount(int chassis) {
    volume *vol = nullptr;
    if (volume_scan(&vol, VS_NEW) != 0 || !vol) {
        free_volume(vol);
        return -1;
    }
    for (pool_entry **p = vol->pools; p && *p; ++p) {
        pool_entry *pool = *p;
        // The system's own arrays stay. The root array's pool is called after the array ("0") unless its
        // file system carries a label, so the system flag is looked at as well as the names.
        if (std::strncmp(pool->name, "root", 4) == 0 || std::strncmp(pool->name, "swap", 4) == 0 ||
            (pool->flags & POOL_SYSTEM))
            continue;
        for (disk_entry **d = pool->disks; d && *d; ++d) {
            if ((*d)->chassis != chassis)
                continue;
            kv::unmount_path(pool->mount);
            if (pool->raids && (pool->flags & POOL_MD))
                for (raid_entry **r = pool->raids; *r; ++r) {
                    if (!kv::valid_name((*r)->dev_name))
                        continue;
                    std::string slaves = std::string("/sys/block/") + (*r)->dev_name + "/slaves";
                    if (!exists(slaves.c_str(), 'e'))
                        continue;
                    std::string dev = std::string("/dev/") + (*r)->dev_name;
                    kv::run_captured(nullptr, 0, "/sbin/mdadm", "-S", dev.c_str());
                }
            break;
        }
    }
    free_volume(vol);
    return 0;
}

} // extern "C"
