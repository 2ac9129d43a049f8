// SPDX-License-Identifier: LGPL-2.1-or-later
// Btrfs subvolumes, quota groups and flags on a real btrfs (loop devices in the sandbox): every identity and
// accounting reader is checked against what `btrfs subvolume show` and `btrfs qgroup show --raw` print, and
// the quota-group and deletion commands run the real btrfs tool.  The appliance kernel's two flag bits are
// refused by this kernel; their bit arithmetic is checked against a stand-in that accepts them.
#include "btrfs/subvolumes.hpp"
#include "emulation.hpp"
#include "kavari.h"
#include "real_btrfs.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <linux/btrfs.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------------------------------
// A stand-in for the appliance kernel's subvolume flags: while `present`, the flag requests are answered from
// `word` (every bit accepted); otherwise every request goes to the real kernel.

namespace applflags {
bool present = false;
uint64_t word = 0;
std::vector<uint64_t> written;
} // namespace applflags

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    bool ours = request == BTRFS_IOC_SUBVOL_GETFLAGS || request == BTRFS_IOC_SUBVOL_SETFLAGS;
    if (!applflags::present || !ours)
        return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
    if (request == BTRFS_IOC_SUBVOL_GETFLAGS) {
        *static_cast<uint64_t *>(arg) = applflags::word;
    } else {
        applflags::word = *static_cast<uint64_t *>(arg);
        applflags::written.push_back(applflags::word);
    }
    return 0;
}

namespace {

const char *const pool = "/kvpool";

// The fields `btrfs subvolume show PATH` prints, by their titles ("Subvolume ID", "Generation", "UUID" ...).
std::map<std::string, std::string> subvolume_show(const std::string &path) {
    std::string out;
    EXPECT_EQ(kvtest::run_shell("btrfs subvolume show '" + path + "'", &out), 0) << out;
    std::map<std::string, std::string> fields;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon), value = line.substr(colon + 1);
        key.erase(0, key.find_first_not_of(" \t"));
        value.erase(0, value.find_first_not_of(" \t"));
        if (!fields.count(key))
            fields[key] = value;
    }
    return fields;
}

// Referenced and exclusive bytes, and the referenced limit ("none" as -1), of quota group 0/ID from
// `btrfs qgroup show --raw -r`.
struct QgroupRow {
    bool found = false;
    uint64_t rfer = 0, excl = 0;
    int64_t max_rfer = -1;
};
QgroupRow qgroup_show(uint64_t id) {
    std::string out;
    EXPECT_EQ(kvtest::run_shell(std::string("btrfs qgroup show --raw -r ") + pool, &out), 0) << out;
    QgroupRow row;
    std::istringstream in(out);
    std::string line;
    std::string want = "0/" + std::to_string(id);
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string group, rfer, excl, max;
        words >> group >> rfer >> excl >> max;
        if (group != want)
            continue;
        row.found = true;
        row.rfer = std::stoull(rfer);
        row.excl = std::stoull(excl);
        row.max_rfer = max == "none" ? -1 : static_cast<int64_t>(std::stoull(max));
    }
    return row;
}

std::string uuid_text(const uint8_t u[16]) {
    bool zero = true;
    for (int i = 0; i < 16; ++i)
        zero = zero && u[i] == 0;
    if (zero)
        return "-";
    char s[37];
    std::snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                  u[15]);
    return s;
}

void sh(const std::string &cmd) {
    std::string out;
    ASSERT_EQ(kvtest::run_shell(cmd, &out), 0) << cmd << ": " << out;
}

template <typename T>
const T *ptr(const T &v) {
    return &v;
}

