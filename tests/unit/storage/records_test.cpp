// SPDX-License-Identifier: LGPL-2.1-or-later
// The storage records: creating entries, list growth, lookups, availability, disk descriptions, freeing
// whole volumes, and the end of the process when a list cannot grow.
#include "emulation.hpp"
#include "kavari.h"
#include "sandbox.hpp"
#include "storage/records.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------------------------------------------
// A volume put together the way discovery does it: five disks in two chassis, the root and swap arrays on
// every main-unit disk, a RAID 5 data array on sda..sdc carrying pool "tank", an expansion unit with a free
// disk and a global hot spare.

void set_uuid(uint16_t *uuid, uint16_t first) {
    for (int i = 0; i < 8; ++i)
        uuid[i] = static_cast<uint16_t>(first + i);
}

disk_entry *add_disk(volume *vol, const char *name, unsigned major_no, unsigned minor_no, int chassis,
                     int slot, int64_t sectors) {
    disk_entry *d = kv::new_disk_entry();
    add_disk_entry(d, &vol->disks);
    d->vol = vol;
    strncpyt(d->name, name, sizeof d->name);
    strncpyt(d->model, "WDC WD40EFRX-68N32N0", sizeof d->model);
    d->dev = makedev(major_no, minor_no);
    d->chassis = chassis;
    d->slot = slot;
    d->sectors = sectors;
    chassis_entry *g = kv::get_chassis_entry(&vol->chassis, chassis);
    g->vol = vol;
    d->group = g;
    add_disk_entry(d, &g->disks);
    return d;
}

raid_entry *add_array(volume *vol, const char *name, const char *dev_name, unsigned minor_no, unsigned level,
                      std::initializer_list<disk_entry *> members) {
    raid_entry *r = add_raid_entry(&vol->raids);
    strncpyt(r->name, name, sizeof r->name);
    strncpyt(r->dev_name, dev_name, sizeof r->dev_name);
    r->dev = makedev(9, minor_no);
    set_uuid(r->uuid, static_cast<uint16_t>(0x100 * (minor_no + 1)));
    r->level = level;
    r->flags = RAID_ACTIVE;
    r->vol = vol;
    for (disk_entry *d : members) {
        add_disk_entry(d, &r->disks);
        kv::list_append(&d->raids, r);
    }
    return r;
}

pool_entry *add_pool(volume *vol, const char *name, uint32_t flags,
                     std::initializer_list<raid_entry *> arrays) {
    pool_entry *p = kv::add_pool_entry(vol);
    strncpyt(p->name, name, sizeof p->name);
    p->flags = flags;
    for (raid_entry *r : arrays) {
        r->pool = p;
        p->dev = p->dev ? p->dev : r->dev;
        kv::list_append(&p->raids, r);
        for (size_t i = 0; r->disks[i]; ++i) {
            disk_entry *d = r->disks[i];
            add_disk_entry(d, &p->disks);
            if (!kv::find_pool_entry(d->pools, p->dev, nullptr))
                kv::list_append(&d->pools, p);
            kv::add_chassis_to_pool(p, d->group);
        }
    }
    return p;
}

struct Layout {
    volume *vol;
    disk_entry *sda, *sdb, *sdc, *sdd, *sde;
    raid_entry *md0, *md1, *md127;
    pool_entry *root, *swap, *tank;
};

Layout build_volume() {
    Layout l{};
    l.vol = static_cast<volume *>(calloc(1, sizeof(volume)));
    const int64_t four_tb = 7814037168;
    l.sda = add_disk(l.vol, "sda", 8, 0, 0, 1, four_tb);
    l.sdb = add_disk(l.vol, "sdb", 8, 16, 0, 2, four_tb);
    l.sdc = add_disk(l.vol, "sdc", 8, 32, 0, 3, four_tb);
    l.sdd = add_disk(l.vol, "sdd", 8, 48, 1, 1, four_tb);
    l.sde = add_disk(l.vol, "sde", 8, 64, 1, 2, four_tb);
    l.sde->flags |= DISK_GLOBAL_SPARE;
    l.md0 = add_array(l.vol, "0", "md0", 0, KV_LEVEL_1, {l.sda, l.sdb, l.sdc, l.sdd});
    l.md1 = add_array(l.vol, "1", "md1", 1, KV_LEVEL_1, {l.sda, l.sdb, l.sdc});
    l.md127 = add_array(l.vol, "tank-0", "md127", 127, KV_LEVEL_5, {l.sda, l.sdb, l.sdc});
    l.md0->flags |= RAID_SYSTEM;
    l.md1->flags |= RAID_SYSTEM;
    l.root = add_pool(l.vol, "root", POOL_SYSTEM | POOL_MD, {l.md0});
    l.swap = add_pool(l.vol, "swap", POOL_SYSTEM | POOL_MD, {l.md1});
    l.tank = add_pool(l.vol, "tank", POOL_MD, {l.md127});
    return l;
}

