// SPDX-License-Identifier: LGPL-2.1-or-later
// The walk over the internal disks: the /dev/disk/internal links, each disk's sysfs attributes and place,
// its partitions and what is stacked on them, its free space, and (on request) its health.
#include "storage/discovery.hpp"

#include "common/files.hpp"
#include "common/handle.hpp"
#include "common/strings.hpp"
#include "disk/identify.hpp"
#include "storage/hotspare.hpp"
#include "storage/records.hpp"

#include "kavari.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace kv {

namespace {

// Each link's name describes a disk's place and identity, and the last component of its target is
// the kernel name; scan_disks needs both.
constexpr const char internal_dir[] = "/dev/disk/internal";
// Pause between disks while reading health, so that the disks do not all seek at once.
constexpr time_t pace_seconds = 7;

// A missing or unreadable attribute reads as 0, so callers cannot tell it from a real zero: a disk
// without a size then fails the minimum-size test, and one without discard attributes gets no
// discard flags.
int64_t sysfs_number(const std::string &path) {
    return read_int64(path).value_or(0);
}

// Directory entries that pass the filter, in version order (sda2 before sda10); nullopt with errno set when
// the directory cannot be listed (a fault, not a missing directory, goes to the read watches).
template <typename Keep>
std::optional<std::vector<std::string>> list_dir(const std::string &path, Keep keep) {
    Dir d{::opendir(path.c_str())};
    if (!d) {
        int e = errno;
        note_read_fault(e);
        errno = e;
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent *e = ::readdir(d.get());
        if (!e)
            break;
        if (keep(e->d_name))
            names.emplace_back(e->d_name);
    }
    if (errno != 0) {
        int e = errno;
        note_read_fault(e);
        errno = e;
        return std::nullopt;
    }
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return strverscmp(a.c_str(), b.c_str()) < 0;
    });
    return names;
}

// Owns the scan's blkid cache; releasing it writes the cache file.
struct Cache {
    // Null means nothing to release. scan_disks gives the cache back early and resets this to
    // null, so the destructor acts only on the paths that leave before that.
    blkid_cache c = nullptr;
    Cache() = default;
    Cache(const Cache &) = delete;
    Cache &operator=(const Cache &) = delete;
    ~Cache() {
        if (c)
            blkid_put_cache(c);
    }
};

// The sectors left behind the highest used sector, after 8-sector alignment and the end reserve of the
// backup partition table.
int64_t free_sectors(int64_t sectors, int64_t highest_end, int sector_size, bool *large_sectors) {
    // The first multiple of 8 strictly above the inclusive end sector: 9437247 gives 9437248,
    // while 9437248 gives 9437256.
    int64_t next = (highest_end + 8) / 8 * 8;
    int64_t free;
    *large_sectors = sector_size > 512;
    // Sector counts stay in 512-byte units in both branches. With larger sectors the result is
    // also rounded down to a multiple of 8, that is to whole 4 KiB blocks.
    if (!*large_sectors)
        free = sectors - next - gpt_reserve_512;
    else
        free = (sectors - next - gpt_reserve_4k) / 8 * 8;
    // A disk used up to its end would come out negative because of the reserve, so it reports 0.
    return free < 0 ? 0 : free;
}

// Disks that the model's rule puts in the same bay (the disks of one virtio SCSI host under the KVM rule) all
// stay in the scan; each one after the first of its bay is logged.  The disks are sorted by chassis and slot.
void note_shared_bays(disk_entry *const *disks, int count) {
    const disk_entry *first_of_bay = nullptr;
    for (int i = 0; i < count; ++i) {
        const disk_entry *d = disks[i];
        if (!first_of_bay || first_of_bay->chassis != d->chassis || first_of_bay->slot != d->slot)
            first_of_bay = d;
        else if (d->slot >= 0)
            syslog(LOG_WARNING, "WARNING: %s shares bay %d:%d with %s\n", d->name, d->chassis, d->slot,
                   first_of_bay->name);
    }
}