class SubvolOnRealBtrfs : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!realfs::make_btrfs(pool, "4b56a001:kvpool", 2, &fs_, &why))
            GTEST_SKIP() << why;
        sh(std::string("btrfs subvolume create ") + pool + "/share >/dev/null");
    }
    void TearDown() override { realfs::unmount_btrfs(fs_); }
    void enable_quotas() {
        ASSERT_EQ(btrfs_quota_enable("kvpool", 1), 1);
        sh(std::string("btrfs quota rescan -w ") + pool + " >/dev/null");
    }
    static uint64_t id_of(const std::string &path) {
        return std::stoull(subvolume_show(path)["Subvolume ID"]);
    }
    realfs::Btrfs fs_;
};

TEST_F(SubvolOnRealBtrfs, SubvolumeIdsAreThoseBtrfsShows) {
    std::string share = std::string(pool) + "/share";
    sh("mkdir " + share + "/dir && btrfs subvolume snapshot " + share + " " + pool + "/snap >/dev/null");
    uint64_t id = 0;
    ASSERT_EQ(btrfs_get_subvolid(pool, &id), 0);
    EXPECT_EQ(id, 5u) << "the top level";
    struct {
        std::string path, subvol;
    } cases[] = {
        {share, share}, {share + "/dir", share}, {std::string(pool) + "/snap", std::string(pool) + "/snap"}};
    for (const auto &c : cases) {
        id = 0;
        ASSERT_EQ(btrfs_get_subvolid(c.path.c_str(), &id), 0) << c.path;
        EXPECT_EQ(id, id_of(c.subvol)) << c.path;
    }
    EXPECT_NE(id_of(share), id_of(std::string(pool) + "/snap"));

    // Not on btrfs, and not there at all: the output stays as the caller set it.
    id = 77;
    EXPECT_EQ(btrfs_get_subvolid("/tmp", &id), -1);
    EXPECT_EQ(btrfs_get_subvolid("/kvpool/missing", &id), -1);
    EXPECT_EQ(id, 77u);
}

TEST_F(SubvolOnRealBtrfs, GenerationAfterAWriteIsTheOneBtrfsShows) {
    KVTEST_SKIP_IF_UNTRANSLATED(btrfs_tree_search);
    std::string share = std::string(pool) + "/share";
    uint64_t before = 0, after = 0;
    ASSERT_EQ(btrfs_get_transid(share.c_str(), &before), 0);
    EXPECT_EQ(std::to_string(before), subvolume_show(share)["Generation"]);
    sh("head -c 65536 /dev/urandom > " + share + "/file");
    // No sync here: the reader commits the running transaction itself.
    ASSERT_EQ(btrfs_get_transid(share.c_str(), &after), 0);
    EXPECT_GT(after, before);
    EXPECT_EQ(std::to_string(after), subvolume_show(share)["Generation"]);

    // A path that is not on btrfs fails the sync; one that is not there cannot be opened.
    uint64_t kept = 9;
    EXPECT_EQ(btrfs_get_transid("/tmp", &kept), -5);
    EXPECT_EQ(btrfs_get_transid("/kvpool/missing", &kept), -1);
    EXPECT_EQ(kept, 9u);
}

