// SPDX-License-Identifier: LGPL-2.1-or-later
// What kvutil's disk commands share: the machine's internal disks in bay order, a disk's identity (the
// library's IDENTIFY or mode-page reading, completed from the SCSI inquiry data in sysfs for disks that
// answer no IDENTIFY), and the name of its /dev/disk/internal link.
#pragma once

#include "kavari.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace kvutil {

struct InternalDisk {
    std::string name;
    int chassis, slot;
};

// Every "sd" disk of /sys/block that the library places in a bay, ordered by chassis, then slot, then name
// (disks that share a bay in the order of their kernel names).
inline std::vector<InternalDisk> internal_disks() {
    std::vector<InternalDisk> disks;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/sys/block"), closedir);
    if (!dir)
        return disks;
    // The system type once for all of them, rather than read from its cache file for every disk.
    const unsigned type = get_systype();
    while (const dirent *e = readdir(dir.get())) {
        int chassis, slot;
        if (std::strncmp(e->d_name, "sd", 2) == 0 &&
            get_disk_location(e->d_name, &type, &chassis, &slot) == 0)
            disks.push_back({e->d_name, chassis, slot});
    }
    std::sort(disks.begin(), disks.end(), [](const InternalDisk &a, const InternalDisk &b) {
        if (a.chassis != b.chassis)
            return a.chassis < b.chassis;
        if (a.slot != b.slot)
            return a.slot < b.slot;
        return strverscmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    return disks;
}

// Whether another disk of the list sits in the same bay as the named one (the model's rule gives two disks
// the same bay, as the KVM rule does for the disks of one virtio SCSI host, or neither has a known slot).
inline bool shares_bay(const std::vector<InternalDisk> &disks, const std::string &name, int chassis,
                       int slot) {
    return std::any_of(disks.begin(), disks.end(), [&](const InternalDisk &d) {
        return d.name != name && d.chassis == chassis && d.slot == slot;
    });
}

template <size_t N>
std::string_view field(const char (&f)[N]) {
    return std::string_view(f, strnlen(f, N));
}

template <size_t N>
void store(char (&f)[N], std::string_view text) {
    auto pad = [](char c) { return c == '\0' || c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && pad(text.back()))
        text.remove_suffix(1);
    while (!text.empty() && pad(text.front()))
        text.remove_prefix(1);
    size_t n = std::min(text.size(), N - 1);
    std::memcpy(f, text.data(), n);
    f[n] = '\0';
}

// A sysfs attribute of the disk's SCSI device, as stored bytes; "" when it cannot be read.
inline std::string device_attribute(const std::string &name, const char *attr) {
    char buf[256];
    std::string path = "/sys/block/" + name + "/device/" + attr;
    int n = read_entire_from_sysfs(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A disk entry for the disk: zeroed as a new entry is, then filled by get_disk_identify.  Fields the disk
// left empty (SAS disks answer no IDENTIFY) come from the inquiry strings and the unit serial number page.
// The library's result is returned.
inline int identify_disk(const std::string &name, disk_entry &d) {
    std::memset(&d, 0, sizeof d);
    for (int &v : d.smart)
        v = -1;
    int r = get_disk_identify(name.c_str(), &d);
    if (d.model[0] == '\0')
        store(d.model, device_attribute(name, "model"));
    if (d.firmware[0] == '\0')
        store(d.firmware, device_attribute(name, "rev"));
    if (d.serial[0] == '\0') {
        // Unit serial number page: a 4-byte header ending in the big-endian length of the text after it.
        std::string pg = device_attribute(name, "vpd_pg80");
        if (pg.size() > 4 && static_cast<unsigned char>(pg[1]) == 0x80) {
            size_t len = static_cast<unsigned char>(pg[2]) << 8 | static_cast<unsigned char>(pg[3]);
            store(d.serial, std::string_view(pg).substr(4, len));
        }
    }
    return r;
}

// One field of a link name.  The fields are separated by ':' and udev splits link names at blanks and
// replaces characters it does not pass, so only letters, digits and "#+-.=@_" are kept; every other byte
// becomes '_'.  An empty field, which the link-name reader could not take, is a single '_'.
inline std::string link_field(std::string_view text) {
    std::string out;
    for (char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::strchr("#+-.=@_", c) != nullptr;
        out += keep && c != '\0' ? c : '_';
    }
    return out.empty() ? "_" : out;
}

// <chassis>:<slot>:<model>:<serial>:<firmware>:<rpm>, the name of the disk's /dev/disk/internal link.  A
// disk that shares its bay with another gets its kernel name as a seventh field, so that two disks of the
// same make in one bay (or with no serial number) never claim one link and the device manager never puts one
// disk's link in place of the other's; the reader of the link takes the six fields and the link's target.
inline std::string link_name(const disk_entry &d, bool shared_bay = false) {
    std::string name = std::to_string(d.chassis) + ":" + std::to_string(d.slot) + ":" +
                       link_field(field(d.model)) + ":" + link_field(field(d.serial)) + ":" +
                       link_field(field(d.firmware)) + ":" + std::to_string(d.rpm);
    if (shared_bay) {
        // Appended piece by piece: ":" + a temporary string makes GCC 12 at -O3 warn falsely (-Wrestrict).
        name += ':';
        name += link_field(field(d.name));
    }
    return name;
}

// The identity the disk's /dev/disk/internal link carries, read as the storage scan reads it: the six fields
// "chassis:slot:model:serial:firmware:rpm" of the link whose target is the disk, and the type the scan gives
// for that rotation rate (disks whose SCSI vendor is "ATA" are SATA).  False when the disk has no link.
inline bool read_internal_link(const std::string &name, disk_entry &d) {
    std::memset(&d, 0, sizeof d);
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/dev/disk/internal"), closedir);
    if (!dir || name.empty())
        return false;
    while (const dirent *e = readdir(dir.get())) {
        if (e->d_name[0] == '.')
            continue;
        char target[256];
        std::string path = std::string("/dev/disk/internal/") + e->d_name;
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        const char *base = std::strrchr(target, '/');
        if (name != (base ? base + 1 : target))
            continue;
        if (std::sscanf(e->d_name, "%d:%d:%40[^:]:%20[^:]:%8[^:]:%d", &d.chassis, &d.slot, d.model, d.serial,
                        d.firmware, &d.rpm) < 2)
            return false;
        // A field the link could not carry empty is a single '_'.
        for (char *f : {d.model, d.serial, d.firmware})
            if (std::strcmp(f, "_") == 0)
                f[0] = '\0';
        std::snprintf(d.name, sizeof d.name, "%s", name.c_str());
        disk_entry vendor{};
        store(vendor.model, device_attribute(name, "vendor"));
        bool ata = std::strcmp(vendor.model, "ATA") == 0;
        if (d.rpm == 1)
            d.type = ata ? KV_DISK_SATA_SSD : KV_DISK_SAS_SSD;
        else if (ata)
            d.type = d.rpm <= 7199 ? KV_DISK_SATA_5900 : KV_DISK_SATA_7200;
        else
            d.type = d.rpm <= 9999 ? KV_DISK_SAS_7200 : d.rpm <= 14999 ? KV_DISK_SAS_10K : KV_DISK_SAS_15K;
        return true;
    }
    return false;
}

// The model of a scanned disk as a person reads it.  Without an identify pass the scan takes the model from
// the disk's internal link, where blanks and other bytes a link name cannot hold became '_'; the disk's
// inquiry text in sysfs gives the model back when it is the same one.
inline std::string readable_model(const disk_entry &d) {
    std::string model(field(d.model));
    disk_entry tmp{};
    store(tmp.model, device_attribute(std::string(field(d.name)), "model"));
    std::string inquiry(field(tmp.model));
    if (!inquiry.empty() && inquiry != model && link_field(inquiry) == model)
        return inquiry;
    return model;
}

} // namespace kvutil
