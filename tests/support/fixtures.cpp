// SPDX-License-Identifier: LGPL-2.1-or-later
// Fixture builders: sysfs, /proc/partitions and /dev shaped as a running kernel and udev leave them.
//
// Links are relative, as the kernel makes them, so a reader that resolves them by hand sees the same paths.
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <regex>
#include <sys/stat.h>

namespace kvtest {

namespace {

// Empty parts are dropped, so doubled or trailing slashes make no difference: "/sys//block/" gives
// "sys" and "block".
std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The relative path from directory FROM to TARGET, both absolute and free of links.
std::string relative(const std::string &from, const std::string &target) {
    // From /sys/class/block to /sys/devices/virtual/block/md0 only "sys" is common. The two
    // remaining parts of the start become "../../", then "devices/virtual/block/md0" follows.
    auto f = components(from), t = components(target);
    size_t common = 0;
    while (common < f.size() && common < t.size() && f[common] == t[common])
        ++common;
    std::string out;
    for (size_t i = common; i < f.size(); ++i)
        out += "../";
    for (size_t i = common; i < t.size(); ++i)
        out += t[i] + (i + 1 < t.size() ? "/" : "");
    // When the target is a parent of the start, only "../" pieces were added and the last slash
    // goes. Equal paths leave nothing and become ".".
    if (!out.empty() && out.back() == '/')
        out.pop_back();
    return out.empty() ? "." : out;
}

// A symlink at LINK pointing at the directory TARGET, written relative to LINK's directory.
void link_to(const std::string &target, const std::string &link) {
    // The link text is worked out from the two strings alone, so both must be absolute and the
    // target need not exist for the calculation.
    make_symlink(relative(link.substr(0, link.rfind('/')), target), link);
}

// Seventeen zero counters on one line, for a device that has seen no I/O. The last blank is
// replaced by the newline.
std::string stat_zeros() {
    std::string s;
    for (int i = 0; i < 17; ++i)
        s += "       0 ";
    s.back() = '\n';
    return s;
}

std::string dev_text(unsigned major, unsigned minor) {
    return std::to_string(major) + ":" + std::to_string(minor) + "\n";
}

// The class, dev and /dev entries every block device has.
void register_block(const std::string &name, const std::string &dir, unsigned major, unsigned minor,
                    uint64_t sectors) {
    // This link is what block_dir resolves later, so a device can be named as an array member or
    // dm slave only after it has been registered.
    link_to(dir, "/sys/class/block/" + name);
    link_to(dir, "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
    // An existing entry is kept, so content a test put there beforehand survives.
    if (!path_exists("/dev/" + name))
        write_file("/dev/" + name, "", 0660);
    // Sizes are in 512-byte sectors while /proc/partitions counts 1 KiB blocks: 2048 sectors are
    // listed as 1024.
    add_proc_partition(major, minor, sectors / 2, name);
}

// The directory is made even with no holders, so readers can list it. The links assume holders are
// virtual devices, and dangle until add_md or add_dm creates the holder.
void holder_links(const std::string &dir, const std::vector<std::string> &holders) {
    make_dirs(dir + "/holders");
    for (const auto &h : holders)
        link_to("/sys/devices/virtual/block/" + h, dir + "/holders/" + h);
}

// The sysfs directory of a block device already added, found through /sys/class/block.
std::string block_dir(const std::string &name) {
    char buf[PATH_MAX];
    std::string link = "/sys/class/block/" + name;
    // realpath needs the link's target to exist and returns a path free of links, as relative()
    // requires. A failure marks the test as failed and returns "", on which the callers skip that
    // device.
    if (!realpath(link.c_str(), buf)) {
        ADD_FAILURE() << "fixture: no block device " << name << " (add it first)";
        return "";
    }
    return buf;
}

std::string num(uint64_t v) {
    return std::to_string(v) + "\n";
}

} // namespace

// A disk name ending in a digit gets a "p" so that the numbers stay apart: sda and 1 give sda1,
// nvme0n1 and 2 give nvme0n1p2.
std::string partition_name(const std::string &disk, int number) {
    bool digit = !disk.empty() && disk.back() >= '0' && disk.back() <= '9';
    return disk + (digit ? "p" : "") + std::to_string(number);
}

// Rewrites the whole table with one line added, supplying the header when the file doesn't exist
// yet. Nothing looks for duplicates, so adding a name twice lists it twice.
void add_proc_partition(unsigned major, unsigned minor, uint64_t blocks_1k, const std::string &name) {
    std::string text = read_file_if("/proc/partitions").value_or("major minor  #blocks  name\n\n");
    char line[256];
    snprintf(line, sizeof line, "%4u  %7u %10llu %s\n", major, minor,
             static_cast<unsigned long long>(blocks_1k), name.c_str());
    write_file("/proc/partitions", text + line, 0444);
}

void add_disk(const Disk &disk) {
    const std::string device = "/sys/devices/" + disk.device_path;
    const std::string dir = device + "/block/" + disk.name;
    write_file(device + "/vendor", disk.vendor + "\n");
    write_file(device + "/model", disk.model + "\n");
    write_file(device + "/rev", disk.rev + "\n");
    // Every libata port has its own directory with the number of port-multiplier links.
    std::smatch m;
    // For pci0000:00/0000:00:1f.2/ata3/host2/x the first group is everything up to and including
    // ata3 and the second is 3, giving .../ata3/ata_port/ata3/nr_pmp_links. A device path without
    // such a part gets no port file.
    static const std::regex ata_port("^(.*/ata([0-9]+))/");
    if (std::regex_search(disk.device_path, m, ata_port)) {
        std::string port = "/sys/devices/" + m[1].str() + "/ata_port/ata" + m[2].str() + "/nr_pmp_links";
        // Disks behind the same port share this file, so a count already written is left alone.
        if (!path_exists(port))
            write_file(port, "0\n");
    }

    // The size stays in 512-byte sectors whatever logical_block says, as the kernel reports it.
    write_file(dir + "/size", num(disk.size));
    write_file(dir + "/dev", dev_text(disk.major, disk.minor));
    write_file(dir + "/stat", stat_zeros());
    write_file(dir + "/removable", disk.removable ? "1\n" : "0\n");
    write_file(dir + "/ro", "0\n");
    write_file(dir + "/queue/rotational", disk.rotational ? "1\n" : "0\n");
    write_file(dir + "/queue/logical_block_size", num(disk.logical_block));
    write_file(dir + "/queue/physical_block_size", num(disk.physical_block));
    write_file(dir + "/queue/hw_sector_size", num(disk.logical_block));
    write_file(dir + "/queue/discard_max_hw_bytes", "0\n");
    write_file(dir + "/queue/discard_zeroes_data", "0\n");
    // The disk's directory is two levels below the device, so this link reads "../..".
    link_to(device, dir + "/device");
    holder_links(dir, disk.holders);
    make_dirs(dir + "/slaves");
    // /sys/block lists whole devices only; partitions get just the entries made by register_block.
    link_to(dir, "/sys/block/" + disk.name);
    register_block(disk.name, dir, disk.major, disk.minor, disk.size);

    for (const auto &p : disk.partitions) {
        const std::string name = partition_name(disk.name, p.number);
        const std::string pdir = dir + "/" + name;
        // Partitions take the minors after their disk's: partition 3 of a disk at 8:16 is 8:19.
        // Disk minors in one fixture must leave room for this.
        const unsigned minor = disk.minor + unsigned(p.number);
        write_file(pdir + "/partition", num(uint64_t(p.number)));
        write_file(pdir + "/start", num(p.start));
        write_file(pdir + "/size", num(p.size));
        write_file(pdir + "/dev", dev_text(disk.major, minor));
        write_file(pdir + "/stat", stat_zeros());
        write_file(pdir + "/ro", "0\n");
        holder_links(pdir, p.holders);
        register_block(name, pdir, disk.major, minor, p.size);
    }
}

// Members must have been added first, because their directories are looked up through block_dir.
// The major number is fixed at 9, the kernel's number for md.
void add_md(const MdArray &md) {
    const std::string dir = "/sys/devices/virtual/block/" + md.name;
    write_file(dir + "/size", num(md.size));
    write_file(dir + "/dev", dev_text(9, md.minor));
    write_file(dir + "/stat", stat_zeros());
    write_file(dir + "/ro", "0\n");
    write_file(dir + "/removable", "0\n");
    make_dirs(dir + "/holders");
    make_dirs(dir + "/slaves");
    // Defaults for an undegraded array. component_size is the array's whole size converted from
    // sectors to KiB, which suits a mirror; a test for another level can set its own value in
    // md.attrs.
    std::map<std::string, std::string> attrs = {
        {"level", md.level},
        {"raid_disks", std::to_string(md.raid_disks)},
        {"array_state", md.array_state},
        {"metadata_version", md.metadata_version},
        {"sync_action", md.sync_action},
        {"degraded", "0"},
        {"component_size", std::to_string(md.members.empty() ? 0 : md.size / 2)},
        {"bitmap/location", "none"},
        {"sync_completed", "none"},
    };
    // Without a uuid the attribute file is absent rather than empty.
    if (!md.uuid.empty())
        attrs["uuid"] = md.uuid;
    // Applied last, so a test's values replace the defaults and can add further files.
    for (const auto &[k, v] : md.attrs)
        attrs[k] = v;
    for (const auto &[k, v] : attrs)
        write_file(dir + "/md/" + k, v.empty() || v.back() != '\n' ? v + "\n" : v);

    // A member that isn't found fails the test but doesn't stop the rest of the array from being
    // built.
    for (const auto &member : md.members) {
        const std::string mdir = block_dir(member.device);
        if (mdir.empty())
            continue;
        const std::string rdev = dir + "/md/dev-" + member.device;
        // A negative slot stands for a member without a place in the array and is written as
        // "none".
        write_file(rdev + "/slot", member.slot < 0 ? "none\n" : num(uint64_t(member.slot)));
        write_file(rdev + "/state", member.state + "\n");
        link_to(mdir, rdev + "/block");
        link_to(mdir, dir + "/slaves/" + member.device);
        // Slaves and holders mirror each other: the array points down to the member, and the
        // member points back up to the array.
        link_to(dir, mdir + "/holders/" + md.name);
    }
    link_to(dir, "/sys/block/" + md.name);
    register_block(md.name, dir, 9, md.minor, md.size);
}

// Slaves must exist before this call, so stacks are built from the bottom up: disks, then md, then
// dm. Unlike add_md, the caller supplies the major number.
void add_dm(const DmDevice &dm) {
    const std::string dir = "/sys/devices/virtual/block/" + dm.name;
    write_file(dir + "/size", num(dm.size));
    write_file(dir + "/dev", dev_text(dm.major, dm.minor));
    write_file(dir + "/stat", stat_zeros());
    write_file(dir + "/ro", "0\n");
    write_file(dir + "/removable", "0\n");
    write_file(dir + "/dm/name", dm.dm_name + "\n");
    write_file(dir + "/dm/uuid", dm.uuid + "\n");
    write_file(dir + "/dm/suspended", "0\n");
    make_dirs(dir + "/holders");
    make_dirs(dir + "/slaves");
    for (const auto &slave : dm.slaves) {
        const std::string sdir = block_dir(slave);
        if (sdir.empty())
            continue;
        link_to(sdir, dir + "/slaves/" + slave);
        link_to(dir, sdir + "/holders/" + dm.name);
    }
    link_to(dir, "/sys/block/" + dm.name);
    register_block(dm.name, dir, dm.major, dm.minor, dm.size);
    // An unnamed device gets no mapper entry. The link is relative to /dev/mapper, so "../dm-0"
    // leads to /dev/dm-0.
    if (!dm.dm_name.empty())
        make_symlink("../" + dm.name, "/dev/mapper/" + dm.dm_name);
}

// The link's name itself carries the data, as in 0:1:MODEL:SERIAL:2.5+:7200. Fields are joined
// without escaping, so none may contain a slash.
void add_internal_link(int chassis, int slot, const std::string &model, const std::string &serial,
                       const std::string &firmware, const std::string &rpm, const std::string &device) {
    std::string name = std::to_string(chassis) + ":" + std::to_string(slot) + ":" + model + ":" + serial +
                       ":" + firmware + ":" + rpm;
    make_symlink("../../" + device, "/dev/disk/internal/" + name);
    if (!path_exists("/dev/" + device))
        write_file("/dev/" + device, "", 0660);
}

} // namespace kvtest
