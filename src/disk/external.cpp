// SPDX-License-Identifier: LGPL-2.1-or-later
// External storage and device removal: the USB, eSATA and SD/MMC port of a block device on each hardware
// model; the scripts that release a USB share and make the kernel forget a disk; the spin-down state; the
// write protection of the boot flash; and a pool's resync progress.
#include "disk/external.hpp"

#include "common/files.hpp"
#include "common/handle.hpp"
#include "common/names.hpp"
#include "disk/location.hpp"
#include "kavari.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <new>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kv {
namespace {

// A port prefix and the location it names.  The prefixes are the start of the USB port path: "B-P/" for port
// P of bus B, "1-1/1-1.P" for port P of the hub on port 1 of bus 1.
struct UsbPort {
    const char *prefix;
    int location;
};

// Model groups are lists of type ids ended by 0; port lists end with a null prefix.  Within a group the hub
// forms come first, since "1-1/" would also match a device behind the hub.
struct UsbGroup {
    std::array<unsigned, 6> types;
    std::array<UsbPort, 10> ports;
};

constexpr UsbGroup usb_groups[] = {
    {{1, 4}, {{{"1-2/", 1}, {"2-3/", 5}, {"2-2/", 6}}}},
    {{2}, {{{"6-1/", 1}, {"7-1/", 1}, {"1-3/", 5}, {"1-2/", 6}}}},
    {{3}, {{{"2-4/", 1}, {"2-2/", 3}, {"2-3/", 4}}}},
    {{5}, {{{"2-4/", 1}, {"2-3/", 3}, {"2-2/", 4}}}},
    {{6}, {{{"1-1/", 1}, {"2-1/", 3}, {"3-1/", 3}, {"4-2/", 4}, {"2-2/", 4}, {"3-2/", 4}}}},
    {{8, 9, 10, 30}, {{{"1-1/1-1.1", 1}, {"2-2/", 3}, {"3-2/", 3}, {"2-1/", 4}, {"3-1/", 4}}}},
    {{15, 16}, {{{"1-3/", 1}, {"3-1/", 1}, {"4-1/", 3}, {"5-1/", 3}, {"4-2/", 4}, {"5-2/", 4}}}},
    {{17}, {{{"1-3/", 1}, {"3-1/", 1}, {"4-2/", 5}, {"5-2/", 5}, {"4-1/", 6}, {"5-1/", 6}}}},
    {{18, 29}, {{{"1-1/", 1}, {"3-2/", 5}, {"4-2/", 5}, {"3-1/", 6}, {"4-1/", 6}}}},
    {{19, 20}, {{{"1-1/", 1}, {"3-1/", 3}, {"2-1/", 3}, {"3-2/", 4}, {"2-2/", 4}}}},
    {{21, 22}, {{{"1-1/", 1}, {"2-1/", 1}, {"1-2/", 3}, {"2-2/", 3}, {"1-3/", 4}, {"2-3/", 4}}}},
    {{23}, {{{"1-2/", 3}, {"2-2/", 3}, {"1-1/", 4}, {"2-1/", 4}}}},
    {{24, 25, 26}, {{{"5-1/", 1}, {"1-1/", 3}, {"2-1/", 3}, {"3-1/", 4}, {"4-1/", 4}}}},
    {{27, 28, 43},
     {{{"1-1/1-1.5", 1}, {"1-1/1-1.6", 7}, {"3-2/", 3}, {"4-2/", 3}, {"3-1/", 4}, {"4-1/", 4}}}},
    {{31, 34, 35, 36}, {{{"2-1/", 1}, {"3-1/", 1}, {"2-3/", 5}, {"3-5/", 5}, {"2-2/", 6}, {"3-2/", 6}}}},
    {{32, 33, 37, 44, 45}, {{{"1-2/", 1}, {"2-2/", 1}, {"1-5/", 3}, {"2-5/", 3}, {"1-6/", 4}, {"2-6/", 4}}}},
    {{38, 39}, {{{"1-3/", 1}, {"2-3/", 1}, {"1-4/", 2}, {"2-4/", 2}}}},
    {{40, 41}, {{{"1-3/", 1}, {"2-4/", 1}, {"1-4/", 2}, {"2-3/", 2}}}},
    {{42}, {{{"1-2/", 1}, {"2-2/", 1}, {"1-5/", 3}, {"2-5/", 3}, {"1-4/", 4}, {"2-4/", 4}}}},
};

// libata port number and the location of that eSATA port.
struct EsataPort {
    int port;
    int location;
};

struct EsataGroup {
    std::array<unsigned, 6> types;
    std::array<EsataPort, 4> ports; // ended by port 0
};

constexpr EsataGroup esata_groups[] = {
    {{6}, {{{5, 3}, {6, 4}}}},
    {{15, 16}, {{{5, 2}, {6, 1}}}},
    {{17}, {{{7, 6}, {8, 5}}}},
    {{18, 29}, {{{9, 6}, {10, 5}, {7, 4}}}},
    {{19}, {{{3, 2}}}},
    {{20, 21, 22}, {{{5, 2}}}},
    {{27, 28, 30}, {{{10, 3}, {9, 4}}}},
    {{31, 38, 39, 40, 41}, {{{8, 2}}}},
    {{32, 33, 37, 44, 45}, {{{14, 3}, {13, 4}}}},
    {{34}, {{{6, 2}}}},
    {{35, 36}, {{{12, 2}}}},
};

// The one model with an SD card slot, and the MMC controller that serves it.
constexpr unsigned sd_slot_model = 23;
constexpr int sd_slot_controller = 0;
constexpr int sd_slot_location = 1;

template <typename Group, size_t N>
const Group *group_of(const Group (&groups)[N], unsigned systype) noexcept {
    if (systype == 0)
        return nullptr;
    for (const Group &g : groups)
        for (unsigned t : g.types) {
            if (t == 0)
                break;
            if (t == systype)
                return &g;
        }
    return nullptr;
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// The decimal number at the start of the text, or -1 when it does not start with a digit.
int digits_at(std::string_view text) noexcept {
    if (text.empty() || !is_digit(text.front()))
        return -1;
    return leading_number(text);
}

// The number of the MMC controller in a path "…/mmc_host/mmcN/…", or -1.
int mmc_controller(std::string_view link, size_t host_pos) noexcept {
    std::string_view rest = link.substr(host_pos + std::string_view("/mmc_host").size());
    constexpr std::string_view mmc = "/mmc";
    if (rest.substr(0, mmc.size()) != mmc)
        return -1;
    return digits_at(rest.substr(mmc.size()));
}

} // namespace

int usb_port_location(unsigned systype, std::string_view port_path) noexcept {
    const UsbGroup *g = group_of(usb_groups, systype);
    if (!g)
        return -1;
    for (const UsbPort &p : g->ports) {
        if (!p.prefix)
            break;
        if (port_path.substr(0, std::char_traits<char>::length(p.prefix)) == p.prefix)
            return p.location;
    }
    return -1;
}

int esata_port_location(unsigned systype, int port, int &location) noexcept {
    const EsataGroup *g = group_of(esata_groups, systype);
    if (!g)
        return esata_no_ports;
    for (const EsataPort &p : g->ports) {
        if (p.port == 0)
            break;
        if (p.port == port) {
            location = p.location;
            return 0;
        }
    }
    return esata_unknown_port;
}

int ext_location(unsigned systype, std::string_view link, int &kind, int &location) noexcept {
    if (size_t usb = link.find("/usb"); usb != std::string_view::npos) {
        kind = EXT_KIND_USB;
        size_t slash = link.find('/', usb + 4);
        if (slash == std::string_view::npos)
            return 1;
        location = usb_port_location(systype, link.substr(slash + 1));
        return 0;
    }
    if (size_t ata = link.find("/ata"); ata != std::string_view::npos) {
        kind = EXT_KIND_ESATA;
        int port = leading_number(link.substr(ata + 4));
        switch (esata_port_location(systype, port, location)) {
        case 0:
            return 0;
        case esata_no_ports:
            errno = ENOTSUP;
            return -1;
        default:
            errno = EFAULT;
            return -1;
        }
    }
    if (size_t host = link.find("/mmc_host"); host != std::string_view::npos) {
        kind = EXT_KIND_SD;
        // A controller that is not the slot's (or cannot be read) is an unknown slot, like an unknown USB
        // port: the output is always written, never left to what the caller had in it.
        bool slot = systype == sd_slot_model && mmc_controller(link, host) == sd_slot_controller;
        location = slot ? sd_slot_location : -1;
        return 0;
    }
    return 1;
}

bool any_disk_spun_down(std::string_view text) noexcept {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon + 1 < line.size() && line[colon + 1] == '1')
            return true;
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return false;
}

