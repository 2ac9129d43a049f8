// SPDX-License-Identifier: LGPL-2.1-or-later
// Pool creation: how disks are grouped into arrays, the common partition size, the whole run over real loop
// devices with the tools faked (partitions, arrays, containers, mkfs, fstab, mount, data profile, locks and
// speed limits on every path), and the requests refused before anything is touched.
#include "pool/create.hpp"
#include "pool_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/xattr.h>
#include <syslog.h>

using namespace pooltest;

namespace {

constexpr int64_t disk_sectors = 10485760;

void host_id_with_top_bit() {
    const uint32_t id = 0x8badf00d;
    write_file("/etc/hostid", std::string(reinterpret_cast<const char *>(&id), sizeof id));
}

TEST(PlanArrays, GroupsMembersAndSpares) {
    struct Case {
        unsigned int level;
        int disks;
        int64_t requested;
        bool valid;
        int groups, members;
        unsigned int array_level;
    } cases[] = {
        {KV_LEVEL_60, 12, 0, true, 2, 6, KV_LEVEL_6},  // 12 / 15 = 0 -> 2 groups, nothing left over
        {KV_LEVEL_50, 11, 0, true, 2, 5, KV_LEVEL_5},  // 10 used, the eleventh becomes the hot spare
        {KV_LEVEL_50, 9, 0, true, 2, 4, KV_LEVEL_5},   // 2 groups of 4, one spare
        {KV_LEVEL_50, 16, 0, true, 3, 5, KV_LEVEL_5},  // 15 used
        {KV_LEVEL_60, 30, 0, true, 2, 15, KV_LEVEL_6}, // 30 / 15
        {KV_LEVEL_50, 8, 0, true, 2, 4, KV_LEVEL_5},   {KV_LEVEL_60, 8, 0, true, 2, 4, KV_LEVEL_6},
        {KV_LEVEL_60, 5, 2, false, 0, 0, 0}, // fewer than 8 disks for two RAID 6
        {KV_LEVEL_50, 5, 0, false, 0, 0, 0}, // two RAID 5 need 6
        {KV_LEVEL_50, 9, 3, true, 3, 3, KV_LEVEL_5},   {KV_LEVEL_50, 9, 4, false, 0, 0, 0},
        {KV_LEVEL_50, 9, 1LL << 40, false, 0, 0, 0},   {KV_LEVEL_5, 4, 0, true, 1, 4, KV_LEVEL_5},
        {KV_LEVEL_1, 2, 7, true, 1, 2, KV_LEVEL_1}, // the group count is only read for RAID 50 and 60
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << raid_type_to_str(c.level) << " over " << c.disks << " groups " << c.requested);
        kv::ArrayPlan p = kv::plan_arrays(c.level, c.disks, c.requested);
        EXPECT_EQ(p.valid, c.valid);
        if (!c.valid)
            continue;
        EXPECT_EQ(p.groups, c.groups);
        EXPECT_EQ(p.members, c.members);
        EXPECT_EQ(p.level, c.array_level);
        EXPECT_EQ(p.striped, c.groups > 1);
    }
}

TEST(CommonPartitionSize, RunningMinimumWhereZeroTakesTheNext) {
    disk_entry a = disk_record("sda", disk_sectors, 0), b = disk_record("sdb", disk_sectors, 5000),
               c = disk_record("sdc", disk_sectors, 3000);
    disk_entry *zero_first[] = {&a, &b, nullptr};
    disk_entry *zero_last[] = {&b, &a, nullptr};
    disk_entry *three[] = {&b, &c, &b, nullptr};
    EXPECT_EQ(kv::common_partition_size(zero_first), 5000);
    EXPECT_EQ(kv::common_partition_size(zero_last), 0);
    EXPECT_EQ(kv::common_partition_size(three), 3000);
}

// Loop disks already in the root and swap arrays, as a scan of them would report them.
struct Disks {
    std::vector<LoopDisk> loops;
    std::vector<disk_entry> recs;
    std::vector<disk_entry *> list;
    explicit Disks(int n) {
        recs.reserve(size_t(n));
        std::vector<std::string> root, swap;
        for (int i = 0; i < n; ++i) {
            loops.push_back(loop_disk("/tmp/d" + std::to_string(i) + ".img", disk_sectors));
            if (loops.back().name.empty())
                return;
            const std::string &name = loops.back().name;
            root.push_back(name + "p1");
            swap.push_back(name + "p2");
            recs.push_back(disk_record(name, disk_sectors, disk_sectors - 9437248 - 34));
            recs.back().type = i % 2 ? KV_DISK_SATA_SSD : KV_DISK_SATA_7200;
        }
        md_slaves("md0", root);
        md_slaves("md1", swap);
        for (auto &r : recs)
            list.push_back(&r);
        list.push_back(nullptr);
    }
    bool ok() const { return !list.empty(); }
    std::string name(size_t i) const { return loops[i].name; }
};

