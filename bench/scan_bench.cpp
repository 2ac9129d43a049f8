// SPDX-License-Identifier: LGPL-2.1-or-later
// Cost of learning the storage layout of a full 60-bay machine (T37): volume_scan beside `lsblk -J -O` over
// the same device tree, and `kvutil metrics` (one scan with health, as Prometheus's textfile collector gets
// it every minute) beside it too, then the same with a 60-bay expansion unit chained behind the main unit's
// expander (120 disks), then with three expansion units chained one behind the other (240 disks), and how the
// scan's time grows from each machine to the next one of twice the disks.
//
// The machine is laid down in the test sandbox: SAS disks on host 0 behind expanders with enclosure slots,
// /dev/disk/internal links, the root, swap and data partitions of every disk, md arrays with their md/
// attributes and /proc/mdstat, an encrypted mapping, mounts, fstab lines, and device files holding real
// superblocks (md 1.2, btrfs, LUKS2, swap taken from the recorded appliance layouts and given each array's
// own names, UUIDs and checksums) so that libblkid and lsblk find the file systems. `btrfs fi usage` and
// `mdadm --examine` are answered by the fake tools.
//
// Usage: scan_bench [runs]   (default 15; the median of the runs is printed)
//        scan_bench --profile EXPANSIONS   (lays down the machine with 0, 1 or 3 expansion units and scans it
//        twice, cold and warm, for a profiler such as callgrind --toggle-collect=volume_scan)
#include "bench.hpp"
#include "kavari.h"
#include "recorded_fixture.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

// Builds a simulated storage machine inside a sandbox, checks that one volume_scan reads it back
// as built, then times volume_scan with and without the blkid cache against lsblk. Machine is
// first filled in memory: add_unit supplies disks, the pool and array methods claim partitions on
// them, system_arrays puts root and swap in front, and only then does lay_down write device files,
// sysfs entries and /proc tables. Superblocks supplies the on-disk templates and is shared by both
// machines. Paths are absolute, so main enters the sandbox before anything is written. The smaller
// machine is timed first, then replaced by the larger one.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::string;

// Stands before the colon in every array and file system label, as in 4b56a001:media, and is the
// local host that examine_text prints. The labels in the superblocks and in fstab agree because
// both are made from this one value.
constexpr const char *host_id = "4b56a001";
constexpr int bays = 60;
constexpr uint64_t hdd_sectors = 31251759104; // 16 TB
constexpr uint64_t ssd_sectors = 7501476528;  // 3.84 TB
// All starts and sizes are in 512-byte sectors and the partitions adjoin: 64 + 8388608 = 8388672
// is where swap starts, and 8388672 + 1048576 = 9437248 is where data starts. Disks without a swap
// partition leave that gap empty, so data begins at the same sector on every disk.
constexpr uint64_t root_start = 64, root_size = 8388608;
constexpr uint64_t swap_start = 8388672, swap_size = 1048576;
constexpr uint64_t data_start = 9437248;

// Being noreturn lets lookups such as device() and disk_at() end in a call to it without returning
// a value.
[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "scan_bench: %s\n", what.c_str());
    std::exit(1);
}

// ---------------------------------------------------------------------------------------------------------------
// Superblocks: recorded ones, renamed and re-checksummed for each array of the simulated machine

uint32_t le32(const Bytes &b, size_t at) {
    // Goes from the highest byte down, so the bytes 01 02 00 00 give 0x201. The unsigned cast
    // keeps a byte of 0x80 or more from being sign-extended over the bits already collected.
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
    return v;
}

// Stores the low WIDTH bytes and silently drops higher ones: 0x1234 at width 2 becomes 34 12.
// Writing byte by byte also serves fields at odd offsets, such as 201 in the btrfs superblock.
void put_le(Bytes &b, size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i, v >>= 8)
        b[at + static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
}

// Fills the whole field, so a short new label leaves no tail of the recorded one behind. A longer
// value is cut at FIELD bytes, and one that fills the field exactly has no terminating zero.
void put_bytes(Bytes &b, size_t at, const Bytes &v, size_t field) {
    for (size_t i = 0; i < field; ++i)
        b[at + i] = i < v.size() ? v[i] : '\0';
}

// CRC-32C in its reflected form, starting from all ones and inverted at the end; "123456789" gives
// 0xe3069283. The lookup table is built once, on the first call. Both the btrfs checksum and
// uuid_of depend on it.
uint32_t crc32c(const char *p, size_t n) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? (c >> 1) ^ 0x82f63b78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = ~0u;
    for (size_t i = 0; i < n; ++i)
        c = table[(c ^ static_cast<unsigned char>(p[i])) & 0xff] ^ (c >> 8);
    return ~c;
}

// The md 1.x superblock checksum: the 32-bit little-endian words of the superblock and its role table
// summed into 64 bits (the checksum field counted as 0), folded to 32.
uint32_t md_checksum(const Bytes &sb) {
    // The role table holds two bytes per entry and its entry count is at offset 220, so the summed
    // length comes from the superblock itself. The buffer must be at least that long: the 512
    // bytes kept in Superblocks::md cover up to 128 entries.
    size_t size = 256 + 2 * static_cast<size_t>(le32(sb, 220));
    uint64_t sum = 0;
    for (size_t i = 0; i + 4 <= size; i += 4)
        if (i != 216)
            sum += le32(sb, i);
    // An odd number of role entries leaves a half word that the loop over whole words did not
    // reach; it is added as a 16-bit value.
    if (size % 4 == 2)
        sum += static_cast<unsigned char>(sb[size - 2]) | static_cast<unsigned char>(sb[size - 1]) << 8;
    // Adds the carries above bit 31 back into the low word: a sum of 0x100000005 gives 6.
    return static_cast<uint32_t>((sum & 0xffffffff) + (sum >> 32));
}

// The first 32 bytes are the checksum field itself and are left out, so this can be computed
// whatever value stands there, but has to be computed after every other field is final.
uint32_t btrfs_checksum(const Bytes &sb) {
    return crc32c(sb.data() + 32, 4096 - 32);
}

// A 16-byte UUID made from a name, so every run lays down the same machine.
Bytes uuid_of(const std::string &name) {
    // Each of the four words is the CRC of the name with a letter a to d appended, XORed with the
    // word before it, so they differ although they come from one name. Callers prefix the name
    // with "md:", "fs:" or "luks:" to get unrelated UUIDs for the same pool.
    uint32_t a = crc32c(name.data(), name.size());
    Bytes u(16, '\0');
    for (int i = 0; i < 4; ++i) {
        std::string salted = name + static_cast<char>('a' + i);
        a = crc32c(salted.data(), salted.size()) ^ a;
        put_le(u, static_cast<size_t>(4 * i), a, 4);
    }
    // Sets the version 4 nibble and the variant bits, so byte 6 always lies in 0x40..0x4f and byte
    // 8 in 0x80..0xbf and the text form is a well-formed random-type UUID.
    u[6] = static_cast<char>((u[6] & 0x0f) | 0x40);
    u[8] = static_cast<char>((u[8] & 0x3f) | 0x80);
    return u;
}

// Without dashes the result is 32 plain hex digits, the form that examine_text regroups with
// colons and that the device-mapper UUID uses.
std::string uuid_text(const Bytes &u, bool dashes = true) {
    std::string s;
    char hex[3];
    for (size_t i = 0; i < 16; ++i) {
        if (dashes && (i == 4 || i == 6 || i == 8 || i == 10))
            s += '-';
        // The cast to unsigned char matters: a negative char would print as eight digits and be
        // cut to "ff" by the three-byte buffer.
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(u[i]));
        s += hex;
    }
    return s;
}

// The block devices of one recorded layout, each with the blocks that held data. Entries of any
// other kind are dropped while loading, and a missing layout or device ends the program, so
// callers need no error check.
struct Recorded {
    std::map<std::string, kvtest::RecordedEntry> devices; // by path