namespace {

constexpr size_t script_output_size = 1024;
// The state file holds a line per disk; anything far beyond that is not the spin-down handling's file.
constexpr size_t spindown_max = 1 << 16;

int ext_storage_location(const char *name, const unsigned *systype, int *kind, int *location) {
    if (!name || !kind || !location) {
        errno = EINVAL;
        return -1;
    }
    std::string_view base = device_basename(name);
    if (base.empty() || base == "." || base == "..") {
        errno = ENOENT;
        return -1;
    }
    auto link = device_path_text(base);
    if (!link) {
        errno = ENOENT;
        return -1;
    }
    unsigned type = systype ? *systype : ::get_systype();
    return ext_location(type, *link, *kind, *location);
}

// Runs a complete removal script, its standard output and error collected (and dropped: callers only get the
// status).
template <typename F>
int run_script(const char *spool_name, F &&add_lines) {
    char out[script_output_size] = "";
    spool *sp = new_spool(spool_name, nullptr, out, sizeof out, nullptr, 0);
    if (!sp)
        return -1;
    if (!add_lines(sp)) {
        abort_spool(sp);
        errno = EIO;
        return -1;
    }
    return exec_spool(sp);
}

int usb_remover(const char *device, const char *share, const char *usbtype) {
    if (!device || !share || !usbtype || !valid_disk_name(device) || !valid_name(share) ||
        !valid_name(usbtype)) {
        errno = EINVAL;
        return -1;
    }
    const char *media = "media";
    return run_script("run_usb_remover", [&](spool *sp) {
        int bad = 0;
        bad |= add_spool(sp, "sync\n");
        bad |= add_spool(sp, "if exportfs -u *:/%s/%s; then\n  sleep 1\nfi\n", media, share);
        bad |= add_spool(sp, "if fuser -km /%s/%s; then\n  sleep 1\nfi\n", media, share);
        bad |= add_spool(sp, "if mount | grep /var/ftp/%s; then\n  umount /var/ftp/%s\nfi\n", share, share);
        bad |= add_spool(sp, "if mount | grep /run/nfs4/%s/%s; then\n  umount /run/nfs4/%s/%s\nfi\n", media,
                         share, media, share);
        bad |= add_spool(sp,
                         "if ! umount /%s/%s; then\n  kvutil event_push shell kavarid '<xs:add-s "
                         "resource-type=\"Log\" resource-id=\"Log\"><Log severity=\"notice\" "
                         "message-tag=\"LOGMSG_USB_UMOUNT_FAIL\" category=\"system\"><args "
                         "usbtype=\"%s\"/></Log></xs:add-s>' 0 0\n  exit -1\n",
                         media, share, usbtype);
        bad |= add_spool(sp, "elif ! umount -f /dev/%s; then\n  echo \"umount %s failed?\"\nfi\n", device,
                         device);
        bad |= add_spool(sp, "if ! rmdir /%s/%s; then\n  echo \"rmdir /%s/%s fail\"\nfi\n", media, share,
                         media, share);
        return bad == 0;
    });
}

int device_delete(const char *name) {
    // The digits are stripped in the script to get the disk of a partition: a name without letters would
    // leave nothing and address /sys/block itself.
    bool has_letter = false;
    if (name)
        for (const char *p = name; *p; ++p)
            has_letter |= !is_digit(*p);
    if (!name || !valid_disk_name(name) || !has_letter) {
        errno = EINVAL;
        return -1;
    }
    return run_script("run_device_delete", [&](spool *sp) {
        int bad = add_spool(sp, "dev=`echo %s | sed -r 's/[0-9]//g'`\n", name);
        bad |= add_spool(sp, "echo 1 > /sys/block/$dev/device/delete\n");
        return bad == 0;
    });
}

int standby() {
    auto text = read_text(spindown_path, spindown_max);
    return text && any_disk_spun_down(*text) ? 1 : 0;
}

int flash_write_protect(int enable) {
    Fd fd(::open(boot_flash_path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return -1;
    int read_only = enable ? 0 : 1;
    // A flash whose protection could not be switched is reported, not taken as switched.
    if (::ioctl(fd.get(), BLKROSET, &read_only) != 0)
        return -1;
    return ::close(fd.release());
}

} // namespace
} // namespace kv

extern "C" {

int get_ext_storage_location(const char *name, const unsigned int *systype, int *kind, int *location) {
    try {
        return kv::ext_storage_location(name, systype, kind, location);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int run_usb_remover(const char *devname, const char *share, const char *usbtype) {
    return kv::usb_remover(devname, share, usbtype);
}

int run_device_delete(const char *name) {
    return kv::device_delete(name);
}

int disk_standby(void) {
    try {
        return kv::standby();
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

int toggle_flash(int enable) {
    return kv::flash_write_protect(enable);
}

float calc_pool_sync_pct(const struct pool_entry *pool) {
    if (!pool) {
        errno = EINVAL;
        return NAN;
    }
    return static_cast<float>(pool->sync_done) * 100.0f / static_cast<float>(pool->sync_total);
}

float calc_pool_sync_time(const struct pool_entry *pool) {
    if (!pool) {
        errno = EINVAL;
        return NAN;
    }
    return static_cast<float>(pool->sync_total - pool->sync_done) / static_cast<float>(pool->sync_speed) /
           2.0f / 60.0f;
}

} // extern "C"