TEST_F(SubvolOnRealBtrfs, UuidsOfSubvolumeSnapshotAndReceivedCopyAreThoseBtrfsShows) {
    KVTEST_SKIP_IF_UNTRANSLATED(btrfs_tree_search);
    std::string share = std::string(pool) + "/share";
    std::string snap = std::string(pool) + "/snap", recv = std::string(pool) + "/recv";
    sh("echo data > " + share + "/f && btrfs subvolume snapshot -r " + share + " " + snap + " >/dev/null");
    sh("mkdir " + recv + " && btrfs send -q " + snap + " | btrfs receive -q " + recv);
    struct {
        std::string path;
    } cases[] = {{share}, {snap}, {recv + "/snap"}};
    for (const auto &c : cases) {
        uint8_t u[16], p[16], r[16];
        std::memset(u, 0xee, 16);
        std::memset(p, 0xee, 16);
        std::memset(r, 0xee, 16);
        ASSERT_EQ(btrfs_get_uuid(c.path.c_str(), u, p, r), 0) << c.path;
        auto show = subvolume_show(c.path);
        EXPECT_EQ(uuid_text(u), show["UUID"]) << c.path;
        EXPECT_EQ(uuid_text(p), show["Parent UUID"]) << c.path;
        EXPECT_EQ(uuid_text(r), show["Received UUID"]) << c.path;
    }
    // The chain: the snapshot's parent is the share, the received copy carries the snapshot's UUID.
    uint8_t share_u[16], snap_u[16], snap_p[16], recv_r[16];
    ASSERT_EQ(btrfs_get_uuid(share.c_str(), share_u, nullptr, nullptr), 0);
    ASSERT_EQ(btrfs_get_uuid(snap.c_str(), snap_u, snap_p, nullptr), 0);
    ASSERT_EQ(btrfs_get_uuid((recv + "/snap").c_str(), nullptr, nullptr, recv_r), 0);
    EXPECT_EQ(uuid_text(snap_p), uuid_text(share_u));
    EXPECT_EQ(uuid_text(recv_r), uuid_text(snap_u));
    EXPECT_NE(uuid_text(recv_r), "-");

    uint8_t kept[16];
    std::memset(kept, 0x5a, 16);
    EXPECT_EQ(btrfs_get_uuid("/tmp", kept, kept, kept), -1);
    EXPECT_EQ(kept[0], 0x5a);
}

TEST_F(SubvolOnRealBtrfs, ReadOnlyFlagFollowsTheSubvolumeAndStockKernelRefusesApplianceBits) {
    std::string share = std::string(pool) + "/share", snap = std::string(pool) + "/snap";
    sh("btrfs subvolume snapshot -r " + share + " " + snap + " >/dev/null");
    EXPECT_EQ(btrfs_subvol_is_ro(share.c_str()), 0);
    EXPECT_EQ(btrfs_subvol_is_ro(snap.c_str()), 1);
    EXPECT_EQ(subvolume_show(snap)["Flags"], "readonly");
    EXPECT_EQ(btrfs_subvol_is_ro("/kvpool/missing"), 0);
    EXPECT_EQ(btrfs_subvol_is_ro("/tmp"), 0);

    // This kernel knows only the read-only bit: setting either appliance bit is refused, clearing them
    // (writing the word unchanged) is accepted, and reading finds them clear.
    errno = 0;
    EXPECT_LT(btrfs_subvol_set_autodefrag(share.c_str(), 1), 0);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_LT(btrfs_subvol_set_caseinsensitive(share.c_str(), 1), 0);
    EXPECT_EQ(btrfs_subvol_set_autodefrag(share.c_str(), 0), 0);
    EXPECT_EQ(btrfs_subvol_set_caseinsensitive(snap.c_str(), 0), 0);
    EXPECT_EQ(btrfs_subvol_get_autodefrag(share.c_str()), 0);
    EXPECT_EQ(btrfs_subvol_get_caseinsensitive(share.c_str()), 0);
    EXPECT_EQ(btrfs_subvol_is_ro(snap.c_str()), 1) << "clearing another bit keeps the snapshot read-only";
    EXPECT_EQ(btrfs_subvol_set_autodefrag("/kvpool/missing", 1), -1);
    EXPECT_LT(btrfs_subvol_set_autodefrag("/tmp", 0), 0)
        << "not a subvolume: the read fails, nothing is written";
}

