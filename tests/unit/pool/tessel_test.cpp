// SPDX-License-Identifier: LGPL-2.1-or-later
// Tiered expansion: how many enlarged members an array needs, the new array over the leftover space of real
// loop disks (its name, level, member size and the btrfs device line), new pools on expansion chassis with
// their names, levels and the NewVolume event, and adding devices to a pool.
#include "grow_fixture.hpp"
#include "pool/expand.hpp"
#include "pool/tessel.hpp"

#include <sqlite3.h>
#include <syslog.h>

using namespace growtest;

namespace {

constexpr int64_t member = 2000000;
constexpr int64_t GB = 2097152;

class Tessel : public GrowTest {};

TEST_F(Tessel, EnlargedMembersEachLevelNeeds) {
    EXPECT_EQ(kv::concat_disks_needed(KV_LEVEL_1), 2);
    EXPECT_EQ(kv::concat_disks_needed(KV_LEVEL_5), 2);
    EXPECT_EQ(kv::concat_disks_needed(KV_LEVEL_6), 4);
    EXPECT_EQ(kv::concat_disks_needed(KV_LEVEL_0), 0);
    EXPECT_EQ(kv::concat_disks_needed(KV_LEVEL_10), 0);

    std::vector<disk_entry *> d;
    for (int i = 0; i < 4; ++i) {
        d.push_back(b.disk("sd" + std::string(1, char('a' + i)), 0, i, 8 * GB, i < 3 ? 3000000 : 0));
        d.back()->last_part = 3;
        member_of("md127", d.back()->name, 3);
    }
    raid_entry *r = b.raid("data-0", "md127", KV_STATE_HEALTHY, member, {d[0], d[1], d[2], d[3]});
    pool_entry *p = b.pool("data", KV_STATE_HEALTHY, POOL_MD, {r}, "/data");
    struct Case {
        unsigned level;
        int enlarged, found;
    } cases[] = {
        {KV_LEVEL_5, 2, 2}, {KV_LEVEL_5, 3, 3}, {KV_LEVEL_5, 1, 0}, {KV_LEVEL_6, 4, 4},
        {KV_LEVEL_6, 3, 0}, {KV_LEVEL_0, 0, 0}, // no requirement: the search ends with its count
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << raid_type_to_str(c.level) << " with " << c.enlarged);
        r->level = c.level;
        for (int i = 0; i < 4; ++i)
            d[size_t(i)]->free = i < c.enlarged ? 3000000 : 0;
        EXPECT_EQ(kv::raid_expandable_by_concat(p), c.found);
    }
    EXPECT_TRUE(logged(LOG_INFO, "No enough disks for data-0 to expand [need 4, have 3]"));
    EXPECT_TRUE(logged(LOG_INFO, "Found pool data, RAID data-0 to be expandable (using concatenation)"));
    kv::add_chassis_to_pool(p, b.disk("sdz", 1, 0, 8 * GB)->group);
    r->level = KV_LEVEL_5;
    EXPECT_EQ(kv::raid_expandable_by_concat(p), 0) << "pool over two chassis";
}