TEST(Records, NewEntriesStartAsDocumented) {
    disk_entry *d = kv::new_disk_entry();
    EXPECT_EQ(d->dev, UINT64_MAX);
    for (int32_t v : d->smart)
        EXPECT_EQ(v, -1);
    // Everything else is zero.
    disk_entry expect;
    memset(&expect, 0, sizeof expect);
    expect.dev = UINT64_MAX;
    memcpy(expect.smart, d->smart, sizeof expect.smart);
    EXPECT_EQ(memcmp(d, &expect, sizeof expect), 0);
    free(d);

    volume vol{};
    pool_entry *p = kv::add_pool_entry(&vol);
    ASSERT_EQ(kv::list_count(vol.pools), 1u);
    EXPECT_EQ(vol.pools[0], p);
    EXPECT_EQ(p->balance_pct, -1);
    EXPECT_EQ(p->vol, &vol);
    pool_entry pexpect;
    memset(&pexpect, 0, sizeof pexpect);
    pexpect.balance_pct = -1;
    pexpect.vol = &vol;
    EXPECT_EQ(memcmp(p, &pexpect, sizeof pexpect), 0);

    raid_entry *r = add_raid_entry(&vol.raids);
    ASSERT_EQ(kv::list_count(vol.raids), 1u);
    EXPECT_EQ(vol.raids[0], r);
    raid_entry rexpect;
    memset(&rexpect, 0, sizeof rexpect);
    EXPECT_EQ(memcmp(r, &rexpect, sizeof rexpect), 0);
    free_volume(static_cast<volume *>(memcpy(malloc(sizeof vol), &vol, sizeof vol)));
}

