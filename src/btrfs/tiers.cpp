// SPDX-License-Identifier: LGPL-2.1-or-later
// Btrfs device tiers: telling the file system which of its devices sit on solid-state media and serve as the
// fast tier, reading that back, and the file system's tier flag (what goes to the fast tier).  The kernel
// side is an extension of the appliance kernel; on a kernel without it every request fails and is logged.
#include "btrfs/tiers.hpp"

#include "common/handle.hpp"
#include "kavari.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <syslog.h>

namespace kv::btrfs {
namespace {

// An entry with an empty mount path or another file system type is passed over silently, so
// btrfs_set_dev_types sends nothing for it.
bool is_btrfs_pool(const pool_entry *pool) {
    return pool->mount[0] != '\0' && pool->fs_type == KV_FS_BTRFS;
}

Fd open_mount(const pool_entry *pool) {
    return Fd(::open(pool->mount, O_RDONLY | O_CLOEXEC));
}

// The comparison relies on the numeric order of the disk types: whatever is numbered above
// KV_DISK_SAS_15K counts as solid state, so the value given to a new type decides its tier.
bool solid_state(const raid_entry *array) {
    return array->disk_type > KV_DISK_SAS_15K;
}

// The format must match the arguments: b and c are passed on only when c is 0 or more, otherwise
// the format may consume a alone. A text that would be cut off is emptied and reported as false,
// so a shortened device path is never left behind.
template <size_t N>
bool format_into(char (&text)[N], const char *fmt, const char *a, long b = -1, int c = -1) {
    int n = c >= 0 ? std::snprintf(text, N, fmt, a, b, c) : std::snprintf(text, N, fmt, a);
    if (n < 0 || static_cast<size_t>(n) >= N) {
        text[0] = '\0';
        return false;
    }
    return true;
}

// Bytes per unit of the amounts `btrfs fi show` prints; 0 for a unit it does not print.
double unit_bytes(std::string_view unit) {
    static constexpr struct {
        const char *name;
        double bytes;
    } units[] = {
        {"B", 1.0},
        {"KiB", 1024.0},
        {"MiB", 1048576.0},
        {"GiB", 1073741824.0},
        {"TiB", 1099511627776.0},
        {"PiB", 1125899906842624.0},
        {"EiB", 1152921504606846976.0},
        {"kB", 1e3},
        {"MB", 1e6},
        {"GB", 1e9},
        {"TB", 1e12},
        {"PB", 1e15},
        {"EB", 1e18},
    };
    // The match is exact, case included, so "kB" is 1000 bytes while "KB" is unknown and gives 0.
    for (const auto &u : units)
        if (unit == u.name)
            return u.bytes;
    return 0.0;
}

// A decimal number such as "104.00" (an optional minus, digits, an optional point and digits) at the start
// of WORD, read without the caller's locale; the number of characters it takes, 0 when there is none.  The
// digits are taken as one integer and divided once by the power of ten of the fraction, so that every amount
// btrfs prints (far fewer than 16 digits) comes out correctly rounded.  Written out rather than with the
// standard library's floating-point from_chars, which would bring the maths library into every program that
// links the library, kvutil's start at every disk hot-plug among them.
size_t read_fixed(std::string_view word, double *v) {
    size_t i = word.starts_with('-') ? 1 : 0, digits = 0, fraction = 0;
    unsigned long long mantissa = 0;
    bool point = false;
    for (; i < word.size(); ++i) {
        char c = word[i];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9')
            break;
        if (mantissa > (~0ULL - 9) / 10)
            return 0; // more digits than any amount has
        mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
        ++digits;
        fraction += point;
    }
    if (digits == 0)
        return 0;
    double scale = 1;
    for (size_t k = 0; k < fraction; ++k)
        scale *= 10;
    *v = static_cast<double>(mantissa) / scale * (word.starts_with('-') ? -1 : 1);
    return i;
}

// An amount such as "104.00MiB" in bytes; false when it is not a number followed by a known unit.
bool amount_bytes(std::string_view word, double *bytes) {
    double v = 0;
    size_t taken = read_fixed(word, &v);
    if (taken == 0)
        return false;
    double unit = unit_bytes(word.substr(taken));
    if (unit == 0.0)
        return false;
    *bytes = v * unit;
    return true;
}

// The word after the first occurrence of " KEY " in the line.
std::string_view word_after(std::string_view line, std::string_view key) {
    // The blanks inside the key are part of the match, which keeps it from hitting the middle of a
    // longer word.
    size_t at = line.find(key);
    if (at == std::string_view::npos)
        return {};
    std::string_view rest = line.substr(at + key.size());
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return {};
    rest = rest.substr(start);
    return rest.substr(0, rest.find_first_of(" \t"));
}

} // namespace

// RAID_TIER has to be up to date before this runs, since it becomes the last field. An unencrypted
// array named vol1 with disk type 5 and the flag set gives "/dev/md/vol1:5:1".
bool set_dev_type_text(const raid_entry *array, char (&text)[sizeof(VolArgs::text)]) noexcept {
    const char *fmt = (array->flags & RAID_CRYPT) ? "/dev/mapper/%s:%ld:%d" : "/dev/md/%s:%ld:%d";
    return format_into(text, fmt, array->name, static_cast<long>(array->disk_type),
                       (array->flags & RAID_TIER) ? 1 : 0);
}

bool get_dev_type_text(const pool_entry *pool, const raid_entry *array,
                       char (&text)[sizeof(VolArgs::text)]) noexcept {
    // Encryption is read from the pool's flags here, while set_dev_type_text reads the array's
    // own.
    if (pool->flags & POOL_CRYPT)
        return format_into(text, "/dev/mapper/%s", array->name);
    return format_into(text, "/dev/%s", array->dev_name);
}

bool show_has_free_chunks(std::string_view text) noexcept {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline is still examined; the remaining text then becomes empty
        // and ends the loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

        // "\tdevid    1 size 300.00MiB used 104.00MiB path /dev/loop0"
        size_t lead = line.find_first_not_of(" \t");
        if (lead == std::string_view::npos || line.substr(lead, 6) != "devid ")
            continue;
        double size = 0, used = 0;
        // A device line whose amounts cannot be read is skipped, not treated as an error, so the
        // other devices still count.
        if (!amount_bytes(word_after(line, " size "), &size) ||
            !amount_bytes(word_after(line, " used "), &used))
            continue;
        // One device is enough: 104 MiB used of 300 MiB returns true at once, while a device with
        // both amounts equal leaves the search going.
        if (used < size)
            return true;
    }
    return false;
}

} // namespace kv::btrfs

