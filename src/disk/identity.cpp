// SPDX-License-Identifier: LGPL-2.1-or-later
// Disk identity: model, serial number, firmware, caches, erase time, power management and security state from
// ATA IDENTIFY DEVICE (sent as ATA PASS-THROUGH (16)), and the rotation rate of SAS disks from their block
// device characteristics page or rigid disk geometry mode page, all through the kernel's SG_IO on the disk's
// block device; and how a disk's partitions stand in the data arrays.
#include "disk/identify.hpp"
#include "disk/location.hpp"
#include "disk/smart.hpp"

#include "common/files.hpp"
#include "common/handle.hpp"
#include "common/strings.hpp"
#include "kavari.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <scsi/sg.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>

namespace kv {

std::string ata_string(std::span<const uint8_t, identify_size> id, size_t first, size_t words) {
    std::string s;
    s.reserve(2 * words);
    for (size_t i = first; i < first + words && i < identify_size / 2; ++i) {
        uint16_t w = identify_word(id, i);
        s += static_cast<char>(w >> 8);
        s += static_cast<char>(w & 0xff);
    }
    auto pad = [](char c) { return c == '\0' || is_space(c); };
    size_t b = 0, e = s.size();
    while (b < e && pad(s[b]))
        ++b;
    while (e > b && pad(s[e - 1]))
        --e;
    s = s.substr(b, e - b);
    // A NUL inside the text would end it early in the record anyway.
    if (size_t nul = s.find('\0'); nul != std::string::npos)
        s.resize(nul);
    return s;
}

namespace {

template <size_t N>
void store(char (&field)[N], const std::string &text) {
    size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

void set_flag(uint32_t &flags, uint32_t bit, bool on) {
    flags = on ? flags | bit : flags & ~bit;
}

} // namespace

void apply_identify(std::span<const uint8_t, identify_size> id, disk_entry &disk) noexcept {
    try {
        store(disk.model, ata_string(id, 27, 20));
        store(disk.serial, ata_string(id, 10, 10));
        store(disk.firmware, ata_string(id, 23, 4));
    } catch (const std::bad_alloc &) {
        disk.model[0] = disk.serial[0] = disk.firmware[0] = '\0';
    }
    disk.write_cache = (identify_word(id, 85) & (1u << 5)) ? 1 : 0;
    if (uint16_t enhanced = identify_word(id, 90))
        disk.erase_minutes = enhanced * 2;
    else if (uint16_t normal = identify_word(id, 89))
        disk.erase_minutes = normal * 2;
    set_flag(disk.flags, DISK_APM, identify_word(id, 83) & (1u << 3));
    set_flag(disk.flags, DISK_SEC_LOCKED, identify_word(id, 128) & (1u << 2));
    disk.rpm = identify_word(id, 217);
}

std::optional<int> rotation_rate_from_mode_page(std::span<const uint8_t> r) noexcept {
    constexpr size_t header = 8;
    if (r.size() < header)
        return std::nullopt;
    size_t valid = std::min<size_t>(r.size(), ((r[0] << 8) | r[1]) + 2u);
    size_t page = header + ((r[6] << 8) | r[7]);
    // The rate is bytes 20 and 21 of the page, which must be the geometry page and long enough to hold them.
    if (page + 22 > valid || (r[page] & 0x3f) != 0x04 || r[page + 1] < 20)
        return std::nullopt;
    return (r[page + 20] << 8) | r[page + 21];
}

std::optional<int> rotation_rate_from_characteristics_page(std::span<const uint8_t> r) noexcept {
    // Byte 1 the page code, bytes 2 and 3 the length of what follows, bytes 4 and 5 the rate.
    if (r.size() < 6 || r[1] != 0xb1 || ((r[2] << 8) | r[3]) < 2)
        return std::nullopt;
    int rate = (r[4] << 8) | r[5];
    // 0 not reported; 2 to 0x400 and 0xffff reserved.
    if (rate == 0 || (rate > 1 && rate <= 0x400) || rate == 0xffff)
        return std::nullopt;
    return rate;
}

uint32_t disk_type_of(bool ata, int rpm) noexcept {
    if (ata)
        return rpm == 1 ? KV_DISK_SATA_SSD : rpm <= 7199 ? KV_DISK_SATA_5900 : KV_DISK_SATA_7200;
    if (rpm == 1)
        return KV_DISK_SAS_SSD;
    if (rpm <= 9999)
        return KV_DISK_SAS_7200;
    if (rpm <= 14999)
        return KV_DISK_SAS_10K;
    return KV_DISK_SAS_15K;
}

uint32_t sas_disk_type(int rpm) noexcept {
    return disk_type_of(false, rpm);
}

std::array<uint8_t, 6> inquiry_vpd_block(int page, uint16_t length) noexcept {
    // INQUIRY with EVPD set; the allocation length is big-endian.
    return {0x12,
            0x01,
            static_cast<uint8_t>(page),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length & 0xff),
            0};
}

std::array<uint8_t, 10> mode_sense10_block(int page, uint16_t length) noexcept {
    // Page control 0 (current values) in the top bits of byte 2, LLBAA and DBD clear, subpage 0.
    return {0x5a,
            0,
            static_cast<uint8_t>(page & 0x3f),
            0,
            0,
            0,
            0,
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length & 0xff),
            0};
}