    explicit Recorded(const std::string &layout) {
        auto text = kvtest::read_file_if(kvtest::recorded_layout_dir(layout) + "/machine.txt");
        if (!text)
            fail("no recorded layout " + layout);
        // std::move by itself moves nothing, so the key is still read from an intact e.path before
        // the assignment empties the entry. If a path occurs twice, the later entry wins.
        for (auto &e : kvtest::parse_recorded_machine(*text))
            if (e.kind == 'b')
                devices[e.path] = std::move(e);
    }
    const kvtest::RecordedEntry &device(const std::string &path) const {
        auto it = devices.find(path);
        if (it == devices.end())
            fail("recorded layout has no " + path);
        return it->second;
    }
    // LEN bytes of a recorded device at OFFSET; sectors that were blank read as zeros.
    Bytes region(const std::string &path, uint64_t offset, size_t len) const {
        // A block is copied only when it lies wholly inside the window; one that crosses either
        // edge is skipped and its part stays zero. For offset 4096 and length 512, a 512-byte
        // block at 4096 lands at position 0 of the result.
        Bytes out(len, '\0');
        for (const auto &[at, block] : device(path).blocks)
            if (at >= offset && at + block.size() <= offset + len)
                out.replace(at - offset, block.size(), block);
        return out;
    }
};

// Templates taken once from three recorded layouts and never changed afterwards; md_member and
// btrfs_device patch copies of them. Machine keeps only a reference, so this object must outlive
// every Machine built on it.
struct Superblocks {
    Bytes md;    // 512 bytes at 4 KiB into a member
    Bytes btrfs; // 4096 bytes at 64 KiB
    std::vector<std::pair<uint64_t, Bytes>> luks, swap;

    Superblocks() {
        Recorded raid5("raid5"), luks_layout("luks"), system("system");
        md = raid5.region("/dev/sda3", 4096, 512);
        btrfs = raid5.region("/dev/md127", 65536, 4096);
        // Checked on the untouched recording, which tests the region that was read and the
        // checksum routine together. Without this, a mistake in either would show up only later,
        // as devices that are not recognised.
        if (md_checksum(md) != le32(md, 216))
            fail("md checksum of the recorded member does not verify");
        if (btrfs_checksum(btrfs) != le32(btrfs, 0))
            fail("btrfs checksum of the recorded superblock does not verify");
        luks = luks_layout.device("/dev/md127").blocks;
        // The LUKS and swap blocks are copied with their recorded offsets and written unchanged,
        // so those devices keep the recorded UUIDs.
        swap = system.device("/dev/md1").blocks;
    }

    // Turns the recorded md superblock into that of one member. NUMBER is the member's slot in the
    // role table and ROLE the value stored in that slot; lay_down passes the same index for both.
    // Fields not set here keep their recorded values.
    Bytes md_member(const std::string &label, const Bytes &array_uuid, int number, int level, int raid_disks,
                    int role) const {
        Bytes sb = md;
        put_bytes(sb, 16, array_uuid, 16);
        put_bytes(sb, 32, label, 32);
        put_le(sb, 72, static_cast<uint32_t>(level), 4);
        put_le(sb, 92, static_cast<uint32_t>(raid_disks), 4);
        put_le(sb, 160, static_cast<uint32_t>(number), 4);
        put_bytes(sb, 168, uuid_of(label + "/" + std::to_string(number)), 16);
        // Only this member's own slot receives a role; the others get 0xffff, which md uses for a
        // device without an active role. Member 3 therefore has the value 3 at byte 262.
        for (size_t i = 0; i < le32(sb, 220); ++i)
            put_le(sb, 256 + 2 * i, static_cast<int>(i) == number ? static_cast<uint64_t>(role) : 0xffff, 2);
        // Has to come last, since it covers every field set above. md_checksum skips offset 216,
        // so the old checksum still standing there does no harm.
        put_le(sb, 216, md_checksum(sb), 4);
        return sb;
    }

    // Makes the superblock of one device of a file system. All devices of a pool must get the same
    // FSID and label but their own DEVID, counted from 1, as that is how they are recognised as
    // parts of one file system.
    Bytes btrfs_device(const std::string &label, const Bytes &fsid, int devid, int devices,
                       uint64_t bytes) const {
        Bytes sb = btrfs;
        put_bytes(sb, 32, fsid, 16);
        put_le(sb, 112, bytes * static_cast<uint64_t>(devices), 8);
        put_le(sb, 136, static_cast<uint64_t>(devices), 8);
        put_le(sb, 201, static_cast<uint64_t>(devid), 8);
        put_le(sb, 209, bytes, 8);
        put_bytes(sb, 267, uuid_of(label + "#" + std::to_string(devid)), 16);
        // The file system UUID is stored twice, in the header at 32 and again in the device item
        // that starts at 201. The two must agree.
        put_bytes(sb, 283, fsid, 16);
        put_bytes(sb, 299, label, 256);
        put_le(sb, 0, btrfs_checksum(sb), 4);
        return sb;
    }
};

// An ext4 superblock (no metadata checksums) for the root file system.
Bytes ext4_superblock(const std::string &label, uint64_t sectors) {
    // Only the superblock is made, with no groups, inodes or journal behind it: enough for the
    // file system to be identified, not to be mounted. The caller places it at byte 1024 of the
    // device. The block count is SECTORS / 8, eight 512-byte sectors to a 4 KiB block.
    Bytes sb(1024, '\0');
    uint64_t blocks = sectors / 8;
    put_le(sb, 0, blocks / 8, 4); // inodes
    put_le(sb, 4, blocks, 4);     // blocks
    put_le(sb, 24, 2, 4);         // 4 KiB blocks
    put_le(sb, 32, 32768, 4);     // blocks per group
    put_le(sb, 40, 8192, 4);      // inodes per group
    put_le(sb, 56, 0xef53, 2);    // magic
    put_le(sb, 58, 1, 2);         // clean
    put_le(sb, 76, 1, 4);         // dynamic revision
    put_le(sb, 84, 11, 4);        // first inode
    put_le(sb, 88, 256, 2);       // inode size
    put_le(sb, 92, 0x3c, 4);      // journal, xattrs, resize inode, directory index
    put_le(sb, 96, 0x2c2, 4);     // file types, extents, 64-bit, flexible groups
    put_le(sb, 100, 0x6b, 4);     // sparse super, large and huge files, dir nlink, extra isize
    put_bytes(sb, 104, uuid_of("root-fs"), 16);
    put_bytes(sb, 120, label, 16);
    return sb;
}

// A sparse device file of SIZE bytes holding the given regions.
void device_file(const std::string &path, uint64_t size,
                 const std::vector<std::pair<uint64_t, Bytes>> &regions) {
    // PATH must contain a slash, since everything before the last one is created as its directory.
    kvtest::make_dirs(path.substr(0, path.rfind('/')));
    // O_TRUNC matters for the second machine: its disks and arrays reuse names such as /dev/sda
    // and /dev/md127, and the old contents must not show through where nothing new is written.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0)
        fail("cannot create " + path);
    // Sizing the file first leaves everything unwritten as a hole, so a 16 TB disk takes almost no
    // space. After the first failure no further region is written, a short write counts as
    // failure, and the descriptor is closed before the result is reported.
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (const auto &[at, bytes] : regions)
        ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) ==
                       static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!ok)
        fail("cannot write " + path);
}

// Unlike device_file, this makes a real block special file, for the places where the device number
// of a mount source has to match mountinfo. An existing file or link is removed first because
// mknod refuses a path that exists.
void block_node(const std::string &path, uint64_t dev) {
    kvtest::remove_path(path);
    kvtest::make_dirs(path.substr(0, path.rfind('/')));
    if (::mknod(path.c_str(), S_IFBLK | 0600, static_cast<dev_t>(dev)) != 0)
        fail("cannot make the device node " + path);
}

// ---------------------------------------------------------------------------------------------------------------
// The simulated machine

struct Disk {
    // Chassis 0 is the main unit and 1 the expansion unit; bays count from 0 in both. Sizes are in
    // 512-byte sectors, and major and minor are those of the whole disk.
    std::string name;
    unsigned major, minor;
    int chassis, bay;
    bool ssd;
    uint64_t sectors;
    std::vector<kvtest::Partition> parts;
};