TEST_F(Tessel, NewArrayOverTheLeftoverSpace) {
    NEED_LOOP();
    struct Case {
        const char *what;
        unsigned level;
        std::vector<int64_t> free; // per member; 0 = no room
        bool first_4k;             // the first member is a large-sector disk already
        std::string create;        // the level and members of the new array
        int64_t size;              // its member partitions
    } cases[] = {
        {"two of four RAID 5 members", KV_LEVEL_5, {3000000, 2500000, 0, 0}, true, "-l1 -n2", 2400001},
        {"three of four RAID 5 members",
         KV_LEVEL_5,
         {3000000, 3000000, 2800000, 0},
         false,
         "-l5 -n3",
         2799984},
        {"four RAID 6 members", KV_LEVEL_6, {3000000, 3000000, 3000000, 3000000}, false, "-l6 -n4", 2999984},
        // The third disk drops below 2,000,000 sectors by the alignment and is left out.
        {"a member losing its room", KV_LEVEL_5, {3000000, 3000000, 2000010, 0}, false, "-l5 -n2", 1999992},
    };
    int image = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::StorageBuilder s;
        std::vector<disk_entry *> d;
        for (size_t i = 0; i < c.free.size(); ++i) {
            disk_entry *disk = c.free[i]
                                   ? loop_into(s, "t" + std::to_string(image),
                                               data_start + member + c.free[i] + gpt_tail, int(i), 0, member)
                                   : s.disk("sd" + std::string(1, char('a' + image)), 0, int(i), 8 * GB);
            ASSERT_NE(disk, nullptr);
            d.push_back(disk);
            ++image;
        }
        const std::string md = "md" + std::to_string(100 + image);
        for (disk_entry *disk : d)
            if (disk->last_part == 3)
                member_of(md, disk->name, 3, data_start, member);
        // A large-sector disk keeps its free space as it is: here the smallest, so the new size.
        if (c.first_4k) {
            d[0]->flags |= DISK_4K;
            d[0]->free = 2400001;
        }
        raid_entry *r = s.raid("data-0", md, KV_STATE_HEALTHY, member, {d[0], d[1], d[2], d[3]});
        r->level = c.level;
        pool_entry *p = s.pool("data", KV_STATE_HEALTHY, POOL_MD, {r}, "/data");
        p->level = c.level;
        kvtest::clear_calls();

        ASSERT_EQ(tessel_expand(s.v), 0);

        std::string members;
        for (size_t i = 0; i < d.size(); ++i) {
            if (!c.free[i] || c.free[i] < 2000030)
                continue;
            members += " /dev/" + std::string(d[i]->name) + "p4";
            EXPECT_EQ(d[i]->last_part, 4);
            EXPECT_TRUE(d[i]->flags & DISK_4K);
            auto k = kernel_partition(d[i]->name, std::string(d[i]->name) + "p4");
            ASSERT_TRUE(k);
            EXPECT_EQ(k->size, c.size);
        }
        auto create = mdadm();
        ASSERT_FALSE(create.empty());
        EXPECT_NE(create[0].find(" data-1 "), std::string::npos) << create[0];
        EXPECT_NE(create[0].find(c.create), std::string::npos) << create[0];
        EXPECT_EQ(create[0].substr(create[0].size() - members.size()), members);
        EXPECT_EQ(lines_of("btrfs"), (std::vector<std::string>{"device add -K /dev/md/data-1 /data"}));
    }
    EXPECT_TRUE(logged(LOG_INFO, "Adding MD array data-1 to pool"));
    EXPECT_TRUE(logged(LOG_INFO, "Trying tessel-expand (tiered expansion)"));
}

TEST_F(Tessel, EncryptedAndBusyPoolsAreSkipped) {
    disk_entry *a = b.disk("sda", 0, 0, 8 * GB, 3000000), *c = b.disk("sdb", 0, 1, 8 * GB, 3000000);
    for (disk_entry *d : {a, c}) {
        d->last_part = 3;
        member_of("md127", d->name, 3);
    }
    raid_entry *r = b.raid("data-0", "md127", KV_STATE_HEALTHY, member, {a, c});
    r->level = KV_LEVEL_1;
    pool_entry *p = b.pool("data", KV_STATE_HEALTHY, POOL_MD | POOL_CRYPT, {r}, "/data");
    EXPECT_EQ(tessel_expand(b.v), 0);
    EXPECT_TRUE(logged(LOG_INFO, "Skipping Tessel auto-expansion on encrypted pool data"));
    p->flags &= ~POOL_CRYPT;
    p->sync_action = KV_SYNC_RESHAPE;
    EXPECT_EQ(tessel_expand(b.v), 0);
    EXPECT_FALSE(logged(LOG_INFO, "Considering Tessel auto-expansion for data"));
    expect_untouched();
    EXPECT_EQ(a->free, 3000000) << "nothing adjusted";
}