int sg_status(const SgReply &reply) noexcept {
    // DRIVER_SENSE only says that sense data came back with the status; anything else from the driver, or
    // any word from the host adapter, means the command did not complete at the device.
    constexpr uint16_t driver_sense = 0x08;
    if (reply.host_status != 0 || (reply.driver_status & ~driver_sense) != 0)
        return -1;
    return reply.status;
}

bool sg_succeeded(const SgReply &reply) noexcept {
    int status = sg_status(reply);
    if (status == 0)
        return true;
    constexpr int check_condition = 0x02, recovered_error = 0x1;
    if (status != check_condition || reply.sense.size() < 2)
        return false;
    // The sense key: byte 2 of fixed-format sense data (0x70, 0x71), byte 1 of descriptor format (0x72,
    // 0x73).
    uint8_t code = reply.sense[0] & 0x7f;
    if (code == 0x72 || code == 0x73)
        return (reply.sense[1] & 0x0f) == recovered_error;
    if ((code == 0x70 || code == 0x71) && reply.sense.size() >= 3)
        return (reply.sense[2] & 0x0f) == recovered_error;
    return false;
}

namespace {

// The identity's commands over SG_IO on the disk's block device, which takes SCSI command blocks itself: no
// generic device and no SCSI library.  The device manager runs the identity read for every disk at boot, and
// loading a library for three commands cost more than the commands.
class BlockDeviceCommands final : public DiskCommands {
  public:
    explicit BlockDeviceCommands(int fd) : fd_(fd) {}

    int ata(const AtaBlock &cdb, std::span<uint8_t> data, std::span<uint8_t> sense) override {
        // ATA PASS-THROUGH (16): the operation code and a zero control byte around the caller's registers.
        AtaBlock block = cdb;
        block[0] = 0x85;
        block[15] = 0;
        uint8_t own_sense[32] = {};
        auto reply = exchange(block, data, own_sense, ata_timeout_ms);
        if (!sense.empty())
            std::memcpy(sense.data(), own_sense, std::min(sense.size(), sizeof own_sense));
        return reply ? sg_status(*reply) : -1;
    }
    bool log_sense(int, std::span<uint8_t>) override { return false; }
    bool inquiry_vpd(int page, std::span<uint8_t> response) override {
        auto block = inquiry_vpd_block(page, allocation(response));
        return succeeded(block, response);
    }
    bool mode_sense(int page, std::span<uint8_t> response) override {
        auto block = mode_sense10_block(page, allocation(response));
        return succeeded(block, response);
    }

  private:
    static constexpr unsigned ata_timeout_ms = 5000;
    static constexpr unsigned scsi_timeout_ms = 60000;

    static uint16_t allocation(std::span<uint8_t> response) {
        return static_cast<uint16_t>(std::min<size_t>(response.size(), 0xffff));
    }

    bool succeeded(std::span<uint8_t> block, std::span<uint8_t> response) {
        uint8_t sense[32] = {};
        auto reply = exchange(block, response.first(allocation(response)), sense, scsi_timeout_ms);
        return reply && sg_succeeded(*reply);
    }

    // One command with its data from the device; nullopt when SG_IO itself fails (not a disk that takes it).
    std::optional<SgReply> exchange(std::span<uint8_t> block, std::span<uint8_t> data,
                                    std::span<uint8_t> sense, unsigned timeout_ms) {
        sg_io_hdr_t io{};
        io.interface_id = 'S';
        io.dxfer_direction = data.empty() ? SG_DXFER_NONE : SG_DXFER_FROM_DEV;
        io.cmd_len = static_cast<unsigned char>(block.size());
        io.cmdp = block.data();
        io.dxfer_len = static_cast<unsigned>(data.size());
        io.dxferp = data.empty() ? nullptr : data.data();
        io.mx_sb_len = static_cast<unsigned char>(sense.size());
        io.sbp = sense.data();
        io.timeout = timeout_ms;
        if (::ioctl(fd_, SG_IO, &io) != 0)
            return std::nullopt;
        return SgReply{io.status, io.host_status, io.driver_status,
                       sense.first(std::min<size_t>(io.sb_len_wr, sense.size()))};
    }