struct Member {
    // An index into Machine::disks, so it stays valid when that vector grows. PART below is the
    // partition's number, not its position in Disk::parts. A member's own position in
    // Array::members is its role in the array.
    int disk;
    int part;
    std::string state = "in_sync";
};

struct Array {
    std::string name; // pool-N, or 0 and 1 for root and swap
    std::string md;   // kernel name; empty for an array that is not running
    unsigned minor = 0;
    std::string level;
    std::vector<Member> members;
    Bytes uuid;
    // Kept by hand beside the member states: mdstat() takes the working count from here but the U
    // and _ map from the states, so a faulty member must be counted here as well.
    int degraded = 0;
    std::string sync_action = "idle";
    std::string progress; // the mdstat progress line of a running resync
    // Size of the smallest member partition including md's metadata, while SECTORS below is what
    // the finished array offers to its user.
    uint64_t member_sectors = 0;
    uint64_t sectors = 0;
};

struct Pool {
    std::string name;
    // Indexes into Machine::arrays in btrfs device order: position 0 becomes device 1 and is also
    // the mount source. system_arrays() shifts them when it inserts two arrays in front.
    std::vector<size_t> arrays;
    bool crypt = false;
    bool mounted = true;
    std::string dprofile; // "0": striped data
};

// The kernel's names and numbers of the sd disks: sda..sdz, sdaa..; majors 8, 65-71, 128-135.
std::string sd_name(int i) {
    // Two letters count without a zero digit, hence the - 1: 25 gives sdz, 26 gives sdaa, 59 gives
    // sdbh and 119, the last disk with both units, gives sddp. It holds up to 701, sdzz.
    std::string s = "sd";
    if (i >= 26)
        s += static_cast<char>('a' + i / 26 - 1);
    s += static_cast<char>('a' + i % 26);
    return s;
}

unsigned sd_major(int i) {
    // Each major number covers 16 disks of 16 minors. Disk 59 gets 65 + 43 / 16 = 67, and add_unit
    // gives it minor (59 % 16) * 16 = 176.
    if (i < 16)
        return 8;
    if (i < 128)
        return 65 + static_cast<unsigned>((i - 16) / 16);
    return 128 + static_cast<unsigned>((i - 128) / 16);
}

int md_level_number(const std::string &level) {
    // Expects names of the form raidN and converts what follows the first four letters, so raid6
    // gives 6.
    return level == "raid0" ? 0 : level == "raid10" ? 10 : std::atoi(level.c_str() + 4);
}

// Data sectors an array offers, from its level and member size.
uint64_t array_sectors(const std::string &level, uint64_t member, size_t n) {
    // MEMBER must be larger than 4104 sectors or the unsigned subtraction wraps. A 16 TB disk has
    // a data partition of 31242321816 sectors, leaving m = 31242317712; twelve of them as raid6
    // offer ten times that, 312423177120 sectors.
    uint64_t m = member - 4096 - 8; // data offset of metadata 1.2 and the rounding md leaves
    if (level == "raid1")
        return m;
    if (level == "raid5")
        return m * (n - 1);
    if (level == "raid6")
        return m * (n - 2);
    if (level == "raid10")
        return m * n / 2;
    // A level not named above is counted as plain striping, with no space lost to redundancy.
    return m * n;
}

struct Machine {
    // Held by reference. The order of calls matters: units first, then pools and arrays, then
    // system_arrays() once, and lay_down() last.
    const Superblocks &sb;
    std::vector<Disk> disks;
    std::vector<Array> arrays;
    std::vector<Pool> pools;
    // Counts down as data arrays are started, so the first one is md127 and the next md126. Root
    // and swap do not draw from it, and neither do stopped arrays.
    unsigned next_md = 127;

    explicit Machine(const Superblocks &s) : sb(s) {}

    // The SAS path of a disk: the main unit's disks sit behind one expander; the expansion units are
    // chained, each behind the expander of the unit before it (port 60 of each expander leads on), so a
    // disk of unit C sits behind C + 1 expanders.
    static std::string sas_path(int chassis, int bay, int target) {
        std::string p = "pci0000:00/0000:00:03.0/0000:02:00.0/host0/port-0:0/expander-0:0/";
        for (int c = 1; c <= chassis; ++c)
            p += "port-0:" + std::to_string(c - 1) + ":60/expander-0:" + std::to_string(c) + "/";
        p += "port-0:" + std::to_string(chassis) + ":" + std::to_string(bay) +
             "/end_device-0:" + std::to_string(chassis) + ":" + std::to_string(bay);
        std::string t = std::to_string(target);
        return p + "/target0:0:" + t + "/0:0:" + t + ":0";
    }

    // Adds the 60 disks of a unit, each with its root partition (and swap partition in the main unit) and
    // the given number of data partitions; SSD_BAYS are solid-state.
    void add_unit(int chassis, const std::vector<int> &ssd_bays) {
        for (int bay = 0; bay < bays; ++bay) {
            Disk d;
            // Names and device numbers follow the position in the whole machine, not the bay, so a
            // second unit carries on where the first stopped: its bay 0 is disk 60, sdbi, with
            // major 67 and minor 192.
            int i = static_cast<int>(disks.size());
            d.name = sd_name(i);
            d.major = sd_major(i);
            d.minor = static_cast<unsigned>(i % 16) * 16;
            d.chassis = chassis;
            d.bay = bay;
            d.ssd = std::find(ssd_bays.begin(), ssd_bays.end(), bay) != ssd_bays.end();
            d.sectors = d.ssd ? ssd_sectors : hdd_sectors;
            // Only the system partitions are made here. A disk gets its data partition when a pool
            // claims it through data_partition(), so an unclaimed disk ends up with none.
            d.parts.push_back({1, root_start, root_size, {}});
            if (chassis == 0)
                d.parts.push_back({2, swap_start, swap_size, {}});
            disks.push_back(d);
        }
    }

    // Returns an index, not a pointer. A bay that was never added ends the program, which catches
    // a pool laid out beyond its unit.
    int disk_at(int chassis, int bay) const {
        for (size_t i = 0; i < disks.size(); ++i)
            if (disks[i].chassis == chassis && disks[i].bay == bay)
                return static_cast<int>(i);
        fail("no disk in bay " + std::to_string(chassis) + ":" + std::to_string(bay));
    }

    // A data partition 3 filling the rest of the disk.
    int data_partition(int disk) {
        Disk &d = disks[static_cast<size_t>(disk)];
        // Stays 34 sectors clear of the end of the disk and rounds down to a multiple of 8, that
        // is 4 KiB: 31251759104 - 34 becomes 31251759064. Call this once per disk, as each call
        // appends another partition 3.
        uint64_t end = (d.sectors - 34) / 8 * 8;
        d.parts.push_back({3, data_start, end - data_start, {}});
        return 3;
    }

    // The member partitions must already exist, because the array's size is read from them, and
    // the member list must not be empty. Returns the index in ARRAYS, which stays usable when
    // later additions move the elements.
    size_t add_array(const std::string &name, const std::string &level, std::vector<Member> members,
                     bool running = true) {
        Array a;
        a.name = name;
        a.level = level;
        a.members = std::move(members);
        a.uuid = uuid_of("md:" + name);
        if (running) {
            // The names 0 and 1 are reserved for root and swap and map to md0 and md1. A stopped
            // array skips this and keeps an empty md name, which is how the rest of the code
            // recognises it.
            a.minor = name == "0" ? 0 : name == "1" ? 1 : next_md--;
            a.md = "md" + std::to_string(a.minor);
        }
        const Member &m0 = a.members.front();
        // Starts from the first member's partition, since the field is 0 until then and a minimum
        // against 0 would stay 0. The loop below then lowers it to the smallest member.
        for (const auto &p : disks[static_cast<size_t>(m0.disk)].parts)
            if (p.number == m0.part)
                a.member_sectors = p.size;
        for (const Member &m : a.members)
            for (const auto &p : disks[static_cast<size_t>(m.disk)].parts)
                if (p.number == m.part)
                    a.member_sectors = std::min(a.member_sectors, p.size);
        a.sectors = array_sectors(level, a.member_sectors, a.members.size());
        arrays.push_back(a);
        return arrays.size() - 1;
    }