// Health of the count disks from index first on: the disks this scan appended.
void read_health(volume *vol, size_t first, int count, unsigned int flags) {
    for (int i = 0; i < count; ++i) {
        disk_entry *d = vol->disks[first + static_cast<size_t>(i)];
        if (disk_is_down(d) > 0) {
            d->flags |= DISK_DOWN;
            continue;
        }
        errno = 0;
        if (get_smart_data(d->name, d->smart) < 0)
            note_read_fault(errno, ReadKind::device); // the disk could not be opened: no descriptor or memory
        if ((flags & VS_PACE) && i > 0) {
            timespec t{pace_seconds, 0};
            // A signal during the pause means the caller wants the scan over: the remaining disks go unread.
            if (nanosleep(&t, nullptr) != 0)
                return;
        }
        d->ata_errors = get_ata_errors(d);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Small readers

std::optional<std::string> read_sysfs_word(const std::string &path) noexcept {
    try {
        auto text = read_text(path, 4096);
        if (!text)
            return std::nullopt;
        size_t end = 0;
        // Cutting at the first white space strips the padding of SCSI vendor texts, so "ATA     "
        // becomes "ATA" and can be compared exactly. Text that begins with white space gives an
        // empty word, not nullopt.
        while (end < text->size() && !is_space((*text)[end]))
            ++end;
        text->resize(end);
        return text;
    } catch (...) {
        return std::nullopt;
    }
}

int64_t read_dev_number(const std::string &path) noexcept {
    Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) {
        note_read_fault(errno);
        return -errno;
    }
    char buf[64];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n < 0) {
        note_read_fault(errno);
        return -errno;
    }
    buf[n] = '\0';
    unsigned int major = 0, minor = 0;
    if (std::sscanf(buf, "%u:%u", &major, &minor) != 2)
        return -EINVAL;
    return static_cast<int64_t>(makedev(major, minor));
}

void parse_internal_link(std::string_view link_name, disk_entry *disk) noexcept {
    if (!disk)
        return;
    char buf[256];
    // The view need not be null-terminated, so it is copied for sscanf; names beyond 255
    // characters are cut.
    size_t n = std::min(link_name.size(), sizeof buf - 1);
    std::memcpy(buf, link_name.data(), n);
    buf[n] = '\0';
    disk->rpm = 0;
    int rpm = 0;
    // sscanf stores fields from left to right and stops at the first mismatch. An empty field
    // stops it, and so does an overlong one: after 40 characters of model it expects a colon. The
    // widths exclude the terminator, so model, serial and firmware need room for 41, 21 and 9
    // bytes.
    if (std::sscanf(buf, "%d:%d:%40[^:]:%20[^:]:%8[^:]:%d", &disk->chassis, &disk->slot, disk->model,
                    disk->serial, disk->firmware, &rpm) == 6)
        disk->rpm = rpm;
}

// ---------------------------------------------------------------------------------------------------------------
// The walk

int scan_holders(const char *name, int number, disk_entry *disk, raid_entry *array,
                 blkid_cache cache) noexcept {
    if (!name || !disk)
        return -EINVAL;
    try {
        std::string dir = std::string("/sys/block/") + name;
        if (number > 0) {
            // Appended piece by piece: "/" + a temporary string makes GCC 12 at -O3 warn falsely
            // (-Wrestrict) inside std::string's operator+.
            dir += '/';
            dir += name;
            dir += std::to_string(number);
        }
        dir += "/holders";
        auto holders = list_dir(dir, [](const char *n) { return n[0] != '.'; });
        if (!holders)
            return -errno;
        int count = 0;
        for (const std::string &h : *holders) {
            int64_t devno = read_dev_number(dir + "/" + h + "/dev");
            uint64_t dev = devno > 0 ? static_cast<uint64_t>(devno) : 0;
            ++count;
            raid_entry *upper = array;
            if (devno > 0 && major(dev) == 9) {
                upper = read_md_array(h.c_str(), disk, number, cache);
                if (!upper)
                    continue;
                // The member itself tells what the stopped array is.
                if (upper->state == KV_STATE_INACTIVE)
                    return 0;
            } else if (h.starts_with("dm-")) {
                note_dm_holder(h.c_str(), disk, array);
            }
            int above = scan_holders(h.c_str(), 0, disk, upper, cache);
            if (above > 0)
                count += above;
            else
                attach_filesystem(h.c_str(), disk, upper, dev, cache);
        }
        return count;
    } catch (...) {
        note_read_fault(ENOMEM);
        return -ENOMEM;
    }
}