    int fd_;
};

int identify(std::string_view path, disk_entry &disk) {
    std::string_view name = device_basename(path);
    if (disk_location(name, nullptr, disk.chassis, disk.slot) != 0)
        return -1;
    size_t n = std::min(name.size(), sizeof disk.name - 1);
    std::memcpy(disk.name, name.data(), n);
    disk.name[n] = '\0';

    // Read-only because udev watches every disk: when a descriptor opened for writing is closed, it re-reads
    // the disk and sends change events for it and its partitions, and the md rules then assemble whatever
    // arrays those hold.  The kernel takes these commands on a read-only descriptor from a caller with
    // CAP_SYS_RAWIO.  Non-blocking, so that a removable device without a medium still opens.
    std::string dev = "/dev/" + std::string(name);
    Fd fd(::open(dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return -1;
    BlockDeviceCommands commands(fd.get());
    return read_identity(commands, disk);
}

} // namespace

int read_identity(DiskCommands &commands, disk_entry &disk) {
    // ATA PASS-THROUGH (16): PIO data-in, one 512-byte block from the device counted in the sector-count
    // field, IDENTIFY DEVICE.
    AtaBlock cdb{0x85, 0x08, 0x0e};
    cdb[6] = 1;
    cdb[14] = 0xec;
    alignas(64) uint8_t id[identify_size] = {};
    uint8_t sense[32] = {};
    int err = commands.ata(cdb, id, sense);
    if (err == 0) {
        apply_identify(std::span<const uint8_t, identify_size>(id), disk);
        disk.type = disk_type_of(true, disk.rpm);
        return 0;
    }

    // No ATA behind the device (a SAS disk): its rotation rate from the block device characteristics page,
    // which current disks fill, as the kernel and smartctl read it.
    alignas(64) uint8_t vpd[64] = {};
    if (commands.inquiry_vpd(0xb1, vpd)) {
        if (auto rpm = rotation_rate_from_characteristics_page(vpd)) {
            disk.rpm = *rpm;
            disk.type = sas_disk_type(*rpm);
            return 0;
        }
    }
    // Without it, from the rigid disk geometry page (current values, block descriptors allowed), which many
    // disks leave at 0 and emulated ones fill with a fixed rate.
    uint8_t page[64] = {};
    if (commands.mode_sense(0x04, page)) {
        if (auto rpm = rotation_rate_from_mode_page(page)) {
            disk.rpm = *rpm;
            disk.type = sas_disk_type(*rpm);
            return 0;
        }
    }
    return err;
}

namespace {

// The state of the data-array members that belong to the disk whose name is the text.
struct MemberScan {
    std::string_view text;
    int state = 1;
};

// A member directory ("dev-" and a partition or disk name) belongs to the disk: the name after "dev-" is the
// disk name, alone or followed by a partition number ("p" and the number after a name that ends in a digit).
bool member_of(std::string_view entry, std::string_view disk) {
    if (!entry.starts_with("dev-"))
        return false;
    entry.remove_prefix(4);
    if (!entry.starts_with(disk))
        return false;
    std::string_view rest = entry.substr(disk.size());
    if (!rest.empty() && rest[0] == 'p' && !disk.empty() && disk.back() >= '0' && disk.back() <= '9')
        rest.remove_prefix(1);
    return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when the flag is one of the comma-separated words of a member's state.
bool has_flag(std::string_view state, std::string_view flag) {
    while (!state.empty()) {
        size_t comma = state.find(',');
        if (state.substr(0, comma) == flag)
            return true;
        if (comma == std::string_view::npos)
            break;
        state.remove_prefix(comma + 1);
    }
    return false;
}

void scan_array(const std::string &md, MemberScan &scan) {
    std::string dir = "/sys/block/" + md + "/md";
    std::string action = read_line(dir + "/sync_action", 16).value_or("").substr(0, 15);
    // Progress is the array's own: an array without a resync in progress ("none") has done nothing.
    unsigned long long done = 0, total = 0;
    if (auto completed = read_line(dir + "/sync_completed", 64))
        if (std::sscanf(completed->c_str(), "%llu / %llu", &done, &total) != 2)
            done = total = 0;
    Dir d(::opendir(dir.c_str()));
    if (!d)
        return;
    while (const dirent *e = ::readdir(d.get())) {
        if (!member_of(e->d_name, scan.text))
            continue;
        std::string member = dir + "/" + e->d_name;
        // The state is a comma-separated list of flags ("faulty,blocked", "write_mostly,spare"), read whole.
        std::string state = read_line(member + "/state", 256).value_or("");
        std::string slot = read_line(member + "/slot", 8).value_or("").substr(0, 7);
        if (has_flag(state, "faulty")) {
            if (scan.state != 2)
                scan.state = 3;
            return;
        }
        if (has_flag(state, "spare")) {
            if (action != "recover" && done <= 1)
                continue;
            if (slot != "none")
                scan.state = 2;
        }
    }
}

int raid_status(std::string_view text) {
    Dir dir(::opendir("/sys/block"));
    if (!dir)
        return -1;
    MemberScan scan{text};
    while (const dirent *e = ::readdir(dir.get())) {
        std::string_view name = e->d_name;
        if (!name.starts_with("md") || name == "md0" || name == "md1")
            continue;
        scan_array(std::string(name), scan);
    }
    return scan.state;
}

} // namespace
} // namespace kv

extern "C" {

int get_disk_identify(const char *name, struct disk_entry *disk) {
    if (!name || !disk)
        return -1;
    try {
        return kv::identify(name, *disk);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int get_disk_raid_status(const char *name) {
    if (!name)
        return 0;
    try {
        return kv::raid_status(kv::device_basename(name));
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

} // extern "C"