    // A pool of ARRAYS arrays over consecutive bays FIRST.., each array of N disks at LEVEL.
    Pool &add_pool(const std::string &name, int chassis, int first, int arrays_n, int n,
                   const std::string &level) {
        Pool p;
        p.name = name;
        // Array k takes bays FIRST + k * N onwards: archive, with first 12 and two arrays of 8,
        // gets bays 12 to 19 and 20 to 27. Its arrays are named after the pool with the index
        // appended, archive-0 and archive-1.
        for (int k = 0; k < arrays_n; ++k) {
            std::vector<Member> members;
            for (int j = 0; j < n; ++j) {
                int disk = disk_at(chassis, first + k * n + j);
                members.push_back({disk, data_partition(disk)});
            }
            p.arrays.push_back(add_array(name + "-" + std::to_string(k), level, members));
        }
        pools.push_back(p);
        // The reference is good only until another pool is added, as that may move the vector.
        // Callers use it within the same statement to set crypt or dprofile.
        return pools.back();
    }

    // The root and swap arrays over every disk (swap on the main unit only).
    void system_arrays() {
        // Call it once, after the last unit and pool have been added: disks added later would be
        // missing from root, and a second call would insert another pair of arrays and shift the
        // pools again.
        std::vector<Member> root, swap;
        for (size_t i = 0; i < disks.size(); ++i) {
            root.push_back({static_cast<int>(i), 1});
            if (disks[i].chassis == 0)
                swap.push_back({static_cast<int>(i), 2});
        }
        // The data arrays are set aside so that root and swap take indexes 0 and 1, then put back
        // behind them. Pools refer to arrays by index, so each index moves up by the same two
        // places; an array at 0 is now at 2.
        std::vector<Array> data = std::move(arrays);
        arrays.clear();
        add_array("0", "raid1", root);
        add_array("1", "raid1", swap);
        arrays.insert(arrays.end(), data.begin(), data.end());
        for (Pool &p : pools)
            for (size_t &a : p.arrays)
                a += 2;
    }

    std::string label(const Array &a) const { return std::string(host_id) + ":" + a.name; }
    std::string pool_label(const Pool &p) const { return std::string(host_id) + ":" + p.name; }

    void lay_down() const;
};

std::string mdstat(const std::vector<Array> &arrays, const std::vector<Disk> &disks) {
    std::string s = "Personalities : [raid0] [raid1] [raid10] [raid6] [raid5] [raid4] \n";
    for (const Array &a : arrays) {
        // Stopped arrays do not appear in /proc/mdstat. Here they can be learnt of only through
        // their members' superblocks and the mdadm answers.
        if (a.md.empty())
            continue;
        s += a.md + " : active " + a.level;
        // Lists members from the highest role down to 0. The decrement sits inside the condition
        // because an unsigned index could never fall below 0 to end the loop.
        for (size_t r = a.members.size(); r-- > 0;) {
            const Member &m = a.members[r];
            s += " " + disks[static_cast<size_t>(m.disk)].name + std::to_string(m.part) + "[" +
                 std::to_string(r) + "]" + (m.state == "faulty" ? "(F)" : "");
        }
        size_t n = a.members.size();
        // mdstat counts in blocks of 1 KiB, hence half the number of sectors.
        s += "\n      " + std::to_string(a.sectors / 2) + " blocks super 1.2";
        if (a.level == "raid5" || a.level == "raid6")
            s += " level " + a.level.substr(4) + ", 512k chunk, algorithm 2";
        else if (a.level == "raid10")
            s += " 512K chunks 2 near-copies";
        // One character per role in ascending order, opposite to the member list above. The
        // scratch pool, with its second member faulty, shows [2/1] [U_].
        std::string up;
        for (const Member &m : a.members)
            up += m.state == "faulty" ? '_' : 'U';
        s += " [" + std::to_string(n) + "/" + std::to_string(n - static_cast<size_t>(a.degraded)) + "] [" +
             up + "]\n";
        if (!a.progress.empty())
            s += a.progress + "\n";
        // The same threshold of more than four members decides the bitmap/location attribute in
        // lay_down() and which pools check_scan() expects to carry POOL_BITMAP. Change all three
        // together.
        if (a.members.size() > 4)
            s += "      bitmap: 0/117 pages [0KB], 65536KB chunk\n";
        s += "\n";
    }
    return s + "unused devices: <none>\n";
}

// `btrfs fi usage -b` of a pool, shaped as btrfs-progs 6.2 prints it.
std::string usage_text(const Machine &m, const Pool &p) {
    std::vector<std::string> devs;
    uint64_t total = 0;
    for (size_t a : p.arrays) {
        const Array &arr = m.arrays[a];
        // An encrypted pool is listed by its opened mapping, since btrfs sits on that and not on
        // the array.
        devs.push_back(p.crypt ? "/dev/mapper/" + arr.name : "/dev/md/" + arr.name);
        total += arr.sectors * 512;
    }
    // Figures are per device. Data is a third of the average device, rounded down to whole GiB:
    // for media, 159960666685440 bytes on one device give 49658 GiB.
    uint64_t n = devs.size(), data = total / 3 / n / 1073741824 * 1073741824, meta = 8589934592,
             sys = 33554432;
    // Metadata and system are DUP and so take twice their size on each device. Devices must be
    // large enough to hold all of it, as the unsigned subtraction would otherwise wrap.
    uint64_t unalloc = total / n - data - 2 * meta - 2 * sys;
    // Prints a heading and then one line for each device with the same amount. The heading strings
    // passed in below are temporaries, which live until the call has returned.
    auto section = [&](const char *head, uint64_t each) {
        std::string s = head;
        for (const auto &d : devs)
            s += "   " + d + "\t " + std::to_string(each) + "\n";
        return s + "\n";
    };
    // Striping is reported only when the pool has both the "0" profile and more than one device; a
    // pool without the profile reads as single even with several.
    std::string profile = n > 1 && p.dprofile == "0" ? "RAID0" : "single";
    std::string s = "Overall:\n    Device size:\t\t " + std::to_string(total) +
                    "\n    Device allocated:\t\t " + std::to_string(total - unalloc * n) +
                    "\n    Device unallocated:\t\t " + std::to_string(unalloc * n) +
                    "\n    Device missing:\t\t 0\n    Device slack:\t\t 0\n    Used:\t\t\t " +
                    std::to_string(data / 2 * n) + "\n    Free (estimated):\t\t " +
                    std::to_string(total - data / 2 * n) + "\t(min: " + std::to_string(total / 2) +
                    ")\n    Free (statfs, df):\t\t " + std::to_string(total - data / 2 * n) +
                    "\n    Data ratio:\t\t\t 1.00\n    Metadata ratio:\t\t 2.00\n"
                    "    Global reserve:\t\t 536870912\t(used: 0)\n    Multiple profiles:\t\t no\n\n";
    s += section(("Data," + profile + ": Size:" + std::to_string(data * n) +
                  ", Used:" + std::to_string(data / 2 * n) + " (50.00%)\n")
                     .c_str(),
                 data);
    s += section(("Metadata,DUP: Size:" + std::to_string(meta * n) + ", Used:1073741824 (12.50%)\n").c_str(),
                 2 * meta);
    s += section(("System,DUP: Size:" + std::to_string(sys * n) + ", Used:16384 (0.05%)\n").c_str(), 2 * sys);
    return s + section("Unallocated:\n", unalloc);
}

