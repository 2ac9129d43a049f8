// SPDX-License-Identifier: LGPL-2.1-or-later
// Device and array discovery, and the attachment of file systems to pools: the walk from each internal disk
// through its partitions, md arrays and device-mapper devices that fills a volume's disk, array, chassis and
// pool records.  volume_scan runs scan_disks first and then completes the pools it made.
//
// The readers are split from their parsers: the texts of /proc/mdstat, `mdadm --examine`, md labels, UUIDs
// and /dev/disk/internal link names are parsed by functions of text that the tests feed with samples.
#pragma once

#include "kavari.h"

#include <blkid/blkid.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kv {

// Smallest disk kept by the scan: the end sector of the swap partition, so that a data partition fits behind
// the root and swap partitions.
constexpr int64_t min_disk_sectors = 9437247;
// Members of the root and swap arrays hold at most this many sectors (4 GiB).
constexpr int64_t system_member_max_sectors = 8388608;
// Sectors kept free at the end of a disk for the backup partition table, 512-byte and larger sectors.
constexpr int64_t gpt_reserve_512 = 34;
constexpr int64_t gpt_reserve_4k = 48;

// ---------------------------------------------------------------------------------------------------------------
// Small readers

// The first line of the file up to its first white-space character; nullopt when the file cannot be read.
std::optional<std::string> read_sysfs_word(const std::string &path) noexcept;

// The device number in a sysfs "dev" file ("MAJOR:MINOR"), composed as makedev does; a negative errno when
// the file cannot be opened, -EINVAL when it does not hold two numbers.
int64_t read_dev_number(const std::string &path) noexcept;

// Fills chassis, slot, model, serial, firmware and rpm of the disk from a /dev/disk/internal link name
// "CHASSIS:SLOT:MODEL:SERIAL:FIRMWARE:RPM".  rpm is 0 unless the name carries all six fields; fields the
// name lacks keep their values.
void parse_internal_link(std::string_view link_name, disk_entry *disk) noexcept;

// A file-system UUID text, four hexadecimal digits per 16-bit word ("0123abcd-4567-..."), into eight words;
// words the text does not reach are 0.
void parse_uuid(std::string_view text, uint16_t uuid[8]) noexcept;

// The host identifier and name of an md array label "HOSTID:NAME" (name at most 47 characters); false,
// leaving both untouched, unless both parts are there.
bool parse_md_label(std::string_view label, uint32_t *host_id, char name[48]) noexcept;

// The hexadecimal number at the start of a linux_raid_member label, up to the first non-hex character; 0
// when there is none.
uint32_t label_host_id(std::string_view label) noexcept;

// Codes of the md sysfs texts.
unsigned int md_level_code(std::string_view level) noexcept;     // "raid5" -> 5; unknown 0
unsigned int sync_action_code(std::string_view action) noexcept; // "resync" -> 4; "idle" 0; unknown -1u
uint32_t md_array_state(unsigned int level, int raid_disks, int64_t degraded) noexcept;
int32_t md_member_state(std::string_view state, unsigned int sync_action) noexcept;

// ---------------------------------------------------------------------------------------------------------------
// Parsers of tool and procfs texts

// Resync progress of one array in /proc/mdstat text.  found: a progress or "resync=" line was met in the
// array's section; full: the progress line matched (done and total in KiB, speed in K/s).
struct MdstatProgress {
    bool found = false;
    bool full = false;
    char action[9] = {};
    uint64_t done_kib = 0;
    uint64_t total_kib = 0;
    int speed = 0;
};
MdstatProgress parse_mdstat_progress(std::string_view mdstat, std::string_view dev_name) noexcept;

// Fills sync_speed and sync_pos of the array from parsed progress; component_kib is md/component_size (used
// to scale the figures of a RAID 10 array, whose progress counts all its members).
void apply_mdstat_progress(const MdstatProgress &p, int64_t component_kib, raid_entry *array) noexcept;

// Fills raid_disks, level, host_id, name, dev_name (the partition), uuid and size of the array from the text
// of `mdadm --examine` of one member.
void parse_mdadm_examine(std::string_view text, const char *partition, raid_entry *array) noexcept;

// ---------------------------------------------------------------------------------------------------------------
// The device walk

// Finds the internal disks under /dev/disk/internal, walks each, sorts them by chassis and slot and, with
// VS_HEALTH, reads their health.  The disks are appended behind those a kept volume already holds; only
// this scan's entries are sorted and read.  The number of disks kept (0 without /dev/disk/internal),
// libblkid's negative error when its cache cannot be opened, or -1 with errno set when something the walk
// must read could not be read (out of descriptors or memory, an I/O error): a scan never hands back fewer
// disks, arrays or pools than the machine has.  The md resync speed is held low while the disks are walked.
int scan_disks(volume *vol, unsigned int flags) noexcept;

// Reads one disk (kernel name) into the entry, which must already be on the volume's disk list with vol
// set: size, device number, statistics, place, type, discard flags, chassis group, partitions and what is
// stacked on them, free space and the hot-spare mark.  0 when the disk is kept, non-zero when it is dropped.
int scan_disk(const char *name, disk_entry *disk, unsigned int flags, blkid_cache cache) noexcept;

