// SPDX-License-Identifier: LGPL-2.1-or-later
// Btrfs device tiers: the texts and flags the four tier requests carry, what is logged when the kernel
// refuses them (this kernel has no tier extension: real btrfs on loop devices), and the free-chunk check.
#include "btrfs/tiers.hpp"
#include "emulation.hpp"
#include "kavari.h"
#include "real_btrfs.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

// ---------------------------------------------------------------------------------------------------------------
// A stand-in for the appliance kernel's tier extension.  While `present`, the four tier requests are answered
// here as the extension would; every other request (and all of them while absent) goes to the real kernel.

namespace fakeext {
// While false, every ioctl in the process goes to the kernel. The Tiers fixture turns it on for
// its own tests only, so tests outside that fixture see the real answers.
bool present = false;
struct Request {
    unsigned long code;
    std::string text;
};
// In order of arrival, refused requests included, because ioctl appends before it decides on the
// answer.
std::vector<Request> requests;
// Compared as whole texts. The fixture does not reset this list, so a test that fills it must
// empty it again.
std::vector<std::string> fail_texts; // SET_DEV_TYPE texts refused with EIO
int64_t dev_type_word = 0;           // answered to GET_DEV_TYPE
// One flag for the whole process, whatever descriptor is used: the set request stores it and the
// get request reads it back.
uint32_t tier_flag = 0;
} // namespace fakeext

// A definition of ioctl in the test program is found before the C library's, so the code under
// test lands here without any hook of its own.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    // Fetched as a pointer for every request, since it is either cast below to the tier argument
    // or handed to the kernel unchanged.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    using namespace kv::btrfs;
    bool ours = request == ioc_set_dev_type || request == ioc_get_dev_type || request == ioc_get_tier ||
                request == ioc_set_tier;
    // The raw system call is needed because calling ioctl here would enter this function again. It
    // also reports errors as -1 with errno set.
    if (!fakeext::present || !ours)
        return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
    // A faked request on a closed or negative descriptor fails with EBADF, as in the kernel, and
    // is not recorded.
    if (fcntl(fd, F_GETFD) < 0)
        return -1;
    std::string text;
    // Only these two requests point to a VolArgs. The tier flag requests point to a single
    // uint32_t, so reading a text from them would run past it; they are recorded with an empty
    // text.
    if (request == ioc_set_dev_type || request == ioc_get_dev_type)
        text = static_cast<VolArgs *>(arg)->text;
    fakeext::requests.push_back({request, text});
    if (request == ioc_set_dev_type) {
        for (const std::string &t : fakeext::fail_texts)
            if (t == text) {
                // EIO is 5, the number at the end of the log line that the refusal test expects.
                errno = EIO;
                return -1;
            }
    } else if (request == ioc_get_dev_type) {
        static_cast<VolArgs *>(arg)->word = fakeext::dev_type_word;
    } else if (request == ioc_get_tier) {
        *static_cast<uint32_t *>(arg) = fakeext::tier_flag;
    } else {
        // Only ioc_set_tier can get here, because `ours` has already ruled out everything else.
        fakeext::tier_flag = *static_cast<uint32_t *>(arg);
    }
    return 0;
}

namespace {

using kv::btrfs::ioc_get_dev_type;
using kv::btrfs::ioc_get_tier;
using kv::btrfs::ioc_set_dev_type;
using kv::btrfs::ioc_set_tier;

// A pool at MOUNT with arrays; the records point into the fixture.
struct PoolFixture {
    // Room for three arrays, so n must not exceed 3. The list has one slot more and starts out
    // null, so it ends in a null pointer even when all three are used.
    raid_entry arrays[3] = {};
    raid_entry *list[4] = {};
    pool_entry pool = {};