// `mdadm --examine` of a member of an array that is not running.
std::string examine_text(const Machine &m, const Array &a, size_t role) {
    const Member &mem = a.members[role];
    std::string part = m.disks[static_cast<size_t>(mem.disk)].name + std::to_string(mem.part);
    std::string u = uuid_text(a.uuid, false);
    // mdadm writes an array UUID as four groups of eight digits joined by colons, not in the
    // dashed form used elsewhere.
    std::string colons =
        u.substr(0, 8) + ":" + u.substr(8, 8) + ":" + u.substr(16, 8) + ":" + u.substr(24, 8);
    return "/dev/" + part +
           ":\n          Magic : a92b4efc\n        Version : 1.2\n    Feature Map : 0x0\n     Array UUID : " +
           colons + "\n           Name : " + m.label(a) + "  (local to host " + host_id +
           ")\n  Creation Time : Tue Dec 22 20:30:19 2026\n     Raid Level : " + a.level +
           "\n   Raid Devices : " + std::to_string(a.members.size()) +
           "\n\n Avail Dev Size : " + std::to_string(a.member_sectors - 4096) +
           " sectors\n     Array Size : " + std::to_string(a.sectors / 2) +
           " KiB\n    Data Offset : 4096 sectors\n   Super Offset : 8 sectors\n          State : clean\n\n"
           "   Device Role : Active device " +
           std::to_string(role) + "\n   Array State : " + std::string(a.members.size(), 'A') +
           " ('A' == active, '.' == missing, 'R' == replacing)\n";
}

void Machine::lay_down() const {
    kvtest::write_file("/run/.systype", "T37\n");

    // Which array each partition belongs to, for the holder links and superblocks.
    std::map<std::string, std::pair<size_t, size_t>> member_of; // partition name → (array, role)
    // Stopped arrays are entered too, so their partitions also get md superblocks. A partition
    // that belongs to no array is absent here and its device file stays blank.
    for (size_t a = 0; a < arrays.size(); ++a)
        for (size_t r = 0; r < arrays[a].members.size(); ++r) {
            const Member &m = arrays[a].members[r];
            member_of[disks[static_cast<size_t>(m.disk)].name + std::to_string(m.part)] = {a, r};
        }

    for (const Disk &d : disks) {
        // 64 targets per unit keep the numbers apart: bay 0 of the expansion unit is target 64.
        // The enclosures below use 62 and 126, which no bay reaches.
        int target = d.chassis * 64 + d.bay;
        std::string path = sas_path(d.chassis, d.bay, target);
        device_file("/dev/" + d.name, d.sectors * 512, {});
        for (const auto &p : d.parts) {
            std::string part = d.name + std::to_string(p.number);
            std::vector<std::pair<uint64_t, Bytes>> regions;
            if (auto it = member_of.find(part); it != member_of.end()) {
                const Array &a = arrays[it->second.first];
                regions.push_back(
                    {4096, sb.md_member(label(a), a.uuid, static_cast<int>(it->second.second),
                                        md_level_number(a.level), static_cast<int>(a.members.size()),
                                        static_cast<int>(it->second.second))});
            }
            device_file("/dev/" + part, p.size * 512, regions);
        }
        kvtest::Disk k;
        k.name = d.name;
        k.device_path = path;
        k.size = d.sectors;
        k.major = d.major;
        k.minor = d.minor;
        k.rotational = !d.ssd;
        k.vendor = d.ssd ? "KVSAS" : "ATA";
        k.model = d.ssd ? "KV3840 SAS SSD" : "KV16000 SATA HDD";
        k.rev = d.ssd ? "K100" : "SN04";
        k.logical_block = 512;
        k.physical_block = d.ssd ? 4096 : 4096;
        k.partitions = d.parts;
        kvtest::add_disk(k);
        if (d.ssd) {
            kvtest::write_file("/sys/block/" + d.name + "/queue/discard_max_hw_bytes", "2147450880\n");
            kvtest::write_file("/sys/block/" + d.name + "/queue/discard_zeroes_data", "0\n");
        }

        // The enclosure slot of the bay: counted from 1 in the main unit, from 0 in an expansion unit.
        int slot = d.chassis == 0 ? d.bay + 1 : d.bay;
        // Bay 0 is "Slot 01" in the main unit and "Slot 00" in the expansion unit. check_scan()
        // compares the scanned slot with the bay counted from 0 in both, so it notices when the
        // two numberings are confused.
        char component[32];
        std::snprintf(component, sizeof component, "Slot %02d", slot);
        std::string enclosure = "/sys/devices/" + sas_path(d.chassis, 62, 62 + d.chassis * 64) +
                                "/enclosure/0:0:" + std::to_string(62 + d.chassis * 64) + ":0/" + component;
        kvtest::write_file(enclosure + "/slot", std::to_string(slot) + "\n");
        kvtest::make_symlink(enclosure, "/sys/devices/" + path + "/enclosure_device:" + component);

        char serial[24];
        // The bay and chassis make each serial distinct: bay 2 of the main unit gives KV001074X.
        std::snprintf(serial, sizeof serial, "KV%02d%04dX", d.chassis, d.bay * 37 + 1000);
        kvtest::add_internal_link(d.chassis, d.bay, k.model, serial, k.rev, d.ssd ? "1" : "7200", d.name);
    }

    // Arrays: the file system (or LUKS container, swap space) at the start of every running array, the
    // md/ attributes, the /dev/md/NAME links.
    std::map<size_t, const Pool *> pool_of;
    // The pointers refer to elements of POOLS and hold because nothing is added while laying down.
    // Root and swap belong to no pool and are told apart by name before this map is consulted.
    for (const Pool &p : pools)
        for (size_t a : p.arrays)
            pool_of[a] = &p;
    for (size_t ai = 0; ai < arrays.size(); ++ai) {
        const Array &a = arrays[ai];
        if (a.md.empty())
            continue;
        std::vector<std::pair<uint64_t, Bytes>> regions;
        if (a.name == "0") {
            regions.push_back({1024, ext4_superblock("root", a.sectors)});
        } else if (a.name == "1") {
            // The recorded blocks already carry their offsets, so they can be used as the region
            // list as they are.
            regions = sb.swap;
        } else if (const Pool *p = pool_of[ai]; p && p->crypt) {
            regions = sb.luks;
        } else if (p) {
            // Position in the pool's array list, raised by one below since btrfs numbers devices
            // from 1: tier-0 is device 1 and tier-1 device 2. Both take the same UUID from
            // "fs:tier", which joins them into one file system.
            int devid =
                static_cast<int>(std::find(p->arrays.begin(), p->arrays.end(), ai) - p->arrays.begin());
            regions.push_back({65536, sb.btrfs_device(pool_label(*p), uuid_of("fs:" + p->name), devid + 1,
                                                      static_cast<int>(p->arrays.size()), a.sectors * 512)});
        }
        device_file("/dev/" + a.md, a.sectors * 512, regions);

        kvtest::MdArray md;
        md.name = a.md;
        md.minor = a.minor;
        md.size = a.sectors;
        md.level = a.level;
        md.raid_disks = static_cast<int>(a.members.size());
        md.sync_action = a.sync_action;
        md.uuid = uuid_text(a.uuid);
        for (size_t r = 0; r < a.members.size(); ++r) {
            const Member &m = a.members[r];
            md.members.push_back({disks[static_cast<size_t>(m.disk)].name + std::to_string(m.part),
                                  static_cast<int>(r), m.state});
        }
        md.attrs["degraded"] = std::to_string(a.degraded);
        // In KiB, while member_sectors counts sectors and still includes the 4096 in front of the
        // data.
        md.attrs["component_size"] = std::to_string((a.member_sectors - 4096) / 2);
        md.attrs["chunk_size"] = "524288";
        md.attrs["bitmap/location"] = a.members.size() > 4 ? "+8" : "none";
        kvtest::add_md(md);
        kvtest::make_symlink("../" + a.md, "/dev/md/" + a.name);
    }

    std::string mounts = "proc /proc proc rw,relatime 0 0\nsysfs /sys sysfs rw,relatime 0 0\n"
                         "devtmpfs /dev devtmpfs rw,relatime,mode=755 0 0\n"
                         "/dev/md/0 / ext4 rw,relatime 0 0\ntmpfs /run tmpfs rw,nosuid,nodev,mode=755 0 0\n";
    std::string mountinfo = "20 1 9:0 / / rw,relatime shared:1 - ext4 /dev/md/0 rw\n";
    std::string fstab = "/dev/md/0 / ext4 defaults 0 1\n/dev/md1 none swap sw 0 0\n";
    // Replaces the link to the plain file made in the loop above with a node numbered 9:0, the
    // same number as the mountinfo line for the root file system. It therefore has to follow that
    // loop.
    block_node("/dev/md/0", makedev(9, 0));
    int id = 30;
    for (const Pool &p : pools) {
        const Array &first = arrays[p.arrays.front()];
        std::string mount = "/" + p.name;
        // Written before unmounted pools are skipped, so the stopped pool "old" still has its
        // fstab line; check_scan() expects the extra entry this causes.
        fstab += "LABEL=" + pool_label(p) + " " + mount + " btrfs defaults 0 0\n";
        if (!p.mounted || first.md.empty())
            continue;
        std::string source = "/dev/md/" + first.name;
        uint64_t dev = makedev(9, first.minor);
        // Name and number are fixed at dm-0 and 253:0, so this serves one encrypted pool per
        // machine. A second would overwrite the first one's device file.
        if (p.crypt) {
            kvtest::DmDevice dm;
            dm.name = "dm-0";
            dm.dm_name = first.name;
            dm.uuid = "CRYPT-LUKS2-" + uuid_text(uuid_of("luks:" + p.name), false) + "-" + first.name;
            // The mapping is 32768 sectors (16 MiB) smaller than the array, the room taken by the
            // LUKS2 header. The btrfs superblock inside is given this smaller size.
            dm.size = first.sectors - 32768;
            dm.slaves = {first.md};
            device_file(
                "/dev/dm-0", dm.size * 512,
                {{65536, sb.btrfs_device(pool_label(p), uuid_of("fs:" + p.name), 1, 1, dm.size * 512)}});
            kvtest::add_dm(dm);
            // Mounted through udev's by-id link, so that /dev/mapper/NAME stays the device lsblk probes.
            source = "/dev/disk/by-id/dm-name-" + first.name;
            dev = makedev(253, 0);
        }
        // For a pool that is not encrypted this turns the /dev/md link of its first array into a
        // block node, whose number is also written to mountinfo. The other arrays of the pool keep
        // their links.
        block_node(source, dev);
        kvtest::make_dirs(mount);
        // The profile is stored as an extended attribute on the mount directory, which therefore
        // has to exist first. The sandbox's file system must accept user attributes, or the run
        // ends here.
        if (!p.dprofile.empty() &&
            ::setxattr(mount.c_str(), "user.btrfs.dprofile", p.dprofile.data(), p.dprofile.size(), 0) != 0)
            fail("cannot set the data profile of " + mount);
        mounts += source + " " + mount + " btrfs rw,relatime,space_cache=v2,subvolid=5,subvol=/ 0 0\n";
        // Raised before use, so the first pool gets mount ID 31; the same number serves as its
        // peer group.
        ++id;
        mountinfo += std::to_string(id) + " 20 " + std::to_string(major(dev)) + ":" +
                     std::to_string(minor(dev)) + " / " + mount +
                     " rw,relatime shared:" + std::to_string(id) + " - btrfs " + source +
                     " rw,space_cache=v2,subvolid=5,subvol=/\n";
        // The answer is tied to these exact arguments, so each mounted pool has its own usage
        // text.
        kvtest::answer("btrfs", {{"fi", "usage", "-b", mount}, usage_text(*this, p), "", 0, {}});
    }
    fstab += "LABEL=" + std::string(host_id) + ":gone /gone btrfs defaults 0 0\n"; // its disks were taken out
    kvtest::write_file("/proc/mounts", mounts);
    kvtest::write_file("/proc/self/mountinfo", mountinfo);
    kvtest::write_file("/proc/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n/dev/md1"
                                      "                                partition\t524284\t\t0\t\t-2\n");
    kvtest::write_file("/etc/fstab", fstab);
    kvtest::write_file("/proc/mdstat", mdstat(arrays, disks));

    // Members of arrays that are not running are examined by mdadm.
    for (const Array &a : arrays)
        if (a.md.empty())
            for (size_t r = 0; r < a.members.size(); ++r) {
                // ROLE here is the same index that went into the member's superblock, so the mdadm
                // answer and the device contents name the same role.
                const Member &mem = a.members[r];
                std::string part = disks[static_cast<size_t>(mem.disk)].name + std::to_string(mem.part);
                kvtest::answer("mdadm",
                               {{"--examine", "/dev/" + part}, examine_text(*this, a, r), "", 0, {}});
            }
}