TEST(Records, ListsGrowOneSlotAtATimeAndStayTerminated) {
    raid_entry **raids = nullptr;
    pool_entry **pools = nullptr;
    raid_entry r[3]{};
    pool_entry p[3]{};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(grow_raid_list(&raids), i);
        ASSERT_NE(raids, nullptr);
        EXPECT_EQ(raids[i], nullptr);
        EXPECT_EQ(raids[i + 1], nullptr);
        raids[i] = &r[i];
        ASSERT_EQ(grow_pool_list(&pools), i);
        EXPECT_EQ(pools[i + 1], nullptr);
        pools[i] = &p[i];
    }
    EXPECT_EQ(kv::list_count(raids), 3u);
    EXPECT_EQ(raids[0], &r[0]);
    EXPECT_EQ(raids[2], &r[2]);
    EXPECT_EQ(kv::list_count(pools), 3u);
    free(raids);
    free(pools);

    errno = 0;
    EXPECT_EQ(grow_raid_list(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Records, AddDiskEntryKeepsOneEntryPerDevice) {
    disk_entry a{}, b{}, same_as_a{}, unknown1{}, unknown2{};
    a.dev = makedev(8, 0);
    b.dev = makedev(8, 16);
    same_as_a.dev = makedev(8, 0);
    unknown1.dev = unknown2.dev = UINT64_MAX;
    disk_entry **list = nullptr;
    EXPECT_EQ(add_disk_entry(&a, &list), 0);
    EXPECT_EQ(add_disk_entry(&b, &list), 1);
    EXPECT_EQ(add_disk_entry(&same_as_a, &list), 0);
    EXPECT_EQ(add_disk_entry(&a, &list), 0);
    EXPECT_EQ(kv::list_count(list), 2u);
    EXPECT_EQ(list[0], &a);
    // Entries whose device number is not read yet are distinct disks.
    EXPECT_EQ(add_disk_entry(&unknown1, &list), 2);
    EXPECT_EQ(add_disk_entry(&unknown2, &list), 3);
    EXPECT_EQ(kv::list_count(list), 4u);
    free(list);
}

TEST(Records, LookupsFindTheFirstMatch) {
    Layout l = build_volume();
    volume *vol = l.vol;

    EXPECT_EQ(find_disk_by_dev(vol->disks, "sdc"), l.sdc);
    EXPECT_EQ(find_disk_by_dev(vol->disks, "sd"), nullptr);
    EXPECT_EQ(find_disk_by_dev(vol->disks, "sdcx"), nullptr);
    EXPECT_EQ(find_disk_by_dev(vol->disks, "sdz"), nullptr);
    EXPECT_EQ(find_disk_by_dev(nullptr, "sda"), nullptr);
    EXPECT_EQ(find_disk_by_dev(l.md1->disks, "sdd"), nullptr);

    // Arrays: by device number or by UUID; device number 0 and an all-zero UUID are "unknown".
    uint16_t uuid[8];
    set_uuid(uuid, 0x100 * 128);
    const uint16_t zero[8] = {};
    EXPECT_EQ(kv::find_raid_entry(vol->raids, makedev(9, 1), zero), l.md1);
    EXPECT_EQ(kv::find_raid_entry(vol->raids, 0, uuid), l.md127);
    EXPECT_EQ(kv::find_raid_entry(vol->raids, makedev(9, 5), uuid), l.md127);
    EXPECT_EQ(kv::find_raid_entry(vol->raids, makedev(9, 5), zero), nullptr);
    raid_entry *member_only = add_raid_entry(&vol->raids); // known from a superblock: dev 0, UUID not read
    EXPECT_EQ(kv::find_raid_entry(vol->raids, 0, zero), nullptr);
    EXPECT_EQ(kv::find_raid_entry(vol->raids, 0, nullptr), nullptr);
    member_only->dev = makedev(9, 1);
    EXPECT_EQ(kv::find_raid_entry(vol->raids, makedev(9, 1), nullptr), l.md1) << "earlier entry wins";

    // Pools: the same rules.
    EXPECT_EQ(kv::find_pool_entry(vol->pools, makedev(9, 127), zero), l.tank);
    pool_entry *unmounted = kv::add_pool_entry(vol); // dev 0, UUID all zero
    EXPECT_EQ(kv::find_pool_entry(vol->pools, 0, zero), nullptr);
    set_uuid(unmounted->uuid, 0x4242);
    set_uuid(uuid, 0x4242);
    EXPECT_EQ(kv::find_pool_entry(vol->pools, makedev(9, 99), uuid), unmounted);
    set_uuid(l.swap->uuid, 0x4242);
    EXPECT_EQ(kv::find_pool_entry(vol->pools, 0, uuid), l.swap) << "earlier entry wins";
    EXPECT_EQ(kv::find_pool_entry(nullptr, makedev(9, 0), uuid), nullptr);

    // Chassis groups: found by number, or made.
    EXPECT_EQ(kv::list_count(vol->chassis), 2u);
    EXPECT_EQ(kv::get_chassis_entry(&vol->chassis, 1), l.sdd->group);
    chassis_entry *third = kv::get_chassis_entry(&vol->chassis, 2);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->chassis, 2);
    EXPECT_EQ(third->disks, nullptr);
    EXPECT_EQ(kv::list_count(vol->chassis), 3u);
    EXPECT_EQ(kv::get_chassis_entry(&vol->chassis, 2), third);
    third->vol = vol;

    // A pool lists each chassis number once, even when handed another group with the same number.
    EXPECT_EQ(kv::list_count(l.tank->chassis), 1u);
    chassis_entry other_zero{};
    EXPECT_EQ(kv::add_chassis_to_pool(l.tank, &other_zero), 0);
    EXPECT_EQ(kv::list_count(l.tank->chassis), 1u);
    EXPECT_EQ(kv::add_chassis_to_pool(l.tank, third), 0);
    ASSERT_EQ(kv::list_count(l.tank->chassis), 2u);
    EXPECT_EQ(l.tank->chassis[1], third);

    free_volume(vol);
}