    PoolFixture(const char *mount, int n) {
        std::snprintf(pool.name, sizeof pool.name, "data");
        std::snprintf(pool.mount, sizeof pool.mount, "%s", mount);
        std::snprintf(pool.dev_path, sizeof pool.dev_path, "/dev/md127");
        pool.fs_type = KV_FS_BTRFS;
        pool.balance_pct = -1;
        for (int i = 0; i < n; ++i) {
            std::snprintf(arrays[i].name, sizeof arrays[i].name, "data-%d", i);
            // Counts down from the pool's own device: data-0 is md127, data-1 is md126, data-2 is
            // md125.
            std::snprintf(arrays[i].dev_name, sizeof arrays[i].dev_name, "md%d", 127 - i);
            // A rotating type as the default, which shows up as 3 in the device type texts. Tests
            // that need a solid state array overwrite it.
            arrays[i].disk_type = KV_DISK_SATA_7200;
            list[i] = &arrays[i];
        }
        // This points into the fixture itself, so a copied fixture would still refer to the arrays
        // of the first one.
        pool.raids = list;
    }
};

class Tiers : public ::testing::Test {
  protected:
    void SetUp() override {
        // A plain directory is enough as a mount point here, because the fake only asks that the
        // descriptor is open.
        kvtest::make_dirs("/data");
        fakeext::present = true;
        // Only the record of requests starts afresh. The configured answers carry over from test
        // to test, so a test that depends on one sets it first.
        fakeext::requests.clear();
    }
    void TearDown() override { fakeext::present = false; }
    static std::vector<std::string> set_texts() {
        std::vector<std::string> v;
        for (const auto &r : fakeext::requests)
            if (r.code == ioc_set_dev_type)
                v.push_back(r.text);
        return v;
    }
};

// The text is path, disk type and tier mark joined by colons. RAID_CRYPT switches the path from
// /dev/md to /dev/mapper, and RAID_TIER turns the last number from 0 to 1, so the third array with
// both flags gives "/dev/mapper/data-2:8:1".
TEST_F(Tiers, DeviceTypesNameEachArrayWithItsTypeAndTierMark) {
    PoolFixture f("/data", 3);
    f.arrays[0].disk_type = KV_DISK_SATA_SSD;
    f.arrays[0].flags = RAID_TIER;
    f.arrays[1].flags = RAID_CRYPT;
    f.arrays[2].disk_type = KV_DISK_SAS_SSD;
    f.arrays[2].flags = RAID_CRYPT | RAID_TIER;
    fakeext::fail_texts = {"/dev/md/data-0:7:1"};
    btrfs_set_dev_types(&f.pool);
    // The first request is refused and logged; the others still go out.
    EXPECT_EQ(set_texts(), (std::vector<std::string>{"/dev/md/data-0:7:1", "/dev/mapper/data-1:3:0",
                                                     "/dev/mapper/data-2:8:1"}));
    EXPECT_TRUE(
        kvtest::syslog_has(LOG_WARNING, "Failed to set BTRFS_IOC_SET_DEV_TYPE to /dev/md/data-0:7:1: 5"));
    fakeext::fail_texts.clear();
}

// Each case breaks one precondition and keeps the others, so an empty request list can be put down
// to that one condition.
TEST_F(Tiers, DeviceTypesNeedAMountedBtrfsPoolWithArrays) {
    struct Case {
        const char *what;
        const char *mount;
        uint32_t fs_type;
        bool raids;
    } cases[] = {
        {"not btrfs", "/data", KV_FS_EXT4, true},
        {"no mount point", "", KV_FS_BTRFS, true},
        {"no arrays", "/data", KV_FS_BTRFS, false},
        {"mount point gone", "/gone", KV_FS_BTRFS, true},
    };
    for (const Case &c : cases) {
        PoolFixture f(c.mount, 2);
        f.pool.fs_type = c.fs_type;
        if (!c.raids)
            f.pool.raids = nullptr;
        btrfs_set_dev_types(&f.pool);
        EXPECT_TRUE(fakeext::requests.empty()) << c.what;
    }
    btrfs_set_dev_types(nullptr);
    EXPECT_TRUE(fakeext::requests.empty());
}

// The mark follows the disk type, not its former value: data-0 rotates and loses RAID_TIER but
// keeps RAID_ACTIVE, while data-1 is solid state and gains it. The texts sent afterwards carry the
// new marks.
TEST_F(Tiers, SetDevTierMarksSolidStateArraysAndPushesTheTypes) {
    PoolFixture f("/data", 2);
    f.arrays[0].flags = RAID_TIER | RAID_ACTIVE; // stale mark on a rotating array
    f.arrays[1].disk_type = KV_DISK_SATA_SSD;
    btrfs_set_dev_tier(&f.pool);
    EXPECT_EQ(f.arrays[0].flags, RAID_ACTIVE);
    EXPECT_EQ(f.arrays[1].flags, RAID_TIER);
    EXPECT_EQ(set_texts(), (std::vector<std::string>{"/dev/md/data-0:3:0", "/dev/md/data-1:7:1"}));
    // Counted by hand because syslog_has cannot show that a line is missing for the rotating
    // array.
    int info = 0;
    for (const auto &l : kvtest::syslog_lines())
        if (l.level == LOG_INFO && l.text.find("Setting pool") != std::string::npos)
            ++info;
    EXPECT_EQ(info, 1);
    EXPECT_TRUE(kvtest::syslog_has(LOG_INFO, "Setting pool data tier dev to md126"));
}

// Bit 8 is 0x100. The second word works out as 0xff, all lower bits set and bit 8 clear, and must
// give 0; the third is 0x107 and must give 1.
TEST_F(Tiers, TierEnabledReadsBit8OfTheDeviceWordForTheMemberDevice) {
    PoolFixture f("/data", 1);
    struct Case {
        int64_t word;
        bool crypt;
        const char *text;
        int expect;
    } cases[] = {
        {0x100, false, "/dev/md127", 1},
        {0x1ff & ~0x100, false, "/dev/md127", 0},
        {0x100 | 0x7, true, "/dev/mapper/data-0", 1},
        {0, true, "/dev/mapper/data-0", 0},
    };
    for (const Case &c : cases) {
        fakeext::requests.clear();
        fakeext::dev_type_word = c.word;
        // The array's own flags stay 0 here, so it is POOL_CRYPT on the pool that selects the
        // mapper path for this query.
        f.pool.flags = c.crypt ? POOL_CRYPT : 0;
        EXPECT_EQ(btrfs_dev_tier_enabled(&f.pool, &f.arrays[0]), c.expect) << c.text;
        ASSERT_EQ(fakeext::requests.size(), 1u);
        EXPECT_EQ(fakeext::requests[0].code, ioc_get_dev_type);
        EXPECT_EQ(fakeext::requests[0].text, c.text);
    }
    // A null pool, a null array and an empty mount point all answer 0 without sending a request.
    fakeext::requests.clear();
    EXPECT_EQ(btrfs_dev_tier_enabled(nullptr, &f.arrays[0]), 0);
    EXPECT_EQ(btrfs_dev_tier_enabled(&f.pool, nullptr), 0);
    f.pool.mount[0] = '\0';
    EXPECT_EQ(btrfs_dev_tier_enabled(&f.pool, &f.arrays[0]), 0);
    EXPECT_TRUE(fakeext::requests.empty());
}

// -22 is -EINVAL. It answers a flag above 2, a null pool, an empty mount point, and a tier other
// than Disable on a pool without POOL_TIERED.
TEST_F(Tiers, TierFlagIsGuardedSetAndReadBack) {
    PoolFixture f("/data", 1);
    EXPECT_EQ(btrfs_set_tier_flag(&f.pool, 3), -22);
    EXPECT_EQ(btrfs_set_tier_flag(nullptr, 0), -22);
    EXPECT_EQ(btrfs_set_tier_flag(&f.pool, BTRFS_TIER_METADATA), -22);
    EXPECT_TRUE(kvtest::syslog_has(LOG_WARNING, "data is not a tier volume, skip set tier"));
    EXPECT_TRUE(fakeext::requests.empty());

    // Disabling is allowed on any pool.
    fakeext::tier_flag = 2;
    // Starting from 2 makes the 0 below proof that the request was really sent.
    EXPECT_EQ(btrfs_set_tier_flag(&f.pool, BTRFS_TIER_DISABLE), 0);
    EXPECT_EQ(fakeext::tier_flag, 0u);
    f.pool.flags = POOL_TIERED;
    EXPECT_EQ(btrfs_set_tier_flag(&f.pool, BTRFS_TIER_DATA), 0);
    EXPECT_EQ(btrfs_get_tier_flag(&f.pool), BTRFS_TIER_DATA);

    // The directory does not exist, so opening it fails with ENOENT, the 2 in the log line. The
    // setter then returns -1 but the getter 0, which reads the same as a disabled tier.
    std::snprintf(f.pool.mount, sizeof f.pool.mount, "/gone");
    EXPECT_EQ(btrfs_set_tier_flag(&f.pool, BTRFS_TIER_DATA), -1);
    EXPECT_EQ(btrfs_get_tier_flag(&f.pool), 0);
    EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, "Failed to open /dev/md127 : 2"));
    f.pool.mount[0] = '\0';
    EXPECT_EQ(btrfs_set_tier_flag(&f.pool, BTRFS_TIER_DISABLE), -22);
    EXPECT_EQ(btrfs_get_tier_flag(&f.pool), -22);
    EXPECT_EQ(btrfs_get_tier_flag(nullptr), -22);
}