// The 60 bays of the main unit: eight data pools of every kind, a free bay.
void main_unit(Machine &m) {
    // Bays 32 and 33 hold the solid-state disks and must match the tier pool below. In order the
    // pools take bays 0-11, 12-27, 28-31, 32-39, 40-43, 44-53, 54-56 and 57-58, so changing the
    // size of one means moving those after it.
    m.add_unit(0, {32, 33});
    m.add_pool("media", 0, 0, 1, 12, "raid6");
    m.add_pool("archive", 0, 12, 2, 8, "raid5").dprofile = "0";
    m.add_pool("vault", 0, 28, 1, 4, "raid5").crypt = true;
    {
        // Built by hand because add_pool() gives every array in a pool the same level and disk
        // count, whereas this one pairs two disks with six.
        Pool p; // solid-state RAID 1 in front of a rotating RAID 5
        p.name = "tier";
        std::vector<Member> fast, slow;
        for (int bay = 32; bay < 34; ++bay)
            fast.push_back({m.disk_at(0, bay), m.data_partition(m.disk_at(0, bay))});
        for (int bay = 34; bay < 40; ++bay)
            slow.push_back({m.disk_at(0, bay), m.data_partition(m.disk_at(0, bay))});
        p.arrays = {m.add_array("tier-0", "raid1", fast), m.add_array("tier-1", "raid5", slow)};
        m.pools.push_back(p);
    }
    // Four arrays of one disk each: raid1 with a single member has no redundancy, which is why
    // check_scan() expects KV_LEVEL_JBOD and KV_STATE_NOREDUND.
    m.add_pool("jbod", 0, 40, 4, 1, "raid1");
    m.add_pool("backup", 0, 44, 1, 10, "raid6");
    {
        // Relies on backup being the pool added last. The progress is worked out in KiB, and 234 /
        // 1000 of the total matches the 23.4% printed beside it.
        Array &a = m.arrays[m.pools.back().arrays[0]];
        a.sync_action = "resync";
        uint64_t total = a.member_sectors / 2;
        a.progress = "      [====>................]  resync = 23.4% (" + std::to_string(total * 234 / 1000) +
                     "/" + std::to_string(total) + ") finish=1234.5min speed=151234K/sec";
    }
    {
        Pool p; // a RAID 5 whose array is not running: its members are examined
        p.name = "old";
        p.mounted = false;
        std::vector<Member> members;
        for (int bay = 54; bay < 57; ++bay)
            members.push_back({m.disk_at(0, bay), m.data_partition(m.disk_at(0, bay))});
        // The final false leaves the array without an md name, so it gets superblocks and mdadm
        // answers but no device, mdstat entry or mount.
        p.arrays = {m.add_array("old-0", "raid5", members, false)};
        m.pools.push_back(p);
    }
    m.add_pool("scratch", 0, 57, 1, 2, "raid1");
    {
        Array &a = m.arrays[m.pools.back().arrays[0]];
        // Both lines are needed: the state marks the member with (F), and the count gives the
        // [2/1] of mdstat and the degraded attribute.
        a.members[1].state = "faulty";
        a.degraded = 1;
    }
    // Bay 59 is free: root and swap partitions only.
}

// Expansion unit UNIT (1 to 3), chained behind the unit before it: three more pools, the first unit's named
// xpn1 to xpn3, the others' x<unit>a to x<unit>c.
std::vector<std::string> expansion_pool_names(int unit) {
    if (unit == 1)
        return {"xpn1", "xpn2", "xpn3"};
    std::string u = "x" + std::to_string(unit);
    return {u + "a", u + "b", u + "c"};
}