TEST(Records, DiskAvailability) {
    Layout l = build_volume();
    EXPECT_EQ(disk_is_available(l.sda), 0) << "member of the data pool tank";
    EXPECT_EQ(disk_is_available(l.sdd), 1) << "only in the root array";
    EXPECT_EQ(disk_is_available(l.sde), 0) << "global hot spare";
    EXPECT_EQ(kv::list_count(l.sdd->pools), 1u);

    disk_entry bare{};
    EXPECT_EQ(disk_is_available(&bare), 1);
    pool_entry *only_tank[] = {l.tank, nullptr};
    bare.pools = only_tank;
    EXPECT_EQ(disk_is_available(&bare), 0) << "one pool, not a system pool";
    pool_entry *only_root[] = {l.root, nullptr};
    bare.pools = only_root;
    EXPECT_EQ(disk_is_available(&bare), 1) << "one pool, the root pool";
    bare.flags = DISK_GLOBAL_SPARE;
    EXPECT_EQ(disk_is_available(&bare), 0);
    bare.pools = nullptr;
    l.sde->flags &= ~DISK_GLOBAL_SPARE;
    EXPECT_EQ(disk_is_available(l.sde), 1);
    l.sdd->flags |= DISK_GLOBAL_SPARE;
    EXPECT_EQ(disk_is_available(l.sdd), 0);
    EXPECT_EQ(disk_is_available(nullptr), 0);
    free_volume(l.vol);
}

struct NameCase {
    int chassis, slot;
    const char *name, *model;
    int64_t sectors;
    const char *text;
};

