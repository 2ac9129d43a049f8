// SPDX-License-Identifier: LGPL-2.1-or-later
// Building blocks of a pool between a prepared disk and a file system: the md array over data partitions
// and the LUKS container on an array.
#include "pool/arrays.hpp"

#include "common/files.hpp"
#include "common/names.hpp"
#include "common/strings.hpp"
#include "pool/hostid.hpp"
#include "pool/partition.hpp"

#include "kavari.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace kv {

namespace {

// Longest mdadm create line.
constexpr size_t max_command = 4096;

// Levels whose arrays are cut into chunks; mdadm refuses a chunk size for the others (RAID 1).
bool level_has_chunks(unsigned int level) {
    return level == KV_LEVEL_0 || level == KV_LEVEL_5 || level == KV_LEVEL_6 || level == KV_LEVEL_10;
}

// Device paths that go into shell text: absolute, and each component a name the validator accepts.
bool valid_device_path(const char *path) {
    if (!path || path[0] != '/')
        return false;
    std::string_view rest(path + 1);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        if (!valid_name(rest.substr(0, slash)))
            return false;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

// Where btrfs tools look for a superblock besides the primary one 64 KiB in (which wipefs erases): the start
// of the device, where a zoned file system keeps its superblock, and the copies at 64 MiB and 256 GiB.
constexpr off_t btrfs_superblock_offsets[] = {0, off_t{64} << 20, off_t{256} << 30};
constexpr off_t btrfs_magic_offset = 0x40;
constexpr char btrfs_magic[8] = {'_', 'B', 'H', 'R', 'f', 'S', '_', 'M'};

// Whether the 8 bytes at an offset of the open device are the btrfs magic.
bool has_btrfs_magic(int fd, off_t size, off_t at) {
    char magic[sizeof btrfs_magic];
    return size >= at + off_t{sizeof magic} && ::pread(fd, magic, sizeof magic, at) == off_t{sizeof magic} &&
           std::memcmp(magic, btrfs_magic, sizeof magic) == 0;
}

// wipefs erases the signatures libblkid reports, and for btrfs on a device that is not zoned that is the
// primary superblock alone. An array made on sectors that held an earlier array can still carry an old
// superblock where btrfs-progs also looks: at the very start when the new array's data begins at another
// offset than the old one's, or as the copies further in. btrfs device add then refuses the array ("contains
// zoned btrfs signature but was not detected by blkid", "use the -f option to force overwrite"), so disks
// that once carried a pool could not join another. Such a superblock has its magic erased the way wipefs
// erases the primary's. The array is looked at read-only first, so that one without old superblocks is not
// opened for writing at all.
void erase_old_btrfs_superblocks(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_WARNING, "md_create_raid: cannot open %s to look for old btrfs superblocks: %m\n",
               path.c_str());
        return;
    }
    off_t size = ::lseek(fd, 0, SEEK_END);
    bool found = false;
    for (off_t at : btrfs_superblock_offsets)
        found = found || has_btrfs_magic(fd, size, at + btrfs_magic_offset);
    ::close(fd);
    if (!found)
        return;

    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_WARNING, "md_create_raid: cannot open %s to clear old btrfs superblocks: %m\n",
               path.c_str());
        return;
    }
    size = ::lseek(fd, 0, SEEK_END);
    for (off_t at : btrfs_superblock_offsets) {
        if (!has_btrfs_magic(fd, size, at + btrfs_magic_offset))
            continue;
        static constexpr char zeros[sizeof btrfs_magic] = {};
        if (::pwrite(fd, zeros, sizeof zeros, at + btrfs_magic_offset) != off_t{sizeof zeros})
            syslog(LOG_WARNING, "md_create_raid: cannot clear the old btrfs superblock at %lld on %s: %m\n",
                   static_cast<long long>(at), path.c_str());
        else
            syslog(LOG_INFO, "md_create_raid: cleared an old btrfs superblock at %lld on %s\n",
                   static_cast<long long>(at), path.c_str());
    }
    if (::fsync(fd) != 0)
        syslog(LOG_WARNING, "md_create_raid: cannot flush %s: %m\n", path.c_str());
    ::close(fd);
}

} // namespace