void expansion_unit(Machine &m, int unit) {
    std::vector<std::string> name = expansion_pool_names(unit);
    m.add_unit(unit, {});
    m.add_pool(name[0], unit, 0, 1, 16, "raid6");
    m.add_pool(name[1], unit, 16, 3, 12, "raid6").dprofile = "0";
    m.add_pool(name[2], unit, 52, 1, 8, "raid10");
}

// ---------------------------------------------------------------------------------------------------------------
// What the scan must have found: the machine is only worth timing when it is read as built.

struct Want {
    const char *name;
    // FLAGS lists the bits that must be set; further bits in the scanned pool are tolerated. Level
    // and state must match exactly.
    uint32_t level, state, flags;
    size_t arrays;
};

void check_scan(const Machine &m, volume *v, int expansions) {
    std::vector<std::string> wrong;
    size_t n = 0;
    for (; v->disks && v->disks[n]; ++n) {
        const disk_entry *d = v->disks[n];
        bool found = false;
        for (const Disk &want : m.disks)
            if (want.name == d->name)
                found = want.chassis == d->chassis && want.bay == d->slot &&
                        d->type == (want.ssd ? KV_DISK_SAS_SSD : KV_DISK_SATA_7200);
        if (!found)
            wrong.push_back(std::string("disk ") + d->name + " at " + std::to_string(d->chassis) + ":" +
                            std::to_string(d->slot) + " type " + std::to_string(d->type));
    }
    if (n != m.disks.size())
        wrong.push_back(std::to_string(n) + " disks found of " + std::to_string(m.disks.size()));

    std::vector<Want> want = {
        {"root", KV_LEVEL_1, KV_STATE_HEALTHY, POOL_SYSTEM, 1},
        {"swap", KV_LEVEL_1, KV_STATE_HEALTHY, POOL_SYSTEM, 1},
        {"media", KV_LEVEL_6, KV_STATE_HEALTHY, POOL_MD | POOL_BITMAP, 1},
        {"archive", KV_LEVEL_50, KV_STATE_HEALTHY, POOL_STRIPED, 2},
        {"vault", KV_LEVEL_5, KV_STATE_HEALTHY, POOL_CRYPT, 1},
        {"tier", KV_LEVEL_5, KV_STATE_HEALTHY, POOL_TIERED | POOL_SPLIT, 2},
        {"jbod", KV_LEVEL_JBOD, KV_STATE_NOREDUND, POOL_SPLIT, 4},
        {"backup", KV_LEVEL_6, KV_STATE_HEALTHY, POOL_BITMAP, 1},
        // The stopped array's pool keeps its array's name: without a running array it is not known as an md
        // pool, so its fstab line adds a second, empty entry.
        {"old-0", KV_LEVEL_5, KV_STATE_INACTIVE, 0, 1},
        {"old", KV_LEVEL_UNKNOWN, KV_STATE_INACTIVE, 0, 0},
        {"scratch", KV_LEVEL_1, KV_STATE_DEGRADED, 0, 1},
        {"gone", KV_LEVEL_UNKNOWN, KV_STATE_INACTIVE, 0, 0},
    };
    // The expansion units' pool names, kept here for the pointers in want.
    std::vector<std::string> names;
    for (int unit = 1; unit <= expansions; ++unit)
        for (const std::string &n : expansion_pool_names(unit))
            names.push_back(n);
    for (int unit = 1; unit <= expansions; ++unit) {
        const std::string *n = &names[static_cast<size_t>(unit - 1) * 3];
        want.push_back({n[0].c_str(), KV_LEVEL_6, KV_STATE_HEALTHY, POOL_BITMAP, 1});
        want.push_back({n[1].c_str(), KV_LEVEL_60, KV_STATE_HEALTHY, POOL_STRIPED, 3});
        want.push_back({n[2].c_str(), KV_LEVEL_10, KV_STATE_HEALTHY, POOL_BITMAP, 1});
    }
    size_t pools = 0;
    for (; v->pools && v->pools[pools]; ++pools) {
    }
    if (pools != want.size())
        wrong.push_back(std::to_string(pools) + " pools found, " + std::to_string(want.size()) + " built");
    for (const Want &w : want) {
        const pool_entry *p = nullptr;
        for (size_t i = 0; i < pools; ++i)
            if (std::strcmp(v->pools[i]->name, w.name) == 0)
                p = v->pools[i];
        size_t arrays = 0;
        while (p && p->raids && p->raids[arrays])
            ++arrays;
        bool mounted_btrfs = p && p->fs_type == KV_FS_BTRFS && p->mount[0] && p->state != KV_STATE_INACTIVE;
        if (!p || p->level != w.level || p->state != w.state || (p->flags & w.flags) != w.flags ||
            arrays != w.arrays || (mounted_btrfs && p->data_size_kib <= 0))
            wrong.push_back(std::string("pool ") + w.name +
                            (p ? ": level " + std::to_string(p->level) + " state " +
                                     std::to_string(p->state) + " flags " + std::to_string(p->flags) +
                                     " arrays " + std::to_string(arrays) + " data " +
                                     std::to_string(p->data_size_kib) + " KiB"
                               : ": missing"));
        if (p && std::strcmp(w.name, "backup") == 0 &&
            (p->sync_action != KV_SYNC_RESYNC || p->sync_done <= 0))
            wrong.push_back("pool backup: no resync progress");
        if (p && std::strcmp(w.name, "media") == 0 && p->balance_pct != 0)
            wrong.push_back("pool media: balance about to start not seen");
    }
    for (const auto &w : wrong)
        std::fprintf(stderr, "scan_bench: scanned %s\n", w.c_str());
    if (!wrong.empty())
        fail("the scan does not show the machine as it was built");
}

// ---------------------------------------------------------------------------------------------------------------
// Timing