// Texts must match exactly, case and trailing blanks included. Anything else becomes 3, which
// btrfs_set_tier_flag rejects. The way back is not symmetric: 3 and -1 both become "Disable".
TEST(TierTexts, FlagConversionsAreExact) {
    struct Case {
        const char *text;
        unsigned flag;
    } cases[] = {{"Disable", 0}, {"Metadata", 1}, {"Data", 2}, {"metadata", 3}, {"Data ", 3}, {"", 3}};
    for (const Case &c : cases)
        EXPECT_EQ(str_to_btrfs_tier_flag(c.text), c.flag) << c.text;
    EXPECT_EQ(str_to_btrfs_tier_flag(nullptr), 3u);
    EXPECT_STREQ(btrfs_tier_flag_to_str(0), "Disable");
    EXPECT_STREQ(btrfs_tier_flag_to_str(1), "Metadata");
    EXPECT_STREQ(btrfs_tier_flag_to_str(2), "Data");
    EXPECT_STREQ(btrfs_tier_flag_to_str(3), "Disable");
    EXPECT_STREQ(btrfs_tier_flag_to_str(-1), "Disable");
}

TEST(TierTexts, LongestArrayNameFitsTheDeviceTypeText) {
    raid_entry r = {};
    // The last byte stays 0 from the initialiser and ends the name. The expected text is 8 + 47 +
    // 4 = 59 characters, so it needs 60 bytes with its terminator.
    std::memset(r.name, 'a', sizeof r.name - 1);
    char text[sizeof(kv::btrfs::VolArgs::text)];
    EXPECT_TRUE(kv::btrfs::set_dev_type_text(&r, text));
    EXPECT_EQ(std::string(text), "/dev/md/" + std::string(47, 'a') + ":0:0");
}