bool skip_init_requested() noexcept {
    auto cmdline = read_text("/proc/cmdline", 4096);
    return cmdline && cmdline->find(" skip_init") != std::string::npos;
}

} // namespace kv

extern "C" {

int md_create_raid(raid_entry *raid) {
    if (!raid || !raid->disks || !raid->disks[0] || !kv::valid_name(raid->name)) {
        errno = EINVAL;
        return -1;
    }
    const bool clean = kv::skip_init_requested();
    char head[256];
    int n = std::snprintf(head, sizeof head, "/sbin/mdadm -q -C -f -R --homehost=%08x %s%s -l%s",
                          kv::machine_host_id(), raid->name, kv::level_has_chunks(raid->level) ? " -c64" : "",
                          raid_type_to_str(raid->level));
    if (n < 0 || static_cast<size_t>(n) >= sizeof head) {
        errno = EINVAL;
        return -1;
    }
    std::string cmd = head;
    if (clean)
        cmd += " --assume-clean";
    int members = 0;
    std::string list;
    for (disk_entry **d = raid->disks; *d; ++d) {
        if (!kv::valid_disk_name((*d)->name) || (*d)->last_part < 1) {
            errno = EINVAL;
            return -1;
        }
        list += " /dev/" + kv::partition_name((*d)->name, (*d)->last_part);
        if ((*d)->type != 0 && (raid->disk_type == 0 || (*d)->type < raid->disk_type))
            raid->disk_type = (*d)->type;
        ++members;
    }
    cmd += " -n" + std::to_string(members) + list;
    if (cmd.size() >= kv::max_command) {
        errno = E2BIG;
        return -1;
    }

    ::sync();
    char out[kv::max_command] = "";
    spool *sp = new_spool("md_create_raid", nullptr, out, sizeof out, nullptr, 0);
    if (!sp)
        return -1;
    add_spool(sp, "%s", cmd.c_str());
    add_spool(sp, "/sbin/udevadm settle");
    // The new array starts without the signatures a former array on the same sectors left.
    add_spool(sp, "/sbin/wipefs -a /dev/md/%s", raid->name);
    int rc = exec_spool(sp);
    if (rc != 0)
        syslog(LOG_WARNING, "%s error: %s\n", "md_create_raid", syslog_sterilize(out));
    else
        kv::erase_old_btrfs_superblocks(std::string("/dev/md/") + raid->name);
    return rc;
}

int create_dm_crypt(const char *device, const char *mapping, const pool_key *key) {
    if (!kv::valid_device_path(device) || !mapping || !kv::valid_name(mapping) || !key || !key->path ||
        !key->path[0]) {
        errno = EINVAL;
        return -1;
    }
    // The key stays in its file; only its path reaches the script, quoted. The path is absolute, so that
    // cryptsetup cannot take it for an option, and names a regular file.
    struct stat key_st;
    if (key->path[0] != '/' || (::stat(key->path, &key_st) == 0 && !S_ISREG(key_st.st_mode))) {
        syslog(LOG_WARNING, "%s: key file %s: %s\n", "create_dm_crypt", key->path, std::strerror(EINVAL));
        errno = EINVAL;
        return -1;
    }
    if (::access(key->path, R_OK) != 0) {
        int e = errno;
        syslog(LOG_WARNING, "%s: key file %s: %s\n", "create_dm_crypt", key->path, std::strerror(e));
        errno = e;
        return -1;
    }
    const std::string keyfile = kv::shell_quote(key->path);
    char out[256] = "";
    spool *sp = new_spool("create_dm_crypt", "YES", out, sizeof out, nullptr, 0);
    if (!sp)
        return -1;
    add_spool(sp, "/sbin/cryptsetup -c aes luksFormat %s %s", device, keyfile.c_str());
    add_spool(sp, "/sbin/cryptsetup luksOpen -d %s %s %s", keyfile.c_str(), device, mapping);
    int rc = exec_spool(sp);
    if (rc != 0) {
        syslog(LOG_WARNING, "%s error: %s\n", "create_dm_crypt", syslog_sterilize(out));
        return rc;
    }
    if (writetofile("/etc/crypttab", "a", "%s %s search\n", mapping, device) != 0) {
        syslog(LOG_WARNING, "%s crypttab error: %s\n", "create_dm_crypt", std::strerror(errno));
        return -1;
    }
    return 0;
}

} // extern "C"