double median(std::vector<double> v) {
    // Sorts its own copy, leaving the caller's samples as they were. Needs at least one value: 15
    // samples give the one at index 7, and 4 give the mean of indexes 1 and 2.
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void forget_blkid_cache() {
    kvtest::remove_path("/run/blkid");
    kvtest::remove_path("/etc/blkid.tab");
    kvtest::remove_path("/etc/blkid.tab.old");
}

// One volume_scan; with COLD the libblkid cache file is removed first, so every device is probed again.
double time_scan(const Machine &m, int expansions, bool cold, bool check, size_t *pools = nullptr) {
    if (cold)
        forget_blkid_cache();
    kvtest::clear_calls();
    volume *v = nullptr;
    auto t0 = Clock::now();
    int rc = volume_scan(&v, VS_NEW);
    double ms = ms_since(t0);
    if (rc != 0 || !v)
        fail("volume_scan returned " + std::to_string(rc));
    if (check)
        check_scan(m, v, expansions);
    while (pools && v->pools && v->pools[*pools])
        ++*pools;
    free_volume(v);
    return ms;
}

// One run of a program found on PATH, its standard output read through a pipe into *text; the time from the
// start to its exit in milliseconds. A failing program fails the benchmark.
double time_program(char *const argv[], std::string *text) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        fail("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ) != 0)
        fail(std::string("cannot start ") + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    text->clear();
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text->append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    double ms = ms_since(t0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        fail(std::string(argv[0]) + " failed");
    return ms;
}

// One run of `kvutil metrics` (a scan with health, and the machine's identity, supplies and ports), checked
// to show every disk in its bay; the output size goes to *bytes.
double time_metrics(size_t *bytes, size_t want_disks) {
    std::string prog = kvtest::kvutil_program;
    char metrics[] = "metrics";
    char *argv[] = {prog.data(), metrics, nullptr};
    std::string text;
    double ms = time_program(argv, &text);
    size_t disks = 0;
    for (size_t at = 0; (at = text.find("\nkavari_disk_present{", at)) != std::string::npos; ++at)
        disks += text.compare(text.find('}', at), 3, "} 1") == 0;
    if (disks != want_disks)
        fail("kvutil metrics showed " + std::to_string(disks) + " disks of " + std::to_string(want_disks));
    *bytes = text.size();
    return ms;
}

// One run of `lsblk -J -O`; the output size goes to *bytes.
double time_lsblk(size_t *bytes, size_t want_disks, std::map<std::string, int> *fstypes = nullptr) {
    char prog[] = "lsblk", j[] = "-J", o[] = "-O";
    char *argv[] = {prog, j, o, nullptr};
    std::string text;
    double ms = time_program(argv, &text);
    size_t disks = 0, btrfs = 0;
    for (size_t at = 0; (at = text.find("\"type\": \"disk\"", at)) != std::string::npos; ++at)
        ++disks;
    for (size_t at = 0; (at = text.find("\"fstype\": \"btrfs\"", at)) != std::string::npos; ++at)
        ++btrfs;
    if (disks != want_disks || btrfs == 0)
        fail("lsblk listed " + std::to_string(disks) + " disks and " + std::to_string(btrfs) +
             " btrfs devices of " + std::to_string(want_disks) + " disks");
    *bytes = text.size();
    if (fstypes) {
        static const std::string key = "\"fstype\": \"";
        for (size_t at = 0; (at = text.find(key, at)) != std::string::npos;) {
            at += key.size();
            ++(*fstypes)[text.substr(at, text.find('"', at) - at)];
        }
    }
    return ms;
}

// The medians of one machine, in milliseconds.
struct Medians {
    double cold, warm, lsblk;
};

Medians bench_machine(const Machine &m, int expansions, int runs) {
    size_t lsblk_bytes = 0, scanned_pools = 0;
    time_scan(m, expansions, true, true, &scanned_pools); // the machine is read as built
    struct stat cache {};
    bool cached = ::stat("/run/blkid/blkid.tab", &cache) == 0;
    std::map<std::string, int> fstypes;
    time_lsblk(&lsblk_bytes, m.disks.size(), &fstypes);
    size_t metrics_bytes = 0;
    std::vector<double> cold, warm, lsblk, metrics;
    for (int i = 0; i < runs; ++i) {
        cold.push_back(time_scan(m, expansions, true, false));
        warm.push_back(time_scan(m, expansions, false, false));
        lsblk.push_back(time_lsblk(&lsblk_bytes, m.disks.size()));
        metrics.push_back(time_metrics(&metrics_bytes, m.disks.size()));
    }
    size_t tool_calls = 0;
    time_scan(m, expansions, false, false);
    tool_calls = kvtest::calls().size();

    size_t partitions = 0, running = 0;
    for (const Disk &d : m.disks)
        partitions += d.parts.size();
    for (const Array &a : m.arrays)
        running += !a.md.empty();
    double c = median(cold), w = median(warm), l = median(lsblk), x = median(metrics);
    std::printf("\n%zu disks (%s), %zu partitions, %zu md arrays running, %zu data pools (%zu pools scanned "
                "with root, swap and fstab-only ones); median of %d runs\n",
                m.disks.size(),
                expansions == 0 ? "main unit"
                : expansions == 1
                    ? "main unit + expansion unit"
                    : ("main unit + " + std::to_string(expansions) + " chained expansion units").c_str(),
                partitions, running, m.pools.size(), scanned_pools, runs);
    std::printf(
        "  blkid cache file after a scan: %lld bytes; FSTYPE entries in lsblk's tree (an array is listed "
        "under each member):",
        cached ? static_cast<long long>(cache.st_size) : 0LL);
    for (const auto &[type, count] : fstypes)
        std::printf(" %s %d", type.c_str(), count);
    std::printf("\n");
    std::printf("  volume_scan, blkid cache cold  %9.2f ms   (min %.2f, max %.2f; %zu tool runs per scan)\n",
                c, *std::min_element(cold.begin(), cold.end()), *std::max_element(cold.begin(), cold.end()),
                tool_calls);
    std::printf("  volume_scan, blkid cache warm  %9.2f ms   (min %.2f, max %.2f)\n", w,
                *std::min_element(warm.begin(), warm.end()), *std::max_element(warm.begin(), warm.end()));
    std::printf("  lsblk -J -O                    %9.2f ms   (min %.2f, max %.2f; %zu bytes of JSON)\n", l,
                *std::min_element(lsblk.begin(), lsblk.end()), *std::max_element(lsblk.begin(), lsblk.end()),
                lsblk_bytes);
    std::printf("  kvutil metrics                 %9.2f ms   (min %.2f, max %.2f; %zu bytes of text)\n", x,
                *std::min_element(metrics.begin(), metrics.end()),
                *std::max_element(metrics.begin(), metrics.end()), metrics_bytes);
    std::printf("  ratio volume_scan/lsblk        cold %.2f, warm %.2f; kvutil metrics/lsblk %.2f\n", c / l,
                w / l, x / l);
    std::string disks = std::to_string(m.disks.size()) + " disks";
    const char *goal = expansions == 3 ? "<= 0.3" : "-";
    bench::ratio(("volume_scan, " + disks + ", blkid cache cold").c_str(), "lsblk -J -O", c / l, goal);
    bench::ratio(("volume_scan, " + disks + ", blkid cache warm").c_str(), "lsblk -J -O", w / l, goal);
    bench::ratio(("kvutil metrics, " + disks).c_str(), "lsblk -J -O", x / l, "-");
    return {c, w, l};
}

// A machine of the main unit and EXPANSIONS chained expansion units, laid down in place of the one before.
Machine machine(const Superblocks &sb, int expansions) {
    Machine m(sb);
    main_unit(m);
    for (int unit = 1; unit <= expansions; ++unit)
        expansion_unit(m, unit);
    m.system_arrays();
    for (const char *dir :
         {"/sys/block", "/sys/class", "/sys/dev", "/sys/devices", "/dev/disk", "/dev/md", "/dev/mapper"})
        kvtest::remove_path(dir);
    kvtest::remove_path("/proc/partitions");
    m.lay_down();
    if (testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed())
        fail("the machine could not be laid down");
    return m;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--profile") == 0) {
        int expansions = std::atoi(argv[2]);
        kvtest::enter_sandbox();
        kvtest::fake_tool("/usr/bin/btrfs");
        kvtest::fake_tool("/usr/sbin/mdadm");
        Superblocks sb;
        kvtest::write_file("/run/btrfs_balance-media.pid", std::to_string(::getpid()) + "\n");
        Machine m = machine(sb, expansions);
        time_scan(m, expansions, true, true);
        time_scan(m, expansions, false, false);
        return 0;
    }
    int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    if (runs <= 0)
        runs = 15;
    kvtest::enter_sandbox();
    kvtest::fake_tool("/usr/bin/btrfs");
    kvtest::fake_tool("/usr/sbin/mdadm");

    Superblocks sb;
    // A balance job of the media pool has written its pid file and is about to start.
    kvtest::write_file("/run/btrfs_balance-media.pid", std::to_string(::getpid()) + "\n");
    std::printf("T37 machine in the sandbox; volume_scan(VS_NEW) against lsblk -J -O of the same tree\n");
    // The main unit alone, with one expansion unit, with three chained: the root array grows onto the units'
    // disks, their pools join the main unit's.
    std::vector<Medians> by_size;
    for (int expansions : {0, 1, 3})
        by_size.push_back(bench_machine(machine(sb, expansions), expansions, runs));

    // The growth of the scan's time from one machine to the next, twice the disks each time.
    std::printf("\n");
    const char *step[] = {"60 -> 120 disks", "120 -> 240 disks"};
    for (size_t k = 0; k + 1 < by_size.size(); ++k) {
        const Medians &a = by_size[k], &b = by_size[k + 1];
        std::printf("  growth %-17s volume_scan cold %.2fx, warm %.2fx; lsblk %.2fx\n", step[k],
                    b.cold / a.cold, b.warm / a.warm, b.lsblk / a.lsblk);
        bench::ratio((std::string("volume_scan growth, ") + step[k] + ", cache cold").c_str(),
                     "the same on half the disks", b.cold / a.cold, "<= 1.7");
        bench::ratio((std::string("volume_scan growth, ") + step[k] + ", cache warm").c_str(),
                     "the same on half the disks", b.warm / a.warm, "<= 1.7");
    }
    return 0;
}