extern "C" {

void btrfs_set_dev_types(pool_entry *pool) {
    if (!pool || !pool->raids || !kv::btrfs::is_btrfs_pool(pool))
        return;
    kv::Fd fd = kv::btrfs::open_mount(pool);
    if (!fd)
        return;
    // One block serves every request; each text written into it is terminated.
    static_assert(sizeof(kv::btrfs::VolArgs) == 4096);
    kv::btrfs::VolArgs args;
    // The request carries the whole 4096-byte block, so the bytes behind the text are cleared too.
    std::memset(&args, 0, sizeof args);
    // The array list ends with a null pointer.
    for (raid_entry **r = pool->raids; *r; ++r) {
        if (!kv::btrfs::set_dev_type_text(*r, args.text)) {
            syslog(LOG_WARNING, "Failed to set BTRFS_IOC_SET_DEV_TYPE to %s: %d\n", (*r)->name, ENAMETOOLONG);
            continue;
        }
        args.word = 0;
        // A refused request is only logged and the loop goes on, so one failing array does not
        // keep the others from being set.
        if (::ioctl(fd.get(), kv::btrfs::ioc_set_dev_type, &args) < 0)
            syslog(LOG_WARNING, "Failed to set BTRFS_IOC_SET_DEV_TYPE to %s: %d\n", args.text, errno);
    }
}

// Returns 0 both for a device outside the tier and for any failure, so a caller cannot tell the
// two apart.
int btrfs_dev_tier_enabled(const pool_entry *pool, const raid_entry *raid) {
    if (!pool || !raid)
        return 0;
    kv::btrfs::VolArgs args;
    std::memset(&args, 0, sizeof args);
    if (pool->mount[0] == '\0')
        return 0;
    kv::Fd fd = kv::btrfs::open_mount(pool);
    if (!fd)
        return 0;
    if (!kv::btrfs::get_dev_type_text(pool, raid, args.text))
        return 0;
    if (::ioctl(fd.get(), kv::btrfs::ioc_get_dev_type, &args) < 0) {
        syslog(LOG_WARNING, "Failed to get device type for %s: %d\n", args.text, errno);
        return 0;
    }
    // The kernel's answer comes back in the same block. Other bits of the word are ignored: 0x105
    // gives 1, 0x005 gives 0.
    return (args.word & kv::btrfs::dev_type_tier_bit) ? 1 : 0;
}

// Recomputes RAID_TIER for each array from its disk type, then sends the result to the kernel. The
// flags must be settled first because the device texts are built from them; they change even when
// the pool is not a mounted btrfs one.
void btrfs_set_dev_tier(pool_entry *pool) {
    if (!pool || !pool->raids || !pool->raids[0])
        return;
    for (raid_entry **r = pool->raids; *r; ++r) {
        (*r)->flags &= ~RAID_TIER;
        if (kv::btrfs::solid_state(*r)) {
            (*r)->flags |= RAID_TIER;
            syslog(LOG_INFO, "Setting pool %s tier dev to %s\n", pool->name, (*r)->dev_name);
        }
    }
    btrfs_set_dev_types(pool);
}

// Any value other than the two named ones reads as "Disable", including an invalid flag.
const char *btrfs_tier_flag_to_str(int flag) {
    switch (flag) {
    case BTRFS_TIER_METADATA:
        return "Metadata";
    case BTRFS_TIER_DATA:
        return "Data";
    default:
        return "Disable";
    }
}

// The words are matched exactly, case included; null or any other text gives BTRFS_TIER_INVALID.
unsigned int str_to_btrfs_tier_flag(const char *text) {
    if (!text)
        return BTRFS_TIER_INVALID;
    if (std::strcmp(text, "Metadata") == 0)
        return BTRFS_TIER_METADATA;
    if (std::strcmp(text, "Data") == 0)
        return BTRFS_TIER_DATA;
    if (std::strcmp(text, "Disable") == 0)
        return BTRFS_TIER_DISABLE;
    return BTRFS_TIER_INVALID;
}

int btrfs_set_tier_flag(const pool_entry *pool, unsigned int flag) {
    if (!pool || flag > BTRFS_TIER_DATA)
        return -EINVAL;
    if (!(pool->flags & POOL_TIERED) && flag != BTRFS_TIER_DISABLE) {
        syslog(LOG_WARNING, "%s is not a tier volume, skip set tier\n", pool->name);
        return -EINVAL;
    }
    if (pool->mount[0] == '\0')
        return -EINVAL;
    kv::Fd fd = kv::btrfs::open_mount(pool);
    if (!fd)
        return -1;
    uint32_t value = flag;
    int r = ::ioctl(fd.get(), kv::btrfs::ioc_set_tier, &value);
    if (r < 0)
        syslog(LOG_WARNING, "Failed setting %s as tier device: %d\n", pool->dev_path, errno);
    return r;
}

int btrfs_get_tier_flag(const pool_entry *pool) {
    if (!pool || pool->mount[0] == '\0')
        return -EINVAL;
    kv::Fd fd = kv::btrfs::open_mount(pool);
    if (!fd) {
        syslog(LOG_ERR, "Failed to open %s : %d\n", pool->dev_path, errno);
        return 0;
    }
    uint32_t value = 0;
    if (::ioctl(fd.get(), kv::btrfs::ioc_get_tier, &value) < 0) {
        syslog(LOG_ERR, "Failed to get tier from %s : %d\n", pool->dev_path, errno);
        value = 0;
    }
    return static_cast<int>(value);
}

int btrfs_has_free_chunks(const char *target) {
    if (!target)
        return 0;
    // Zeroed so that the buffer reads as empty text if nothing is written to it.
    char out[2048] = {};
    int status = exec_cmd("btrfs", nullptr, out, sizeof out, nullptr, 0, "fi", "show", target, nullptr);
    // A failed command gives the same 0 as a file system with no unallocated space.
    if (status != 0)
        return 0;
    return kv::btrfs::show_has_free_chunks(out) ? 1 : 0;
}

} // extern "C"