TEST(Records, FullDiskname) {
    const NameCase cases[] = {
        {0, 3, "sda", "WDC WD40EFRX-68N32N0", 7814037168, "0:3 (sda,WDC WD40EFRX-68N32N0,3726GB)"},
        {1, 12, "sdq", "ST8000VN004", (int64_t{1} << 21) - 1, "1:12 (sdq,ST8000VN004,0GB)"},
        {1, 12, "sdq", "ST8000VN004", int64_t{1} << 21, "1:12 (sdq,ST8000VN004,1GB)"},
        {-1, -1, "nvme0n1", "", 0, "-1:-1 (nvme0n1,,0GB)"},
        // Longer than the 64-byte buffer: cut short, still terminated.
        {1000000, 2000000, "sdb", "0123456789012345678901234567890123456789", 1LL << 40,
         "1000000:2000000 (sdb,0123456789012345678901234567890123456789,5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        disk_entry d{};
        d.chassis = c.chassis;
        d.slot = c.slot;
        strncpyt(d.name, c.name, sizeof d.name);
        strncpyt(d.model, c.model, sizeof d.model);
        d.sectors = c.sectors;
        EXPECT_STREQ(full_diskname(&d), c.text);
    }

    // A model that fills its field to the last byte is read only up to the field's end.
    disk_entry full{};
    memset(full.model, 'M', sizeof full.model);
    memcpy(full.name, "sdc", 4);
    EXPECT_EQ(std::string(full_diskname(&full)), "0:0 (sdc," + std::string(40, 'M') + ",0GB)");

    // The next call overwrites the text; a call on another thread does not.
    disk_entry a{}, b{};
    strncpyt(a.name, "sda", sizeof a.name);
    strncpyt(b.name, "sdb", sizeof b.name);
    const char *first = full_diskname(&a);
    std::string other;
    std::thread([&] { other = full_diskname(&b); }).join();
    EXPECT_STREQ(first, "0:0 (sda,,0GB)");
    EXPECT_EQ(other, "0:0 (sdb,,0GB)");
    full_diskname(&b);
    EXPECT_STREQ(first, "0:0 (sdb,,0GB)");
}

TEST(Records, DropLastDiskLeavesNoReferenceBehind) {
    Layout l = build_volume();
    volume *vol = l.vol;
    // A disk that scanned far enough to join a group, an array and a pool before its scan failed.
    disk_entry *bad = add_disk(vol, "sdf", 8, 80, 0, 4, 1000);
    add_disk_entry(bad, &l.md127->disks);
    kv::list_append(&bad->raids, l.md127);
    add_disk_entry(bad, &l.tank->disks);
    kv::list_append(&bad->pools, l.tank);
    ASSERT_EQ(kv::list_count(vol->disks), 6u);

    kv::drop_last_disk(vol);
    EXPECT_EQ(kv::list_count(vol->disks), 5u);
    EXPECT_EQ(vol->disks[4], l.sde);
    EXPECT_EQ(find_disk_by_dev(vol->disks, "sdf"), nullptr);
    EXPECT_EQ(find_disk_by_dev(l.sda->group->disks, "sdf"), nullptr);
    EXPECT_EQ(kv::list_count(l.sda->group->disks), 3u);
    EXPECT_EQ(kv::list_count(l.md127->disks), 3u);
    EXPECT_EQ(kv::list_count(l.tank->disks), 3u);
    EXPECT_EQ(l.md127->disks[2], l.sdc);

    // The list still grows from its new end.
    disk_entry *next = add_disk(vol, "sdg", 8, 96, 0, 4, 1000);
    EXPECT_EQ(vol->disks[5], next);
    EXPECT_EQ(vol->disks[6], nullptr);

    volume empty{};
    kv::drop_last_disk(&empty);
    EXPECT_EQ(empty.disks, nullptr);
    free_volume(vol);
}

// glibc aborts on a double free, and the suite runs under valgrind from time to time to catch leaks.
TEST(Records, FreeingWholeVolumesAndLists) {
    free_volume(nullptr);
    free_raid_list(nullptr);
    free_disk_list(nullptr);
    volume *empty = static_cast<volume *>(calloc(1, sizeof(volume)));
    free_volume(empty);

    Layout l = build_volume();
    free_volume(l.vol);

    // A list of arrays built apart from any volume, as pool construction builds new arrays.
    Layout owner = build_volume();
    raid_entry **fresh = nullptr;
    for (int i = 0; i < 3; ++i) {
        raid_entry *r = add_raid_entry(&fresh);
        add_disk_entry(owner.vol->disks[i], &r->disks);
    }
    free_raid_list(fresh);
    EXPECT_EQ(kv::list_count(owner.sda->raids), 3u) << "the member disks are untouched";

    // A list of disks with their own lists of arrays and pools.
    disk_entry **disks = nullptr;
    for (const char *name : {"sdx", "sdy"}) {
        disk_entry *d = kv::new_disk_entry();
        strncpyt(d->name, name, sizeof d->name);
        add_disk_entry(d, &disks);
        kv::list_append(&d->raids, owner.md127);
        kv::list_append(&d->pools, owner.tank);
    }
    free_disk_list(disks);
    EXPECT_STREQ(owner.md127->name, "tank-0");
    free_volume(owner.vol);
}

// ---------------------------------------------------------------------------------------------------------------
// Out of memory

// Touches stack the child will need later: growing the stack under the cap would end it with SIGSEGV.
void grow_stack() {
    volatile char buf[256 * 1024];
    for (size_t i = 0; i < sizeof buf; i += 1024)
        buf[i] = 0;
}

// Takes every byte malloc can still hand out once the address space cannot grow (thread arenas keep growing
// inside the space they reserved), chaining the blocks through their first word; then frees a few scattered
// blocks, too small for a grown list, so that the log line can still be formatted.
void use_up_memory() {
    void *chain = nullptr;
    for (size_t size : {size_t{4096}, size_t{256}, size_t{16}})
        while (void *p = malloc(size)) {
            *static_cast<void **>(p) = chain;
            chain = p;
        }
    // Every 20th of the last 4096-byte blocks: never two neighbours, so they cannot merge.
    void **link = &chain;
    int n = 0;
    while (*link && n < 400) {
        void *p = *link;
        void *next = *static_cast<void **>(p);
        if (malloc_usable_size(p) >= 4096 && n % 20 == 0) {
            *link = next;
            free(p);
        } else {
            link = static_cast<void **>(p);
        }
        ++n;
    }
}

// Runs `body` in a child that cannot get new address space and has used up its heap, and returns its wait
// status.  The child ends with 0 when `body` returns.
int in_child_without_memory(const std::function<void()> &setup, const std::function<void()> &body) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30); // a child that never runs out of memory fails the test instead of hanging it
        setup();
        grow_stack();
        struct rlimit r = {0, RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &r) != 0)
            _exit(90);
        use_up_memory();
        body();
        _exit(0);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