// Every disk tool refusing: no byte of any disk is written (the old md magic in a new partition's place is
// cleared only once the partition table has it), no array is made and the pool is left alone.
TEST_F(Tessel, RefusingDiskToolsLeaveTheDisksUnwritten) {
    struct Case {
        const char *what;
        int status;
    } cases[] = {{"no readable table", 2}, {"table not loaded", 4}, {"sgdisk fails", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::StorageBuilder s;
        std::vector<disk_entry *> d;
        for (const char *name : {"sda", "sdb"}) {
            // The whole disk as a file holding a mark: a write anywhere shows.
            write_file(std::string("/dev/") + name, "untouched disk\n");
            write_file(std::string("/sys/block/") + name + "/size", std::to_string(8 * GB) + "\n");
            d.push_back(s.disk(name, 0, int(d.size()), 8 * GB, 3000000));
            d.back()->last_part = 3;
            member_of("md127", name, 3);
            md_slaves("md0", {std::string(name) + "1"});
            md_slaves("md1", {std::string(name) + "2"});
        }
        raid_entry *r = s.raid("data-0", "md127", KV_STATE_HEALTHY, member, {d[0], d[1]});
        r->level = KV_LEVEL_1;
        pool_entry *p = s.pool("data", KV_STATE_HEALTHY, POOL_MD, {r}, "/data");
        p->level = KV_LEVEL_1;
        answer_status("sgdisk", {}, c.status, "Problem opening /dev/sda for reading!\n");
        kvtest::clear_calls();

        errno = 0;
        EXPECT_EQ(tessel_expand(s.v), -1);
        for (const char *name : {"sda", "sdb"}) {
            struct stat st {};
            ASSERT_EQ(::stat((std::string("/dev/") + name).c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 15) << name << " was written";
            if (st.st_size == 15) {
                EXPECT_EQ(read_file(std::string("/dev/") + name), "untouched disk\n") << name;
            }
        }
        EXPECT_TRUE(lines_of("mdadm").empty()) << joined(lines_of("mdadm"));
        EXPECT_TRUE(lines_of("btrfs").empty());
        EXPECT_EQ(d[1]->last_part, 3) << "the second disk was not prepared";
        EXPECT_FALSE(lines_of("sgdisk").empty()) << "the disks were present: partitioning was tried";
        remove_path("/run/kvtest/answers");
        fake_pool_tools();
    }
}

// What cannot be known to work is refused before the first partition: a member the kernel does not know, a
// member without room for the common size.  A failed array takes back the partitions made for it.
TEST_F(Tessel, RefusalsAndAFailedArrayLeaveNoPartitions) {
    NEED_LOOP();
    disk_entry *a = loop_member("u0", data_start + member + 3000000 + gpt_tail, 0, 0, member);
    disk_entry *c = loop_member("u1", data_start + member + 3000000 + gpt_tail, 1, 0, member);
    ASSERT_TRUE(a && c);
    for (disk_entry *d : {a, c})
        member_of("md120", d->name, 3, data_start, member);
    raid_entry *r = b.raid("data-0", "md120", KV_STATE_HEALTHY, member, {a, c});
    r->level = KV_LEVEL_1;
    pool_entry *p = b.pool("data", KV_STATE_HEALTHY, POOL_MD, {r}, "/data");
    p->level = KV_LEVEL_1;

    // The second member's disk is gone from the kernel.
    const std::string size_file = std::string("/sys/block/") + c->name + "/size";
    const std::string size = read_file(size_file);
    remove_path(size_file);
    kvtest::clear_calls();
    errno = 0;
    EXPECT_EQ(tessel_expand(b.v), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_TRUE(logged(LOG_ERR, std::string("Cannot expand pool data by concatenation: disk ") + c->name +
                                    " is not present"));
    EXPECT_TRUE(kvtest::calls().empty()) << joined(all_lines());
    EXPECT_EQ(a->free, 3000000) << "records unchanged";
    EXPECT_EQ(a->flags & DISK_4K, 0u);
    write_file(size_file, size);

    // The array cannot be made: both new partitions go again.
    answer_status("mdadm", {"-q", "-C"}, 1, "mdadm: cannot open /dev/loop0p4: Device or resource busy\n");
    kvtest::clear_calls();
    EXPECT_EQ(tessel_expand(b.v), 1);
    for (disk_entry *d : {a, c}) {
        const std::string part = std::string(d->name) + "p4";
        EXPECT_FALSE(kernel_partition(d->name, part)) << part;
        EXPECT_TRUE(logged(LOG_INFO, "Pool data not expanded: partition " + part + " removed")) << part;
    }
    EXPECT_TRUE(lines_of("btrfs").empty());
}

TEST_F(Tessel, NewPoolNames) {
    chassis_entry *main = b.group(0), *unit = b.group(1);
    pool_entry p{};
    EXPECT_EQ(kv::new_chassis_pool_name(main, &p, sizeof p.name), 0);
    EXPECT_STREQ(p.name, "data") << "no pool at all, main unit";
    EXPECT_EQ(kv::new_chassis_pool_name(unit, &p, sizeof p.name), -1) << "no pool at all, expansion unit";
    b.pool("xpn2", KV_STATE_HEALTHY, 0, {});
    b.pool("data", KV_STATE_HEALTHY, 0, {});
    b.pool("xpn1", KV_STATE_HEALTHY, 0, {});
    EXPECT_EQ(kv::new_chassis_pool_name(unit, &p, sizeof p.name), 0);
    EXPECT_STREQ(p.name, "xpn3");
    EXPECT_EQ(kv::new_chassis_pool_name(unit, &p, 3), 0);
    EXPECT_STREQ(p.name, "xp") << "cut to the room given";
    chassis_entry lone{};
    EXPECT_EQ(kv::new_chassis_pool_name(&lone, &p, sizeof p.name), -1) << "no volume";
}

TEST_F(Tessel, LevelOfANewChassisPoolAndWhichChassis) {
    write_file("/etc/fstab", "");
    b.pool("data", KV_STATE_HEALTHY, POOL_MD,
           {b.raid("data-0", "md127", KV_STATE_HEALTHY, member, {b.disk("sda", 0, 0, 8 * GB)})}, "/data");
    // Chassis 1 has a disk in use; chassis 2 is all free.
    disk_entry *used = b.disk("sdb", 1, 0, 8 * GB, 8 * GB);
    b.disk("sdc", 1, 1, 8 * GB, 8 * GB);
    kv::list_append(&used->pools, b.v->pools[0]);
    EXPECT_EQ(kv::count_available_disks(used->group), 0);
    struct Case {
        int disks;
        const char *level;
    } cases[] = {{1, "1"}, {2, "1"}, {3, "5"}, {5, "5"}, {6, "6"}, {7, "6"}};
    int made = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.disks);
        while (made < c.disks) {
            // Present (sysfs and a plain file for a node), so that the creation gets as far as partitioning.
            const std::string name = "sdq" + std::to_string(made);
            write_file("/sys/block/" + name + "/size", std::to_string(8 * GB) + "\n");
            write_file("/dev/" + name, "");
            b.disk(name, 2, made, 8 * GB, 8 * GB);
            ++made;
        }
        EXPECT_EQ(kv::count_available_disks(b.group(2)), c.disks);
        kvtest::syslog_clear();
        // The plain-file disks cannot be partitioned: creation fails, and no event is posted.
        EXPECT_NE(tessel_expand(b.v), 0);
        EXPECT_TRUE(logged(LOG_INFO, "Creating pool: xpn1"));
        EXPECT_TRUE(logged(LOG_INFO, std::string("* Level: ") + c.level));
        EXPECT_TRUE(logged(LOG_INFO, "\t2:0 (sdq0,"));
        EXPECT_FALSE(logged(LOG_INFO, "(sdc,")) << "chassis 1 is not all free";
    }
    EXPECT_FALSE(path_exists("/var/kavarid/event.sq3"));
    volume none{};
    EXPECT_EQ(tessel_expand(&none), -1) << "no chassis list";
}

std::vector<std::string> queued_events() {
    std::vector<std::string> out;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2("/var/kavarid/event.sq3", &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT src, dst, val, pri FROM queue", -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                std::string row;
                for (int i = 0; i < 4; ++i)
                    row += std::string(i ? "|" : "") +
                           reinterpret_cast<const char *>(sqlite3_column_text(st, i));
                out.push_back(row);
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

TEST_F(Tessel, NewPoolOnAFreeChassisIsAnnounced) {
    NEED_LOOP();
    write_file("/etc/fstab", "");
    write_file("/proc/cmdline", "ro\n");
    make_dirs("/var/kavarid");
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open("/var/kavarid/event.sq3", &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE queue (id INTEGER PRIMARY KEY, ts INTEGER, src TEXT, dst TEXT, "
                               "val TEXT, pri INTEGER)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    b.pool("data", KV_STATE_HEALTHY, POOL_MD,
           {b.raid("data-0", "md127", KV_STATE_HEALTHY, member, {b.disk("sda", 0, 0, 8 * GB)})}, "/data");
    for (int i = 0; i < 2; ++i)
        ASSERT_NE(loop_member("x" + std::to_string(i), data_start + 3000000 + gpt_tail, i, 1), nullptr);
    EXPECT_EQ(tessel_expand(b.v), 0);
    auto create = mdadm();
    ASSERT_FALSE(create.empty());
    EXPECT_NE(create[0].find(" xpn1-0 -l1 "), std::string::npos) << create[0];
    EXPECT_EQ(queued_events(),
              (std::vector<std::string>{"kv-expand|kavarid|<xs:add-s resource-type=\"Volume\"><VolumeEvent "
                                        "EventName=\"NewVolume\" DevName=\"xpn1\"/></xs:add-s>|0"}));
    EXPECT_NE(read_file("/etc/fstab").find(" /xpn1 btrfs "), std::string::npos);
}

TEST_F(Tessel, AddingDevicesToAPool) {
    disk_entry *d = b.disk("sdc", 0, 0, 8 * GB);
    d->last_part = 4;
    disk_entry *whole = b.disk("sdd", 0, 1, 8 * GB);
    pool_entry *p = b.pool("data", KV_STATE_HEALTHY, POOL_MD, {}, "/data");
    raid_entry one{}, two{};
    std::snprintf(one.name, sizeof one.name, "data-1");
    std::snprintf(two.name, sizeof two.name, "data-2");
    raid_entry *arrays[] = {&one, &two, nullptr};
    disk_entry *disks[] = {d, whole, nullptr};
    EXPECT_EQ(kv::btrfs_add_devices(p, arrays, disks), 0);
    EXPECT_EQ(kv::btrfs_add_devices(p, nullptr, disks), 0);
    EXPECT_EQ(lines_of("btrfs"),
              (std::vector<std::string>{"device add -K /dev/md/data-1 /dev/md/data-2 /data",
                                        "device add -K /dev/sdc4 /dev/sdd /data"}));
    errno = 0;
    EXPECT_EQ(kv::btrfs_add_devices(p, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(logged(LOG_INFO, "No child devices specified to expand btrfs pool"));

    // Encrypted: each array is opened with the pool's key first; without a key nothing runs.
    p->flags |= POOL_CRYPT;
    kvtest::clear_calls();
    EXPECT_EQ(kv::btrfs_add_devices(p, arrays, nullptr), -1);
    EXPECT_TRUE(logged(LOG_INFO, "Missing encryption key for data"));
    write_file("/etc/keys/data.key", "k");
    pool_key key{"/etc/keys/data.key"};
    p->key = &key;
    EXPECT_EQ(kv::btrfs_add_devices(p, arrays, nullptr), 0);
    EXPECT_EQ(lines_of("btrfs"),
              (std::vector<std::string>{"device add -K /dev/mapper/data-1 /dev/mapper/data-2 /data"}));
    EXPECT_EQ(lines_of("cryptsetup").size(), 4u) << "format and open, per array";
    EXPECT_TRUE(logged(LOG_INFO, "Adding dm-crypt data-2 to pool"));

    // A mount point that would change the command is refused.
    std::snprintf(p->mount, sizeof p->mount, "/data; reboot");
    EXPECT_EQ(kv::btrfs_add_devices(p, nullptr, disks), -1);
}

// An encrypted pool's arrays are opened only once the whole command is known to be sound: a bad name or a
// line too long for the buffer leaves no mapping open and runs nothing.
TEST_F(Tessel, AddingDevicesThatCannotBeAddedOpensNoArray) {
    write_file("/etc/keys/data.key", "k");
    pool_key key{"/etc/keys/data.key"};
    pool_entry *p = b.pool("data", KV_STATE_HEALTHY, POOL_MD | POOL_CRYPT, {}, "/data");
    p->key = &key;
    struct Case {
        const char *what;
        std::vector<std::string> names;
        int err;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 80; ++i)
        many.push_back(std::string(44, 'a') + "-" + std::to_string(i));
    const Case cases[] = {
        {"a name that cannot go into the command", {"data-1", "data 2"}, EINVAL},
        {"more arrays than the command line holds", many, E2BIG},
    };
    for (const Case &c : cases) {
        std::vector<raid_entry> records(c.names.size());
        std::vector<raid_entry *> arrays;
        for (size_t i = 0; i < c.names.size(); ++i) {
            std::snprintf(records[i].name, sizeof records[i].name, "%s", c.names[i].c_str());
            arrays.push_back(&records[i]);
        }
        arrays.push_back(nullptr);
        kvtest::clear_calls();
        errno = 0;
        EXPECT_EQ(kv::btrfs_add_devices(p, arrays.data(), nullptr), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
        EXPECT_TRUE(lines_of("cryptsetup").empty()) << c.what;
        EXPECT_TRUE(lines_of("btrfs").empty()) << c.what;
    }
}

} // namespace