// `btrfs fi show` of btrfs-progs 6.2.
constexpr const char show_two_devices[] =
    "Label: '1234abcd:data'  uuid: 83aacf65-864b-42a4-9f9e-430a6430fa97\n"
    "\tTotal devices 2 FS bytes used 144.00KiB\n"
    "\tdevid    1 size 300.00MiB used 104.00MiB path /dev/loop0\n"
    "\tdevid    2 size 300.00MiB used 104.00MiB path /dev/loop1\n"
    "\n";

// One device with used below size is enough. Sizes are compared after conversion to a common unit:
// 1.00GiB is 1024MiB, more than 900.00MiB. A "used" figure outside a devid line does not count.
TEST(FreeChunks, ShowOutputComparesUsedWithSizeAcrossUnits) {
    struct Case {
        const char *what;
        std::string text;
        bool free;
    } cases[] = {
        {"both devices have room", show_two_devices, true},
        {"all full",
         "\tdevid    1 size 1.00GiB used 1.00GiB path /dev/md127\n"
         "\tdevid    2 size 512.00MiB used 512.00MiB path /dev/md126\n",
         false},
        // 1.00GiB is more than 900.00MiB: a bare number comparison would call this full.
        {"units differ", "\tdevid    1 size 1.00GiB used 900.00MiB path /dev/md127\n", true},
        {"used is larger in a bigger unit", "\tdevid    1 size 900.00MiB used 1.00GiB path /dev/md127\n",
         false},
        {"second device has room",
         "\tdevid    1 size 2.00TiB used 2.00TiB path /dev/md127\n"
         "\tdevid    2 size 2.00TiB used 1.50TiB path /dev/md126\n",
         true},
        {"no device lines", "Label: none  uuid: 1\n\tTotal devices 1 FS bytes used 0.00B\n", false},
        {"empty", "", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kv::btrfs::show_has_free_chunks(c.text), c.free) << c.what;
}

TEST(FreeChunks, CommandFailureOrNoTargetGivesNoFreeChunks) {
    kvtest::fake_tool("/usr/bin/btrfs");
    // This answer and the next differ only in the 1 that became 0, so the same output counts for
    // nothing when the command fails.
    kvtest::answer("btrfs", {{"fi", "show"}, show_two_devices, "", 1, {}});
    EXPECT_EQ(btrfs_has_free_chunks("/data"), 0);
    kvtest::answer("btrfs", {{"fi", "show"}, show_two_devices, "", 0, {}});
    EXPECT_EQ(btrfs_has_free_chunks("/data"), 1);
    auto calls = kvtest::calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"btrfs", "fi", "show", "/data"}));
    EXPECT_EQ(btrfs_has_free_chunks(nullptr), 0);
    // Still two calls: without a target the tool is not run at all.
    EXPECT_EQ(kvtest::calls().size(), 2u);
}