TEST(ApplianceFlagBits, SettingOneBitKeepsEveryOther) {
    kvtest::make_dirs("/share");
    applflags::present = true;
    struct {
        int (*set)(const char *, int);
        int (*get)(const char *);
        uint64_t before;
        int on;
        uint64_t after;
    } cases[] = {
        {btrfs_subvol_set_autodefrag, btrfs_subvol_get_autodefrag, 0x2, 1, 0x10002},
        {btrfs_subvol_set_autodefrag, btrfs_subvol_get_autodefrag, 0x30002, 0, 0x20002},
        {btrfs_subvol_set_caseinsensitive, btrfs_subvol_get_caseinsensitive, 0x10000, 1, 0x30000},
        {btrfs_subvol_set_caseinsensitive, btrfs_subvol_get_caseinsensitive, 0x20000, 0, 0x0},
        // Only the low byte of the switch counts.
        {btrfs_subvol_set_autodefrag, btrfs_subvol_get_autodefrag, 0x0, 0x100, 0x0},
        {btrfs_subvol_set_autodefrag, btrfs_subvol_get_autodefrag, 0x0, 0x101, 0x10000},
    };
    for (const auto &c : cases) {
        applflags::word = c.before;
        applflags::written.clear();
        EXPECT_EQ(c.set("/share", c.on), 0);
        ASSERT_EQ(applflags::written.size(), 1u);
        EXPECT_EQ(applflags::written[0], c.after) << std::hex << c.before << " on=" << c.on;
        EXPECT_EQ(c.get("/share"),
                  (c.after & (c.get == btrfs_subvol_get_autodefrag ? 0x10000 : 0x20000)) ? 1 : 0);
    }
    applflags::word = 0x2;
    EXPECT_EQ(btrfs_subvol_is_ro("/share"), 1);
    EXPECT_EQ(btrfs_subvol_get_autodefrag("/share"), 0);
    applflags::present = false;
}

// The snapshots' share of a pool's used space, for pools as large as 64-bit KiB counts go: the used bytes
// need up to 74 bits, which no integer type of a 32-bit machine holds.
TEST(SnapshotHeldBytes, UsedSpaceLessWritableReferencesAtEveryScale) {
    const uint64_t max = UINT64_MAX;
    struct {
        uint64_t size_kib, free_kib, writable, held;
    } cases[] = {
        {100, 40, 1024, 60 * 1024 - 1024},
        {100, 40, 60 * 1024, 0},     // the writable subvolumes reference it all
        {100, 40, 60 * 1024 + 1, 0}, // or more than the used space
        {100, 100, 0, 0},            // nothing used
        {100, 200, 0, 0},            // more free than the size: nothing claimed
        {uint64_t{1} << 53, 0, 0, uint64_t{1} << 63},
        {(uint64_t{1} << 54) - 1, 0, 1, (((uint64_t{1} << 54) - 1) << 10) - 1},
        {uint64_t{1} << 54, 0, 0, max}, // 2^64 bytes do not fit
        {uint64_t{1} << 54, 0, 1, max}, // 2^64 - 1 bytes: the largest that does
        {uint64_t{1} << 54, 0, 1024, max - 1023},
        {(uint64_t{1} << 54) + 1, 1, max, 1},
        {max, 0, max, max},     // 2^74 - 2^10 less 2^64 - 1 does not fit
        {max, max - 1, max, 0}, // one KiB used, all of it writable
    };
    for (const auto &c : cases)
        EXPECT_EQ(kv::btrfs::bytes_held_by_snapshots(c.size_kib, c.free_kib, c.writable), c.held)
            << c.size_kib << " KiB, " << c.free_kib << " KiB free, " << c.writable << " bytes writable";
}