int scan_disk(const char *name, disk_entry *disk, unsigned int flags, blkid_cache cache) noexcept {
    if (!name || !disk || !disk->vol)
        return -EINVAL;
    try {
        strncpyt(disk->name, name, sizeof disk->name);
        const std::string dir = std::string("/sys/block/") + disk->name;

        ReadWatch size_read;
        disk->sectors = sysfs_number(dir + "/size");
        // A size that could not be read is no small disk: the scan fails, nothing to say about the disk.
        if (size_read.fault())
            return -1;
        if (disk->sectors < 0) {
            syslog(LOG_INFO, "ERROR: %s sectors < 0 (%lld)\n", disk->name,
                   static_cast<long long>(disk->sectors));
            return -1;
        }
        if (disk->sectors < min_disk_sectors) {
            syslog(LOG_INFO, "ERROR: %s sectors too small (%lld < %lld)\n", disk->name,
                   static_cast<long long>(disk->sectors), static_cast<long long>(min_disk_sectors));
            return -EINVAL;
        }

        if (int64_t dev = read_dev_number(dir + "/dev"); dev >= 0)
            disk->dev = static_cast<uint64_t>(dev);
        if (auto stat = read_line(dir + "/stat")) {
            unsigned long reads = 0, writes = 0;
            if (std::sscanf(stat->c_str(), "%lu %*u %*u %*u %lu", &reads, &writes) == 2) {
                disk->reads = static_cast<uint32_t>(reads);
                disk->writes = static_cast<uint32_t>(writes);
            }
        }

        if (flags & VS_IDENTIFY) {
            errno = 0;
            if (get_disk_identify(disk->name, disk) != 0)
                note_read_fault(errno,
                                ReadKind::device); // the disk could not be opened: no descriptor or memory
        } else {
            int chassis = disk->chassis, slot = disk->slot;
            get_disk_location(disk->name, nullptr, &chassis, &slot);
            disk->chassis = chassis;
            disk->slot = slot;
        }
        if (disk->chassis < 0)
            return -ENXIO;

        disk->type = disk_type_of(read_sysfs_word(dir + "/device/vendor").value_or("") == "ATA", disk->rpm);

        if (sysfs_number(dir + "/queue/discard_max_hw_bytes") > 0) {
            disk->flags |= DISK_DISCARD;
            if (sysfs_number(dir + "/queue/discard_zeroes_data") > 0)
                disk->flags |= DISK_DISCARD_ZEROES;
        }

        volume *vol = disk->vol;
        if (chassis_entry *group = get_chassis_entry(&vol->chassis, disk->chassis)) {
            disk->group = group;
            group->vol = vol;
            list_append(&group->disks, disk);
        }

        // Partitions of SCSI-named disks only (sda1 ... sdz12).
        auto entries = list_dir(dir, [](const char *n) { return n[0] == 's' && n[1] == 'd'; });
        if (!entries)
            return -ENXIO;
        const std::string_view disk_name(disk->name);
        int64_t highest_end = min_disk_sectors;
        for (const std::string &part : *entries) {
            if (!part.starts_with(disk_name))
                continue;
            const std::string pdir = dir + "/" + part;
            int64_t number = sysfs_number(pdir + "/partition");
            int64_t start = sysfs_number(pdir + "/start");
            int64_t size = sysfs_number(pdir + "/size");
            int64_t end = start + size - 1;
            if (number < 1 || number > INT32_MAX || end < 0 || size < 0)
                continue;
            auto type = blkid_tag(cache, "TYPE", part.c_str());
            bool member = type && *type == "linux_raid_member";
            if (member)
                if (auto label = blkid_tag(cache, "LABEL", part.c_str()))
                    if (uint32_t id = label_host_id(*label))
                        disk->host_id = id;

            int held = scan_holders(disk->name, static_cast<int>(number), disk, nullptr, cache);
            bool used = held != 0;
            if (held == 0 && type) {
                int64_t devno = read_dev_number(pdir + "/dev");
                uint64_t dev = devno > 0 ? static_cast<uint64_t>(devno) : 0;
                if (!member) {
                    used = attach_filesystem(part.c_str(), disk, nullptr, dev, cache) != 0;
                } else if (raid_entry *array = examine_md_member(part.c_str(), disk)) {
                    attach_filesystem(part.c_str(), disk, array, dev, cache);
                    used = true;
                }
            }
            if (used) {
                disk->last_part = std::max(disk->last_part, static_cast<int32_t>(number));
                highest_end = std::max(highest_end, end);
            }
        }

        bool large = false;
        disk->free = free_sectors(disk->sectors, highest_end, get_sector_size(disk->name), &large);
        if (large)
            disk->flags |= DISK_4K;

        if (disk->last_part == 0) {
            // Without a prober for the mark, blkid sees no type on a marked disk: the mark itself decides.
            auto type = blkid_tag(cache, "TYPE", disk->name);
            if (type ? *type == "quentra_global_hotspare" : has_hot_spare_mark(disk->name))
                disk->flags |= DISK_GLOBAL_SPARE;
        }
        return 0;
    } catch (...) {
        note_read_fault(ENOMEM);
        return -ENOMEM;
    }
}