// Walks the holders of a partition (number > 0) of the disk NAME or of a whole device (number 0): md
// arrays, device-mapper devices, and recursively what sits on them; attaches the file system of every
// holder with nothing on it.  The number of holders handled; 0 also when a holder is an inactive array (the
// caller then examines the partition); a negative errno when the holders directory cannot be opened.
int scan_holders(const char *name, int number, disk_entry *disk, raid_entry *array,
                 blkid_cache cache) noexcept;

// The running array MD (md127) with the disk's partition NUMBER (0: the whole disk) as member, found in or
// added to the volume's arrays and linked with the disk; NULL when its size cannot be read.
raid_entry *read_md_array(const char *md, disk_entry *disk, int number, blkid_cache cache) noexcept;

// The array a member partition (sda3) belongs to when that array is not running, from `mdadm --examine`;
// found in or added to the volume's arrays and linked with the disk.  NULL when mdadm cannot be run.
raid_entry *examine_md_member(const char *partition, disk_entry *disk) noexcept;

// Marks the disk and the array (if any) when the device-mapper device DM (dm-0) is a dm-crypt or LVM
// device.  0, or 22 when the device has no UUID.
int note_dm_holder(const char *dm, disk_entry *disk, raid_entry *array) noexcept;

// Fills sync_speed and sync_pos of a running array from /proc/mdstat.
void read_mdstat_progress(raid_entry *array) noexcept;

// ---------------------------------------------------------------------------------------------------------------
// File system attachment

// Makes or finds the pool of the file system on DEVICE (kernel name; device number NUMBER) and links it with
// the disk, the array (if any) and the disk's chassis group; names it, finds its mount and fills size, state,
// level and resync progress.  1 when a pool was attached, 0 when the device holds nothing.
int attach_filesystem(const char *device, disk_entry *disk, raid_entry *array, uint64_t number,
                      blkid_cache cache) noexcept;

// Finds the mount of the device (blkid type TYPE, device number NUMBER) in /proc/mounts and copies its
// mount point, source and flags into the pool.  0 when found, 1 when not mounted, -1 on missing arguments.
int find_mount(const char *device, const char *type, uint64_t number, pool_entry *pool) noexcept;

// Sets POOL_STRIPED when the pool's btrfs data is striped over its arrays (the data-profile attribute of
// the mount point, else the file system's sysfs allocation directory), and while it is set turns a RAID 5
// pool level into 50 and RAID 6 into 60.
void check_striped_data(pool_entry *pool) noexcept;

// The value of a blkid tag of /dev/NAME from the scan's cache; nullopt when the device or tag is unknown.
std::optional<std::string> blkid_tag(blkid_cache cache, const char *tag, const char *name) noexcept;

// While one lives on a thread, find_mount reads /proc/mounts once, at its first call, and every later call
// looks at that copy (with the status of each mounted device node taken once): the scan asked for every
// device it attached, which read the whole table and checked its nodes again each time.
class MountTableMemo {
  public:
    MountTableMemo() noexcept;
    ~MountTableMemo();
    MountTableMemo(const MountTableMemo &) = delete;
    MountTableMemo &operator=(const MountTableMemo &) = delete;

    struct Entry {
        std::string fsname, dir, type, opts;
        int stat_error = -1; // -1 not yet taken, 0 taken, else its errno
        bool device_node = false;
        uint64_t rdev = 0;
    };
    // The table, read at the first asking; nullptr when no memo lives on this thread or the table could not
    // be read or copied (find_mount then reads the file itself).
    static std::vector<Entry> *table() noexcept;

  private:
    MountTableMemo *outer_;
    bool read_ = false;
    std::vector<Entry> entries_;
};

// While one lives on a thread, read_mdstat_progress reads /proc/mdstat once, at its first call, and every
// later call parses that copy: the scan asked for every array it read.
class MdstatMemo {
  public:
    MdstatMemo() noexcept;
    ~MdstatMemo();
    MdstatMemo(const MdstatMemo &) = delete;
    MdstatMemo &operator=(const MdstatMemo &) = delete;
    // The text, read at the first asking; nullopt when it cannot be read (then read again at the next).
    static std::optional<std::string> text();

  private:
    MdstatMemo *outer_;
    std::optional<std::string> text_;
};

// While one lives on a thread, blkid_tag answers the tags of a device of that cache from the first asking:
// libblkid finds a device by walking its whole list of devices and checking the entry again every time, so
// asking each device for three or four tags made a scan grow with the square of its devices.  A scan
// changes no device, so a device's tags stay what they were when first read.
class BlkidTagMemo {
  public:
    explicit BlkidTagMemo(blkid_cache cache) noexcept;
    ~BlkidTagMemo();
    BlkidTagMemo(const BlkidTagMemo &) = delete;
    BlkidTagMemo &operator=(const BlkidTagMemo &) = delete;

    struct Device {
        bool found = false;
        int error = 0; // errno of a device libblkid could not read
        std::vector<std::pair<std::string, std::string>> tags;
    };
    // The device's entry, read from libblkid at the first asking; nullptr when this memo does not serve the
    // cache or memory ran out.
    static const Device *lookup(blkid_cache cache, const std::string &dev) noexcept;

  private:
    blkid_cache cache_;
    BlkidTagMemo *outer_;
    std::unordered_map<std::string, Device> devices_;
};

} // namespace kv