TEST_F(SubvolOnRealBtrfs, QuotasOnAndOffAndQgroupBytesAreThoseBtrfsShows) {
    KVTEST_SKIP_IF_UNTRANSLATED(btrfs_tree_search);
    std::string share = std::string(pool) + "/share";
    EXPECT_EQ(btrfs_quota_enabled(pool), 0);
    EXPECT_EQ(btrfs_quota_enabled(share.c_str()), 0);
    uint64_t ref = 11, max = 12;
    EXPECT_LT(btrfs_get_qgroup_info(share.c_str(), &ref, &max), 0) << "no quota tree to search";
    EXPECT_EQ(ref, 11u);
    EXPECT_EQ(btrfs_subvol_create_qgroup(share.c_str()), 0) << "quotas off: nothing to do";

    enable_quotas();
    EXPECT_EQ(btrfs_quota_enabled(pool), 1);
    EXPECT_EQ(btrfs_quota_enabled(share.c_str()), 1);
    sh("head -c 1048576 /dev/urandom > " + share + "/file && sync");
    sh(std::string("btrfs quota rescan -w ") + pool + " >/dev/null");
    uint64_t id = id_of(share);
    QgroupRow row = qgroup_show(id);
    ASSERT_TRUE(row.found);
    ref = 0, max = 4242;
    ASSERT_EQ(btrfs_get_qgroup_info(share.c_str(), &ref, &max), 0);
    EXPECT_EQ(ref, row.rfer);
    EXPECT_GE(ref, 1048576u);
    // The kernel writes a limit item with every group; 0 is what btrfs shows as no limit ("none").
    EXPECT_EQ(max, 0u);
    EXPECT_EQ(row.max_rfer, -1);

    sh("btrfs qgroup limit 50M " + share);
    ref = 0, max = 0;
    ASSERT_EQ(btrfs_get_qgroup_info(share.c_str(), &ref, nullptr), 0);
    ASSERT_EQ(btrfs_get_qgroup_info(share.c_str(), nullptr, &max), 0);
    EXPECT_EQ(static_cast<int64_t>(max), qgroup_show(id).max_rfer);
    EXPECT_EQ(max, 50u << 20);

    EXPECT_EQ(btrfs_quota_enable("kvpool", 0), 1);
    EXPECT_EQ(btrfs_quota_enabled(pool), 0);
    EXPECT_EQ(btrfs_quota_enable("nosuchpool", 1), 0) << "the command fails: no such mount point";
}

TEST_F(SubvolOnRealBtrfs, QgroupThatTheKernelAlreadyMadeIsNoFailureAndBusyDestroyIsReported) {
    KVTEST_SKIP_IF_UNTRANSLATED(btrfs_tree_search);
    enable_quotas();
    std::string fresh = std::string(pool) + "/fresh";
    sh("btrfs subvolume create " + fresh + " >/dev/null");
    uint64_t id = id_of(fresh);
    // btrfs-progs 6 takes a quota group as LEVEL/ID only; and since the kernel gives every new subvolume its
    // level-0 group, the tool itself refuses to make it again ("File exists" or "Invalid argument",
    // depending on the kernel; Debian's 6.1.0-61 says "Invalid argument").
    std::string out;
    EXPECT_NE(kvtest::run_shell("btrfs qgroup create " + std::to_string(id) + " " + fresh, &out), 0);
    EXPECT_NE(out.find("invalid qgroupid"), std::string::npos) << out;
    out.clear();
    EXPECT_NE(kvtest::run_shell("btrfs qgroup create 0/" + std::to_string(id) + " " + fresh, &out), 0);
    EXPECT_NE(out.find("unable to create quota group"), std::string::npos) << out;
    // ...while the library reports the group the caller wants as there.
    EXPECT_EQ(btrfs_subvol_create_qgroup(fresh.c_str()), 0);
    EXPECT_TRUE(qgroup_show(id).found);

    // The group of a live subvolume holding data cannot be destroyed: the tool's failure is reported.
    sh("head -c 262144 /dev/urandom > " + fresh + "/file && sync");
    out.clear();
    int tool = kvtest::run_shell("btrfs qgroup destroy 0/" + std::to_string(id) + " " + fresh, &out);
    int lib = btrfs_subvol_delete_qgroup(fresh.c_str());
    if (tool != 0) {
        EXPECT_NE(out.find("busy"), std::string::npos) << out;
        EXPECT_NE(lib, 0);
        EXPECT_TRUE(qgroup_show(id).found);
    } else {
        EXPECT_EQ(lib, 0) << "a kernel that lets the group go";
    }
}