int scan_disks(volume *vol, unsigned int flags) noexcept {
    if (!vol)
        return -EINVAL;
    Cache cache;
    if (int err = blkid_get_cache(&cache.c, nullptr); err < 0)
        return err;
    if (flags & VS_PROBE)
        blkid_probe_all(cache.c);
    BlkidTagMemo tags(cache.c);

    // Every read of the walk that could not be done (out of descriptors or memory, an I/O error) fails the
    // scan: taken for "nothing there" it would hand back a machine with disks, arrays or pools missing.
    ReadWatch watch;
    // A kept volume already holds the disks of an earlier scan; this scan's disks are appended behind them.
    const size_t first = list_count(vol->disks);
    int count = 0;
    bool lowered = false;
    try {
        auto links = list_dir(internal_dir, [](const char *n) { return n[0] != '.'; });
        // No directory: no internal disk.
        if (!links && !watch.fault())
            return 0;
        if (links) {
            speed_limit_low();
            lowered = true;
        }
        for (const std::string &link : links ? *links : std::vector<std::string>{}) {
            char target[128];
            ssize_t n = ::readlink((std::string(internal_dir) + "/" + link).c_str(), target, sizeof target);
            if (n < 0)
                note_read_fault(errno); // a link removed since the listing is a disk that has gone
            // A target cut short could name another disk.
            if (n <= 0 || static_cast<size_t>(n) >= sizeof target)
                continue;
            target[n] = '\0';
            const char *base = std::strrchr(target, '/');
            base = base ? base + 1 : target;

            disk_entry *disk = new_disk_entry();
            add_disk_entry(disk, &vol->disks);
            disk->vol = vol;
            parse_internal_link(link, disk);
            if (scan_disk(base, disk, flags, cache.c) != 0)
                drop_last_disk(vol);
            else
                ++count;
            if (watch.fault())
                break;
        }
    } catch (...) {
        note_read_fault(ENOMEM);
    }
    blkid_put_cache(cache.c);
    cache.c = nullptr;
    if (lowered)
        speed_limit_high();
    if (int fault = watch.fault()) {
        errno = fault;
        return -1;
    }

    if (count > 0) {
        disk_entry **begin = vol->disks + first;
        std::stable_sort(begin, begin + count, [](const disk_entry *a, const disk_entry *b) {
            return a->chassis != b->chassis ? a->chassis < b->chassis : a->slot < b->slot;
        });
        note_shared_bays(begin, count);
    }
    if (flags & VS_HEALTH)
        read_health(vol, first, count, flags);
    if (int fault = watch.fault()) {
        errno = fault;
        return -1;
    }
    return count;
}

} // namespace kv