pool_entry request(const char *name, unsigned int level, Disks &d, uint32_t flags = 0) {
    pool_entry p{};
    std::snprintf(p.name, sizeof p.name, "%s", name);
    p.level = level;
    p.flags = flags;
    p.disks = d.list.data();
    p.balance_pct = -1;
    return p;
}

std::string xattr(const char *path) {
    char buf[16] = "";
    ssize_t n = getxattr(path, "user.btrfs.dprofile", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

void expect_restored() {
    EXPECT_FALSE(path_exists("/run/.optimize_swap.lck"));
    EXPECT_FALSE(path_exists("/run/.md_event.lck"));
    EXPECT_EQ(read_file("/proc/sys/dev/raid/speed_limit_min"), "30000");
    EXPECT_EQ(read_file("/proc/sys/dev/raid/speed_limit_max"), "200000");
}

TEST(CreatePool, Raid5OnThreeDisks) {
    NEED_LOOP();
    fake_pool_tools();
    host_id_with_top_bit();
    write_file("/proc/cmdline", "ro skip_init\n");
    make_dirs("/proc/sys/dev/raid");
    write_file("/etc/fstab", "# static\n");
    Disks d(3);
    ASSERT_TRUE(d.ok());
    pool_entry p = request("data", KV_LEVEL_5, d);

    EXPECT_EQ(create_pool(&p), 0);

    // Every disk had (sectors - 9437248 - 34) free; a new member keeps the larger end reserve.
    const int64_t size = (disk_sectors - 9437248 - 34 - 14) / 8 * 8;
    const std::string end = std::to_string(9437248 + size - 1);
    std::vector<std::string> sgdisk;
    for (size_t i = 0; i < 3; ++i)
        sgdisk.push_back("-g -e -a 1 -n 3:9437248:" + end + " -t3:fd00 /dev/" + d.name(i));
    EXPECT_EQ(lines_of("sgdisk"), sgdisk);
    EXPECT_EQ(lines_of("mdadm"),
              std::vector<std::string>{"-q -C -f -R --homehost=8badf00d data-0 -c64 -l5 "
                                       "--assume-clean -n3 /dev/" +
                                       d.name(0) + "p3 /dev/" + d.name(1) + "p3 /dev/" + d.name(2) + "p3"});
    EXPECT_EQ(lines_of("mkfs.btrfs"),
              std::vector<std::string>{"-n 32k -f -K -L 8badf00d:data /dev/md/data-0"});
    EXPECT_EQ(lines_of("mount"), std::vector<std::string>{"/data"});
    EXPECT_EQ(lines_of("spindown_schedule"), (std::vector<std::string>{"0", "-1"}));
    EXPECT_EQ(lines_of("systemctl").front(), "stop dev-md1.swap");
    EXPECT_TRUE(lines_of("cryptsetup").empty());
    EXPECT_EQ(read_file("/etc/fstab"), "# static\nLABEL=8badf00d:data /data btrfs defaults,nodatasum 0 0\n");
    EXPECT_EQ(xattr("/data"), "JBOD");
    EXPECT_STREQ(p.dev_path, "/dev/md/data-0");
    EXPECT_STREQ(p.mount, "/data");
    EXPECT_EQ(p.raids, nullptr);
    for (auto &r : d.recs) {
        EXPECT_EQ(r.last_part, 3);
        EXPECT_TRUE(r.flags & DISK_NEW_MEMBER);
        EXPECT_TRUE(r.flags & DISK_4K);
        auto k = kernel_partition(r.name, std::string(r.name) + "p3");
        ASSERT_TRUE(k);
        EXPECT_EQ(k->size, size);
    }
    expect_restored();
    EXPECT_TRUE(syslog_has(LOG_INFO, "Creating pool: data"));
    EXPECT_TRUE(syslog_has(LOG_INFO, "* Level: 5"));
}

TEST(CreatePool, EncryptedRaid50WithoutFstab) {
    NEED_LOOP();
    fake_pool_tools();
    host_id_with_top_bit();
    write_file("/proc/cmdline", "ro\n");
    make_dirs("/proc/sys/dev/raid");
    write_file("/etc/keys/data.key", "k");
    write_file("/etc/fstab", "# static\n");
    Disks d(6);
    ASSERT_TRUE(d.ok());
    pool_key key{"/etc/keys/data.key"};
    pool_entry p = request("data", KV_LEVEL_50, d, POOL_CRYPT | POOL_NO_FSTAB | POOL_DATASUM);
    p.key = &key;

    EXPECT_EQ(create_pool(&p), 0);

    // Solid-state disks (the odd ones) come first and share the first array.
    auto members = [&](std::vector<size_t> idx) {
        std::string s;
        for (size_t i : idx)
            s += " /dev/" + d.name(i) + "p3";
        return s;
    };
    EXPECT_EQ(lines_of("mdadm"),
              (std::vector<std::string>{
                  "-q -C -f -R --homehost=8badf00d data-0 -c64 -l5 -n3" + members({1, 3, 5}),
                  "-q -C -f -R --homehost=8badf00d data-1 -c64 -l5 -n3" + members({0, 2, 4})}));
    EXPECT_EQ(lines_of("cryptsetup"),
              (std::vector<std::string>{"-c aes luksFormat /dev/md/data-0 /etc/keys/data.key",
                                        "luksOpen -d /etc/keys/data.key /dev/md/data-0 data-0",
                                        "-c aes luksFormat /dev/md/data-1 /etc/keys/data.key",
                                        "luksOpen -d /etc/keys/data.key /dev/md/data-1 data-1"}));
    EXPECT_EQ(lines_of("mkfs.btrfs"),
              std::vector<std::string>{"-n 32k -f -K -L 8badf00d:data -msingle -draid0 "
                                       "/dev/mapper/data-0 /dev/mapper/data-1"});
    EXPECT_EQ(lines_of("mount"), std::vector<std::string>{"/dev/mapper/data-0 /data"});
    EXPECT_TRUE(lines_of("spindown_schedule").empty());
    EXPECT_TRUE(lines_of("systemctl").empty());
    EXPECT_TRUE(lines_of("btrfs").empty()) << "no metadata balance without an fstab entry";
    EXPECT_EQ(read_file("/etc/fstab"), "# static\n");
    EXPECT_EQ(read_file("/etc/crypttab"), "data-0 /dev/md/data-0 search\ndata-1 /dev/md/data-1 search\n");
    EXPECT_EQ(xattr("/data"), "0");
    EXPECT_TRUE(p.flags & POOL_STRIPED);
    EXPECT_STREQ(p.dev_path, "/dev/mapper/data-0");
    EXPECT_TRUE(syslog_has(LOG_INFO, "Creating RAID 5 array 2/2 with 3 members"));
    expect_restored();
}

// Seven disks at RAID 50: two arrays of three, and the disk left over (after the solid-state disks were put
// first) is wiped and marked as the global hot spare before the arrays are made. Without an fstab entry the
// leftover disk is left alone.
TEST(CreatePool, LeftoverDiskBecomesTheHotSpareUnlessWithoutFstab) {
    NEED_LOOP();
    for (uint32_t flags : {0u, unsigned(POOL_NO_FSTAB)}) {
        SCOPED_TRACE(flags ? "without fstab" : "with fstab");
        remove_path("/run/kvtest/answers");
        fake_pool_tools();
        clear_calls();
        make_dirs("/proc/sys/dev/raid");
        write_file("/proc/cmdline", "ro\n");
        write_file("/etc/fstab", "");
        Disks d(7);
        ASSERT_TRUE(d.ok());
        const std::string spare = d.name(6); // rotating disks 0, 2, 4, 6 come after 1, 3, 5
        write_file("/dev/" + spare, std::string(4096, 'x'));
        pool_entry p = request(flags ? "nof" : "spared", KV_LEVEL_50, d, flags);
        ASSERT_EQ(create_pool(&p), 0);

        const std::vector<std::string> mdadm = lines_of("mdadm");
        std::vector<std::string> creates;
        for (const std::string &l : mdadm)
            if (l.compare(0, 5, "-q -C") == 0)
                creates.push_back(l);
        ASSERT_EQ(creates.size(), 2u) << joined(mdadm);
        EXPECT_NE(
            creates[0].find("-n3 /dev/" + d.name(1) + "p3 /dev/" + d.name(3) + "p3 /dev/" + d.name(5) + "p3"),
            std::string::npos);
        EXPECT_NE(
            creates[1].find("-n3 /dev/" + d.name(0) + "p3 /dev/" + d.name(2) + "p3 /dev/" + d.name(4) + "p3"),
            std::string::npos);
        std::vector<std::string> spare_calls;
        for (const std::string &l : lines_of("sgdisk"))
            if (l.find("/dev/" + spare) != std::string::npos)
                spare_calls.push_back(l);
        const int fd = ::open(("/dev/" + spare).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char mark[11] = {};
        EXPECT_EQ(::pread(fd, mark, sizeof mark, 448), 11);
        ::close(fd);
        if (flags) {
            EXPECT_TRUE(spare_calls.empty()) << joined(spare_calls);
            EXPECT_EQ(std::string(mark, 4), "xxxx");
            EXPECT_FALSE(d.recs[6].flags & DISK_GLOBAL_SPARE);
        } else {
            // Zapped, never partitioned for data.
            EXPECT_EQ(spare_calls, std::vector<std::string>{"-Z /dev/" + spare});
            EXPECT_EQ(std::string(mark, sizeof mark), std::string("QUENTRAGHS\0", 11));
            EXPECT_TRUE(d.recs[6].flags & DISK_GLOBAL_SPARE);
            EXPECT_TRUE(syslog_has(LOG_INFO, "Marking disk"));
        }
        expect_restored();
    }
}

TEST(CreatePool, TieredPoolGetsSingleMetadataAndItsBalance) {
    NEED_LOOP();
    fake_pool_tools();
    make_dirs("/proc/sys/dev/raid");
    write_file("/etc/fstab", "");
    write_file("/proc/cmdline", "ro\n");
    Disks d(6);
    ASSERT_TRUE(d.ok());
    pool_entry p = request("tier", KV_LEVEL_50, d, POOL_DATASUM | POOL_CRYPT);
    pool_key key{"/etc/tier.key"};
    write_file(key.path, "k");
    p.key = &key;
    EXPECT_EQ(create_pool(&p), 0);
    ASSERT_EQ(lines_of("mkfs.btrfs").size(), 1u);
    EXPECT_NE(lines_of("mkfs.btrfs")[0].find(" -msingle -draid0 /dev/mapper/tier-0 /dev/mapper/tier-1"),
              std::string::npos);
    EXPECT_EQ(lines_of("btrfs"), std::vector<std::string>{"balance start -m /tier"});
    const std::string label = read_file("/etc/fstab").substr(0, 6);
    EXPECT_EQ(label, "LABEL=");
    EXPECT_NE(
        read_file("/etc/fstab").find(":tier /tier btrfs defaults,comment=systemd.device-timeout=10m 0 0\n"),
        std::string::npos);
}

TEST(CreatePool, FailedArrayStopsBeforeTheFileSystemAndRestoresEverything) {
    NEED_LOOP();
    fake_pool_tools();
    make_dirs("/proc/sys/dev/raid");
    write_file("/proc/cmdline", "ro\n");
    answer_status("mdadm", {"-q", "-C"}, 1, "mdadm: RUN_ARRAY failed: Invalid argument\n");
    Disks d(2);
    ASSERT_TRUE(d.ok());
    pool_entry p = request("data", KV_LEVEL_1, d);
    EXPECT_EQ(create_pool(&p), 1);
    EXPECT_TRUE(lines_of("mkfs.btrfs").empty());
    EXPECT_TRUE(lines_of("mount").empty());
    EXPECT_EQ(lines_of("spindown_schedule"), (std::vector<std::string>{"0", "-1"}));
    // The data partitions made for the pool that was not created are gone again, from the table and the
    // kernel.
    for (size_t i = 0; i < 2; ++i) {
        const std::string part = d.name(i) + "p3";
        EXPECT_FALSE(kernel_partition(d.name(i), part)) << part;
        EXPECT_TRUE(syslog_has(LOG_INFO, "Pool data not created: partition " + part + " removed")) << part;
        const auto sg = lines_of("sgdisk");
        EXPECT_NE(std::find(sg.begin(), sg.end(), "-g -d 3 /dev/" + d.name(i)), sg.end()) << joined(sg);
    }
    EXPECT_EQ(p.raids, nullptr);
    expect_restored();

    // mkfs failing: logged with its output, not mounted.
    remove_path("/run/kvtest/answers");
    fake_pool_tools();
    answer_status("mkfs.btrfs", {}, 1, "ERROR: /dev/md/data-0 is mounted\n");
    clear_calls();
    syslog_clear();
    for (auto &r : d.recs)
        r.free = disk_sectors - 9437248 - 34, r.flags = 0;
    p = request("data", KV_LEVEL_1, d);
    EXPECT_EQ(create_pool(&p), 1);
    EXPECT_TRUE(syslog_has(LOG_ERR, "mkfs failed! [1]"));
    EXPECT_TRUE(syslog_has(LOG_DEBUG, "output: ERROR: /dev/md/data-0 is mounted;"));
    EXPECT_TRUE(lines_of("mount").empty());
    expect_restored();
}

TEST(CreatePool, RefusedRequestsTouchNothing) {
    fake_pool_tools();
    write_file("/etc/keys/k", "k");
    disk_entry a = disk_record("sda", disk_sectors, 1048000), b = disk_record("sdb", disk_sectors, 1048000),
               c = disk_record("sdc", disk_sectors, 1048000), bad = disk_record("sd$(x)", disk_sectors, 1);
    pool_entry other{};
    other.state = KV_STATE_HEALTHY;
    pool_entry *other_list[] = {&other, nullptr};
    disk_entry taken = disk_record("sdd", disk_sectors, 1048000);
    taken.pools = other_list;
    disk_entry spare = disk_record("sde", disk_sectors, 1048000);
    spare.flags = DISK_GLOBAL_SPARE;
    disk_entry *two[] = {&a, &b, nullptr}, *five[] = {&a, &b, &c, &a, &b, nullptr}, *none[] = {nullptr},
               *hostile[] = {&a, &bad, nullptr}, *busy[] = {&a, &taken, nullptr},
               *with_spare[] = {&a, &spare, nullptr};
    pool_key no_file{"/etc/keys/none"}, key{"/etc/keys/k"};
    // Disks the kernel knows (sysfs and a device node holding a mark), with room for a data partition.
    const int64_t room = disk_sectors - 9437248 - 34;
    std::vector<disk_entry> present;
    for (const char *name : {"sdf", "sdg", "sdh", "sdi", "sdj", "sdk", "sdl"}) {
        write_file(std::string("/sys/block/") + name + "/size", std::to_string(disk_sectors) + "\n");
        write_file(std::string("/dev/") + name, "disk\n");
        present.push_back(disk_record(name, disk_sectors, room));
    }
    // The first of them also carries partitions: 1 and 2 in the root and swap arrays, 3 held by an array
    // that is no pool of the scan.
    md_slaves("md0", {"sdl1"});
    md_slaves("md1", {"sdl2"});
    sysfs_partition("sdl", "sdl1", 1, 64, 8388608);
    sysfs_partition("sdl", "sdl2", 2, 8388672, 1048576);
    sysfs_partition("sdl", "sdl3", 3, 9437248, 8192);
    make_dirs("/sys/block/sdl/sdl1/holders/md0");
    make_dirs("/sys/block/sdl/sdl3/holders/md125");
    disk_entry *f = &present[0], *g = &present[1], *h = &present[2], *i = &present[3], *j = &present[4],
               *k = &present[5], *l = &present[6];
    disk_entry absent = disk_record("sdm", disk_sectors, room),
               small = disk_record("sdn", disk_sectors, 400000);
    write_file("/sys/block/sdn/size", std::to_string(disk_sectors) + "\n");
    write_file("/dev/sdn", "disk\n");
    disk_entry *one[] = {f, nullptr}, *two_p[] = {f, g, nullptr}, *three_p[] = {f, g, h, nullptr},
               *five_p[] = {f, g, h, i, j, nullptr}, *seven_p[] = {f, g, h, i, j, k, &small, nullptr},
               *twice[] = {f, g, f, nullptr}, *missing[] = {f, &absent, nullptr},
               *too_small[] = {f, &small, g, nullptr}, *held[] = {f, l, nullptr};
    disk_entry empty_first = disk_record("sdo", disk_sectors, 0);
    write_file("/sys/block/sdo/size", std::to_string(disk_sectors) + "\n");
    write_file("/dev/sdo", "disk\n");
    disk_entry *zero_first[] = {&empty_first, f, nullptr};
    write_file("/etc/fstab", "# static\n");
    struct Case {
        const char *what, *name;
        unsigned int level;
        disk_entry **disks;
        uint32_t flags;
        pool_key *key;
        int64_t groups;
        int err;
    } cases[] = {
        {"level 0", "data", 0, two, 0, nullptr, 0, EINVAL},
        {"empty name", "", KV_LEVEL_1, two, 0, nullptr, 0, EINVAL},
        {"blank in name", "my data", KV_LEVEL_1, two, 0, nullptr, 0, EINVAL},
        {"shell in name", "d;rm -rf", KV_LEVEL_1, two, 0, nullptr, 0, EINVAL},
        {"no disks", "data", KV_LEVEL_1, none, 0, nullptr, 0, EINVAL},
        {"no disk list", "data", KV_LEVEL_1, nullptr, 0, nullptr, 0, EINVAL},
        {"hostile disk name", "data", KV_LEVEL_1, hostile, 0, nullptr, 0, EINVAL},
        {"disk of another pool", "data", KV_LEVEL_1, busy, 0, nullptr, 0, EBUSY},
        {"the hot spare", "data", KV_LEVEL_1, with_spare, 0, nullptr, 0, EBUSY},
        {"encrypted without key", "data", KV_LEVEL_1, two, POOL_CRYPT, nullptr, 0, EINVAL},
        {"key file missing", "data", KV_LEVEL_1, two, POOL_CRYPT, &no_file, 0, ENOENT},
        {"RAID 60 too few", "data", KV_LEVEL_60, five, 0, &key, 2, EINVAL},
        {"unknown level code", "data", 2, two_p, 0, nullptr, 0, EINVAL},
        {"level code beyond the table", "data", 12, two_p, 0, nullptr, 0, EINVAL},
        {"JBOD is no md level", "data", KV_LEVEL_JBOD, two_p, 0, nullptr, 0, EINVAL},
        {"RAID 0 of one disk", "data", KV_LEVEL_0, one, 0, nullptr, 0, EINVAL},
        {"RAID 5 of one disk", "data", KV_LEVEL_5, one, 0, nullptr, 0, EINVAL},
        {"RAID 5 of two disks", "data", KV_LEVEL_5, two_p, 0, nullptr, 0, EINVAL},
        {"RAID 6 of two disks", "data", KV_LEVEL_6, two_p, 0, nullptr, 0, EINVAL},
        {"RAID 6 of three disks", "data", KV_LEVEL_6, three_p, 0, nullptr, 0, EINVAL},
        {"RAID 10 of two disks", "data", KV_LEVEL_10, two_p, 0, nullptr, 0, EINVAL},
        {"RAID 10 of an odd count", "data", KV_LEVEL_10, five_p, 0, nullptr, 0, EINVAL},
        {"RAID 50 of five disks", "data", KV_LEVEL_50, five_p, 0, nullptr, 0, EINVAL},
        {"RAID 60 of seven disks", "data", KV_LEVEL_60, seven_p, 0, nullptr, 0, EINVAL},
        {"a disk named twice", "data", KV_LEVEL_5, twice, 0, nullptr, 0, EINVAL},
        {"a disk the kernel does not know", "data", KV_LEVEL_1, missing, 0, nullptr, 0, ENODEV},
        {"a disk too small", "data", KV_LEVEL_5, too_small, 0, nullptr, 0, ENOSPC},
        {"a disk without room first", "data", KV_LEVEL_1, zero_first, 0, nullptr, 0, ENOSPC},
        {"a partition held by another array", "data", KV_LEVEL_1, held, 0, nullptr, 0, EBUSY},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        pool_entry p{};
        std::snprintf(p.name, sizeof p.name, "%s", cs.name);
        p.level = cs.level;
        p.disks = cs.disks;
        p.flags = cs.flags;
        p.key = cs.key;
        p.size_kib = cs.groups;
        errno = 0;
        EXPECT_EQ(create_pool(&p), -1);
        EXPECT_EQ(errno, cs.err);
    }
    EXPECT_EQ(create_pool(nullptr), -1);
    EXPECT_TRUE(calls().empty()) << joined(all_lines());
    EXPECT_FALSE(path_exists("/proc/sys/dev/raid/speed_limit_max")) << "resync speed untouched";
    EXPECT_FALSE(path_exists("/run/.optimize_swap.lck"));
    EXPECT_EQ(a.free, 1048000);
    EXPECT_EQ(a.flags, 0u);
    for (const disk_entry &d : present) {
        EXPECT_EQ(d.free, room) << d.name;
        EXPECT_EQ(d.flags, 0u) << d.name;
        EXPECT_EQ(read_file(std::string("/dev/") + d.name), "disk\n") << d.name;
    }
    EXPECT_EQ(read_file("/etc/fstab"), "# static\n");
}

} // namespace