TEST_F(SubvolOnRealBtrfs, DeletingASubvolumeDestroysItsGroupFirstAndRemovesIt) {
    std::string share = std::string(pool) + "/share";
    // Quotas off: the subvolume goes, no quota command is needed.
    ASSERT_EQ(btrfs_delete_subvol(share.c_str()), 0);
    EXPECT_FALSE(kvtest::path_exists(share));

    enable_quotas();
    // A path long enough that the tool's message outgrows the capture.
    std::string deep = std::string(pool) + "/" + std::string(200, 'd');
    sh("btrfs subvolume create " + deep + " >/dev/null && echo x > " + deep + "/f");
    ASSERT_EQ(btrfs_delete_subvol(deep.c_str()), 0);
    EXPECT_FALSE(kvtest::path_exists(deep));
    EXPECT_NE(btrfs_delete_subvol(deep.c_str()), 0) << "gone: the deletion command fails";
    EXPECT_NE(btrfs_delete_subvol("/tmp"), 0);
}

// The pool record as discovery fills it from the file system's statistics.
pool_entry pool_record() {
    struct statvfs st;
    EXPECT_EQ(statvfs(pool, &st), 0);
    pool_entry p = {};
    std::snprintf(p.mount, sizeof p.mount, "%s", pool);
    p.size_kib = static_cast<int64_t>(st.f_blocks * st.f_frsize / 1024);
    p.free_kib = static_cast<int64_t>(st.f_bavail * st.f_frsize / 1024);
    return p;
}

TEST_F(SubvolOnRealBtrfs, SnapshotHeldSpaceIsWhatOnlyReadOnlySnapshotsReference) {
    KVTEST_SKIP_IF_UNTRANSLATED(btrfs_tree_search);
    std::string share = std::string(pool) + "/share";
    const uint64_t mib = 1 << 20;
    enable_quotas();
    sh("head -c 16777216 /dev/urandom > " + share + "/big");
    sh(std::string("head -c 8388608 /dev/urandom > ") + pool + "/top-level-file");
    sh(std::string("btrfs filesystem sync ") + pool + " && btrfs quota rescan -w " + pool + " >/dev/null");
    uint64_t before = get_volume_snapshot_used_space_in_bytes(ptr(pool_record()));

    sh("btrfs subvolume snapshot -r " + share + " " + pool + "/snap >/dev/null");
    sh("rm " + share + "/big");
    sh(std::string("btrfs filesystem sync ") + pool + " && btrfs quota rescan -w " + pool + " >/dev/null");
    pool_entry p = pool_record();
    uint64_t used = static_cast<uint64_t>(p.size_kib - p.free_kib) * 1024;
    // The writable subvolumes: the top level and the share.
    uint64_t writable = qgroup_show(5).rfer + qgroup_show(id_of(share)).rfer;
    uint64_t held = get_volume_snapshot_used_space_in_bytes(&p);
    EXPECT_EQ(held, used - writable);
    // The removed file is now held by the snapshot alone; the top level's file never was.
    EXPECT_GE(held - before, 15 * mib);
    EXPECT_LE(held - before, 18 * mib);

    // Writable subvolumes referencing more than the used space, a system pool, no pool, no mount point.
    pool_entry small = p;
    small.free_kib = small.size_kib - 1;
    EXPECT_EQ(get_volume_snapshot_used_space_in_bytes(&small), 0u);
    pool_entry sys = p;
    sys.flags |= POOL_SYSTEM;
    EXPECT_EQ(get_volume_snapshot_used_space_in_bytes(&sys), 0u);
    EXPECT_EQ(get_volume_snapshot_used_space_in_bytes(nullptr), 0u);
    pool_entry gone = p;
    std::snprintf(gone.mount, sizeof gone.mount, "/nosuchpool");
    EXPECT_EQ(get_volume_snapshot_used_space_in_bytes(&gone), 0u);

    // Without quotas no subvolume's share is known: nothing is claimed for the snapshots.
    ASSERT_EQ(btrfs_quota_enable("kvpool", 0), 1);
    EXPECT_EQ(get_volume_snapshot_used_space_in_bytes(&p), 0u);
}

} // namespace