// A list of N copies of one element, in a block larger than any the child has left free.
template <typename T>
T **long_list(T *element, size_t n) {
    T **list = static_cast<T **>(malloc((n + 1) * sizeof(T *)));
    for (size_t i = 0; i < n; ++i)
        list[i] = element;
    list[n] = nullptr;
    return list;
}

constexpr size_t length = 2048;
// The first append past the block's slack already needs a new block.
constexpr size_t enough_appends = 64;

bool logged_within(int level, const char *text, std::chrono::seconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (kvtest::syslog_has(level, text))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The lists the children grow; set up before the address space is capped.
disk_entry a_disk;
raid_entry an_array;
pool_entry a_pool;
disk_entry **disk_list;
raid_entry **raid_list;
pool_entry **pool_list;
volume a_volume;

// AddressSanitizer's allocator maps its own arenas and ends the process when a mapping fails, so running out
// of memory under an address-space limit cannot be seen through it.
#if defined(__SANITIZE_ADDRESS__)
#define skip_under_address_sanitizer()                                                                       \
    GTEST_SKIP() << "AddressSanitizer's allocator cannot run out of memory gently"
#else
#define skip_under_address_sanitizer() (void)0
#endif

struct OomCase {
    const char *what;
    const char *log;
    void (*setup)();
    void (*grow_once)();
};

TEST(RecordsOutOfMemory, GrowingDiskArrayOrPoolListEndsWithStatus12) {
    KVTEST_SKIP_IF_UNTRANSLATED(address_space_limit);
    skip_under_address_sanitizer();
    const OomCase cases[] = {
        {"disk list through add_disk_entry", "ERROR: no memory to grow the disk list",
         [] {
             a_disk.dev = UINT64_MAX; // never a duplicate, so every call appends
             disk_list = long_list(&a_disk, length);
         },
         [] { add_disk_entry(&a_disk, &disk_list); }},
        {"raid list through grow_raid_list", "ERROR: no memory to grow the raid list",
         [] { raid_list = long_list(&an_array, length); },
         [] { raid_list[grow_raid_list(&raid_list)] = &an_array; }},
        {"pool list through grow_pool_list", "ERROR: no memory to grow the pool list",
         [] { pool_list = long_list(&a_pool, length); },
         [] { pool_list[grow_pool_list(&pool_list)] = &a_pool; }},
        // The new entry itself may be the allocation that fails; both end the process the same way.
        {"the volume's pools through add_pool_entry", "ERROR: no memory",
         [] { a_volume.pools = long_list(&a_pool, length); }, [] { kv::add_pool_entry(&a_volume); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::syslog_clear();
        int status = in_child_without_memory(c.setup, [&c] {
            for (size_t i = 0; i < enough_appends; ++i)
                c.grow_once();
            _exit(4); // memory never ran out
        });
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 12);
        EXPECT_TRUE(logged_within(LOG_ERR, c.log, std::chrono::seconds(5)));
    }
}

TEST(RecordsOutOfMemory, ChassisListReportsEnomemAndLivesOn) {
    KVTEST_SKIP_IF_UNTRANSLATED(address_space_limit);
    skip_under_address_sanitizer();
    static chassis_entry **groups;
    static chassis_entry one_group;
    // Each new number makes a group and then grows the list; the test ends at the first failure.
    int status = in_child_without_memory(
        [] {
            one_group.chassis = 7;
            groups = long_list(&one_group, length);
        },
        [] {
            // Number 7 is there already; every other number needs a new slot until memory runs out.
            for (int n = 0; n < static_cast<int>(enough_appends); ++n) {
                if (n == 7)
                    continue;
                errno = 0;
                chassis_entry *g = kv::get_chassis_entry(&groups, n);
                if (g)
                    continue;
                if (errno != ENOMEM)
                    _exit(2);
                // The list is as it was and still usable.
                if (kv::get_chassis_entry(&groups, 7) != &one_group || groups[0] != &one_group)
                    _exit(3);
                _exit(0);
            }
            _exit(4); // memory never ran out
        });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