// On a real btrfs the kernel refuses the tier requests (no extension here): each is logged, readers answer 0.
TEST(TiersOnRealBtrfs, KernelWithoutTheExtensionRefusesAndEachFailureIsLogged) {
    realfs::Btrfs fs;
    std::string why;
    if (!realfs::make_btrfs("/data", "1234abcd:data", 2, &fs, &why))
        GTEST_SKIP() << why;
    PoolFixture f("/data", 2);
    f.arrays[1].disk_type = KV_DISK_SATA_SSD;
    f.arrays[1].flags = RAID_TIER;
    f.pool.flags = POOL_TIERED;
    const std::string refused = ": " + std::to_string(kvtest::unknown_ioctl_errno());
    btrfs_set_dev_types(&f.pool);
    EXPECT_TRUE(kvtest::syslog_has(
        LOG_WARNING, std::string("Failed to set BTRFS_IOC_SET_DEV_TYPE to /dev/md/data-0:3:0") + refused));
    EXPECT_TRUE(kvtest::syslog_has(
        LOG_WARNING, std::string("Failed to set BTRFS_IOC_SET_DEV_TYPE to /dev/md/data-1:7:1") + refused));
    EXPECT_EQ(btrfs_dev_tier_enabled(&f.pool, &f.arrays[1]), 0);
    EXPECT_TRUE(
        kvtest::syslog_has(LOG_WARNING, std::string("Failed to get device type for /dev/md126") + refused));
    EXPECT_EQ(btrfs_get_tier_flag(&f.pool), 0);
    EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, std::string("Failed to get tier from /dev/md127 ") + refused));
    EXPECT_EQ(btrfs_set_tier_flag(&f.pool, BTRFS_TIER_METADATA), -1);
    EXPECT_TRUE(
        kvtest::syslog_has(LOG_WARNING, std::string("Failed setting /dev/md127 as tier device") + refused));
    // The real tool on the real file system: both devices have unallocated space.
    EXPECT_EQ(btrfs_has_free_chunks("/data"), 1);
    realfs::unmount_btrfs(fs);
}

} // namespace
