// SPDX-License-Identifier: LGPL-2.1-or-later
// md arrays: the /proc/mdstat and `mdadm --examine` parsers on recorded texts, the state and member-state
// rules, and the walk of recorded machines with a stopped array (examined through a fake mdadm answering
// with the recorded superblock reports) and with a spare being rebuilt.
#include "discovery_fixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace kvtest;

namespace {

// Checks how md arrays are read, from single parsers up to whole machines. The first tests feed
// fixed texts and numbers to the parsing and state functions and compare the fields they fill. The
// later ones lay out a recorded machine, install a fake mdadm with recorded answers, run scan()
// and follow the pointers between disks, arrays and pools in the result. The machine and the fake
// tool must be in place before scan(), since its result is built from them.
constexpr uint32_t host = 0x4b56a001;

// The fake mdadm answers `--examine /dev/sdX` of each listed member with the layout's recorded report.
void fake_examine(const std::string &layout, const std::vector<std::string> &members) {
    fake_tool("/usr/sbin/mdadm");
    for (const std::string &m : members) {
        Answer a;
        a.args = {"--examine", "/dev/" + m};
        // For the layout "inactive" and the member sda3, the call --examine /dev/sda3 is answered
        // from that layout's mdadm-examine-sda3.txt.
        a.out = recorded_tool_output(layout, "mdadm-examine-" + m + ".txt");
        answer("mdadm", a);
    }
}

TEST(MdstatProgress, Parse) {
    // Three arrays with different progress lines stand in one text, and md126 comes before md127,
    // so a parser that took the first progress line it met would give md127 the wrong figures.
    const std::string recovering =
        "Personalities : [raid1] [raid5] \n"
        "md126 : active raid1 sdb4[1] sda4[0]\n"
        "      1000 blocks super 1.2 [2/2] [UU]\n"
        "      [==>..................]  resync = 12.5% (125/1000) finish=1.0min "
        "speed=99K/sec\n"
        "md127 : active raid5 sdd3[3] sdc3[2] sda3[0]\n"
        "      1044480 blocks super 1.2 level 5, 512k chunk, algorithm 2 [3/2] [U_U]\n"
        "      [>....................]  recovery =  0.3% (2304/522240) "
        "finish=3.7min speed=2304K/sec\n"
        "      \n"
        "md5 : active raid1 sdc5[1] sdb5[0]\n"
        "      1000 blocks super 1.2 [2/2] [UU]\n"
        "        resync=DELAYED\n"
        "unused devices: <none>\n";
    // found says that the array has a progress entry, full that the entry also carries figures. A
    // delayed resync has the first without the second, and its numbers stay 0.
    struct Case {
        const char *md;
        bool found, full;
        const char *action;
        uint64_t done, total;
        int speed;
    } cases[] = {
        {"md127", true, true, "recovery", 2304, 522240, 2304},
        {"md126", true, true, "resync", 125, 1000, 99},
        {"md5", true, false, "DELAYED", 0, 0, 0},
        {"md12", false, false, "", 0, 0, 0}, // a prefix of md127 names another array
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.md);
        kv::MdstatProgress p = kv::parse_mdstat_progress(recovering, c.md);
        EXPECT_EQ(p.found, c.found);
        EXPECT_EQ(p.full, c.full);
        EXPECT_STREQ(p.action, c.action);
        EXPECT_EQ(p.done_kib, c.done);
        EXPECT_EQ(p.total_kib, c.total);
        EXPECT_EQ(p.speed, c.speed);
    }
}

// The kernel counts RAID 10 progress over more than one member, so position and speed are divided
// by total / member size, here 4000 / 2000 = 2. The position is also turned from KiB into 512-byte
// sectors: 1000 KiB are 2000 sectors, and half of that is 1000.
TEST(MdstatProgress, Raid10FiguresAreScaledToOneMember) {
    kv::MdstatProgress p;
    p.found = p.full = true;
    p.done_kib = 1000;
    p.total_kib = 4000;
    p.speed = 800;
    raid_entry r{};
    r.level = KV_LEVEL_10;
    kv::apply_mdstat_progress(p, 2000, &r); // total spans two members' worth
    EXPECT_EQ(r.sync_pos, 1000);            // 2000 sectors / 2
    EXPECT_EQ(r.sync_speed, 400);
    // The same figures on RAID 5 are not divided: 1000 KiB become 2000 sectors and the speed stays
    // 800.
    r.level = KV_LEVEL_5;
    kv::apply_mdstat_progress(p, 2000, &r);
    EXPECT_EQ(r.sync_pos, 2000);
    EXPECT_EQ(r.sync_speed, 800);
    // Progress that was not found must clear the values of the previous call, or a finished
    // rebuild would seem to go on.
    kv::apply_mdstat_progress(kv::MdstatProgress{}, 2000, &r);
    EXPECT_EQ(r.sync_pos, 0);
    EXPECT_EQ(r.sync_speed, 0);
}

TEST(MdstatProgress, KeptStatusIsReadOnce) {
    // While a scan keeps /proc/mdstat, every array is read from the copy taken at the first one; after the
    // scan the file is read afresh.
    auto status = [](const char *action, int done) {
        return std::string("Personalities : [raid6] [raid5] [raid4]\n"
                           "md127 : active raid5 sdc3[2] sdb3[1] sda3[0]\n"
                           "      2000 blocks super 1.2 level 5, 512k chunk, algorithm 2 [3/3] [UUU]\n"
                           "      [==>..................]  ") +
               action + " = 10.0% (" + std::to_string(done) + "/1000) finish=1.0min speed=500K/sec\n\n";
    };
    kvtest::write_file("/sys/block/md127/md/component_size", "1000\n");
    raid_entry r{};
    std::strcpy(r.dev_name, "md127");
    r.level = KV_LEVEL_5;
    kvtest::write_file("/proc/mdstat", status("resync", 100));
    {
        kv::MdstatMemo kept;
        kv::read_mdstat_progress(&r);
        EXPECT_EQ(r.sync_pos, 200);
        kvtest::write_file("/proc/mdstat", status("resync", 300));
        kv::read_mdstat_progress(&r);
        EXPECT_EQ(r.sync_pos, 200);
    }
    kv::read_mdstat_progress(&r);
    EXPECT_EQ(r.sync_pos, 600);
}

// Figures beyond the record's fields (found by fuzzing: the conversion overflowed) end at the fields' limits.
TEST(MdstatProgress, FiguresBeyondTheFieldsEndAtTheirLimits) {
    kv::MdstatProgress p;
    p.found = p.full = true;
    p.done_kib = UINT64_MAX;
    p.total_kib = 1;
    p.speed = INT32_MAX;
    raid_entry r{};
    r.level = KV_LEVEL_10;
    kv::apply_mdstat_progress(p, 1000, &r); // a total below one member's size scales the figures up
    EXPECT_EQ(r.sync_pos, INT64_MAX);
    EXPECT_EQ(r.sync_speed, INT32_MAX);
}

TEST(MdadmExamine, RecordedReport) {
    raid_entry r{};
    kv::parse_mdadm_examine(recorded_tool_output("inactive", "mdadm-examine-sda3.txt"), "sda3", &r);
    EXPECT_EQ(r.raid_disks, 3);
    EXPECT_EQ(r.level, static_cast<uint32_t>(KV_LEVEL_5));
    EXPECT_EQ(r.host_id, host);
    // The report's host part goes to host_id, and the name keeps just what identifies the array.
    EXPECT_STREQ(r.name, "volx-0");
    EXPECT_STREQ(r.dev_name, "sda3");
    // The UUID is held as eight 16-bit words, each the value of four hex digits in reading order,
    // so the comparison doesn't depend on byte order.
    const uint16_t uuid[8] = {0x03cb, 0x2c57, 0x5527, 0xd769, 0xc5b4, 0x7c79, 0xabe4, 0x585c};
    EXPECT_EQ(std::memcmp(r.uuid, uuid, sizeof uuid), 0);
    // The size is in 512-byte sectors, twice the 1044480 KiB that the pool of the same machine
    // shows further down.
    EXPECT_EQ(r.size, 2 * 1044480);
}

TEST(MdadmExamine, LevelsAndForeignLines) {
    // Each text is a single line, so the parser must also cope with a report that lacks the other
    // fields. raid4 and linear are the rows that expect the preset level back.
    struct Case {
        const char *text;
        uint32_t level;
    } cases[] = {{"     Raid Level : raid0\n", KV_LEVEL_0},    {"     Raid Level : raid1\n", KV_LEVEL_1},
                 {"     Raid Level : raid6\n", KV_LEVEL_6},    {"     Raid Level : raid10\n", KV_LEVEL_10},
                 {"     Raid Level : raid4\n", KV_LEVEL_JBOD}, {"     Raid Level : linear\n", KV_LEVEL_JBOD}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        raid_entry r{};
        r.level = KV_LEVEL_JBOD; // a level mdadm does not name leaves the value
        kv::parse_mdadm_examine(c.text, "sda3", &r);
        EXPECT_EQ(r.level, c.level);
    }
}

// Sizes beyond what sectors can count (found by fuzzing: the doubling overflowed) leave the size alone.
TEST(MdadmExamine, ImpossibleArraySizesAreNoSize) {
    const char *texts[] = {"     Array Size : 5777777777777777777777777777777 KiB\n",
                           "     Array Size : 4611686018427387904 KiB\n", "     Array Size : -2 KiB\n"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        raid_entry r{};
        r.size = 77;
        kv::parse_mdadm_examine(text, "sda3", &r);
        EXPECT_EQ(r.size, 77);
    }
    raid_entry r{};
    kv::parse_mdadm_examine("     Array Size : 4611686018427387903 KiB\n", "sda3", &r);
    EXPECT_EQ(r.size, INT64_MAX - 1);
}

TEST(MdCodes, ArrayAndMemberStates) {
    // The state follows from how many missing members the level can bear. RAID 5 bears one: 0
    // missing gives 1, 1 gives 3 and 2 gives 4. RAID 6 bears two, so 2 still gives 3 and 3 gives
    // 4. A complete array without redundancy gives 2, which covers RAID 0 and also a RAID 1 made
    // of one disk.
    struct State {
        unsigned level;
        int disks;
        int64_t degraded;
        uint32_t state;
    } states[] = {{KV_LEVEL_5, 4, 0, 1}, {KV_LEVEL_5, 4, 1, 3}, {KV_LEVEL_5, 4, 2, 4}, {KV_LEVEL_6, 5, 2, 3},
                  {KV_LEVEL_6, 5, 3, 4}, {KV_LEVEL_1, 2, 1, 3}, {KV_LEVEL_0, 2, 0, 2}, {KV_LEVEL_1, 1, 0, 2}};
    for (const State &s : states)
        EXPECT_EQ(kv::md_array_state(s.level, s.disks, s.degraded), s.state)
            << s.level << " " << s.disks << " " << s.degraded;
    // The text is a comma-separated list in which the deciding word may stand anywhere. A spare
    // counts as being rebuilt, 2, only during recover or resync; when the array is idle or being
    // checked it is 0. in_sync gives 1 and faulty gives 3 whatever else is listed.
    struct Member {
        const char *text;
        unsigned action;
        int32_t state;
    } members[] = {{"in_sync", 0, 1},
                   {"in_sync,write_mostly", 0, 1},
                   {"faulty", 0, 3},
                   {"faulty,write_error", 0, 3},
                   {"spare", KV_SYNC_RECOVER, 2},
                   {"spare", KV_SYNC_RESYNC, 2},
                   {"spare", KV_SYNC_IDLE, 0},
                   {"spare", KV_SYNC_CHECK, 0},
                   // A write-mostly member of the root array being rebuilt.
                   {"write_mostly,spare", KV_SYNC_RECOVER, 2},
                   {"write_mostly,blocked,spare", KV_SYNC_IDLE, 0},
                   {"write_mostly", 0, 0},
                   {"", 0, 0}};
    for (const Member &m : members)
        EXPECT_EQ(kv::md_member_state(m.text, m.action), m.state) << m.text << " " << m.action;
}

TEST(MdCodes, UuidAndLabels) {
    uint16_t a[8], b[8];
    kv::parse_uuid("03cb2c57-5527-d769-c5b4-7c79abe4585c", a);
    const uint16_t want[8] = {0x03cb, 0x2c57, 0x5527, 0xd769, 0xc5b4, 0x7c79, 0xabe4, 0x585c};
    EXPECT_EQ(std::memcmp(a, want, sizeof a), 0);
    // The words a short text does not reach are 0, whatever was there.
    std::memcpy(b, want, sizeof b);
    // Twelve hex digits fill three words, and the dash between them is skipped. The buffer held a
    // full UUID before, so leftovers in the last five words would show.
    kv::parse_uuid("03cb2c57-5527", b);
    const uint16_t part[8] = {0x03cb, 0x2c57, 0x5527};
    EXPECT_EQ(std::memcmp(b, part, sizeof b), 0);
    kv::parse_uuid("", a);
    const uint16_t zero[8] = {};
    EXPECT_EQ(std::memcmp(a, zero, sizeof a), 0);

    // Both start with values that no label here contains, so a parser that wrote nothing would be
    // noticed.
    uint32_t id = 7;
    char name[48] = "old";
    EXPECT_TRUE(kv::parse_md_label("4b56a001:vol5-0", &id, name));
    EXPECT_EQ(id, host);
    EXPECT_STREQ(name, "vol5-0");
    // A label without a colon is refused and must leave the name from the previous call untouched.
    EXPECT_FALSE(kv::parse_md_label("nohost", &id, name));
    EXPECT_STREQ(name, "vol5-0");
    EXPECT_EQ(kv::label_host_id("4b56a001:vol5-0"), host);
    // Sixteen hex digits don't fit in 32 bits; the low half, 90abcdef, is what remains.
    EXPECT_EQ(kv::label_host_id("1234567890abcdef:x"), 0x90abcdefu);
    EXPECT_EQ(kv::label_host_id("vol"), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Recorded machines

TEST(RecordedArrays, StoppedArrayIsExaminedThroughMdadm) {
    recorded_machine("inactive");
    // Reports are given for all three members because no running array holds them, and their
    // superblocks are the source of the array's data.
    fake_examine("inactive", {"sda3", "sdb3", "sdc3"});
    VolumePtr v = scan();
    ASSERT_EQ(count_of(v->raids), 1u);
    raid_entry *r = v->raids[0];
    EXPECT_STREQ(r->name, "volx-0");
    // Without an md device of its own, the array goes by the name of a member partition, and its
    // device number is 0.
    EXPECT_STREQ(r->dev_name, "sda3");
    EXPECT_EQ(r->state, static_cast<uint32_t>(KV_STATE_INACTIVE));
    EXPECT_EQ(r->dev, 0u);
    EXPECT_FALSE(r->flags & RAID_ACTIVE);
    EXPECT_EQ(r->level, static_cast<uint32_t>(KV_LEVEL_5));
    EXPECT_EQ(r->raid_disks, 3);
    EXPECT_EQ(r->host_id, host);
    EXPECT_EQ(r->member_size, 1048576);
    EXPECT_EQ(count_of(r->disks), 3u);
    // The three disks must point to the very same entry: reports with one UUID are merged and do
    // not make an array each.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(v->disks[i]->raids[0], r);
        EXPECT_EQ(v->disks[i]->last_part, 3);
    }
    // argv holds the tool's name, the option and the device, hence the size 3. A total of 3 for
    // three members shows that none was examined repeatedly.
    int examined = 0;
    for (const Call &c : calls())
        if (c.tool == "mdadm" && c.argv.size() == 3 && c.argv[1] == "--examine")
            ++examined;
    EXPECT_EQ(examined, 3);

    // The members make one pool that is not present: the sum of its array's size, state 5.
    ASSERT_EQ(count_of(v->pools), 1u);
    pool_entry *p = v->pools[0];
    EXPECT_EQ(r->pool, p);
    EXPECT_EQ(p->state, static_cast<uint32_t>(KV_STATE_INACTIVE));
    EXPECT_EQ(p->size_kib, 1044480);
    EXPECT_EQ(p->level, static_cast<uint32_t>(KV_LEVEL_5));
    EXPECT_EQ(count_of(p->disks), 3u);
}

// The kernel knows the array but could not start it (array_state "inactive"): its members are examined with
// mdadm as if no array held them, and the stopped array read from sysfs, which carries the same UUID, stands
// for them all.
TEST(RecordedArrays, InactiveHolderSendsTheMembersToMdadm) {
    recorded_machine("inactive");
    fake_examine("inactive", {"sda3", "sdb3", "sdc3"});
    MdArray md;
    md.name = "md127";
    md.minor = 127;
    md.level = "raid5";
    md.raid_disks = 3;
    md.array_state = "inactive";
    md.members = {{"sda3", 0}, {"sdb3", 1}, {"sdc3", 2}};
    // The first three letters of the partition name give its disk, so sda3 is linked with
    // /sys/block/sda/sda3.
    for (const MdMember &m : md.members) // the recorded machine has no /sys/class/block
        make_symlink("/sys/block/" + m.device.substr(0, 3) + "/" + m.device, "/sys/class/block/" + m.device);
    add_md(md);
    VolumePtr v = scan();

    int examined = 0;
    for (const Call &c : calls())
        if (c.tool == "mdadm" && c.argv.size() == 3 && c.argv[1] == "--examine")
            ++examined;
    EXPECT_EQ(examined, 3);
    ASSERT_EQ(count_of(v->raids), 1u);
    raid_entry *r = v->raids[0];
    // Here the name is md127 where the test above has sda3, which shows that the entry read from
    // sysfs is the one kept.
    EXPECT_STREQ(r->dev_name, "md127");
    EXPECT_STREQ(r->name, "volx-0");
    EXPECT_EQ(r->state, static_cast<uint32_t>(KV_STATE_INACTIVE));
    EXPECT_EQ(count_of(r->disks), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(v->disks[i]->name);
        // Exactly one array per disk: an entry made from the examined member must not remain
        // beside the kernel's.
        ASSERT_EQ(count_of(v->disks[i]->raids), 1u);
        EXPECT_EQ(v->disks[i]->raids[0], r);
        EXPECT_EQ(v->disks[i]->last_part, 3);
    }
    ASSERT_EQ(count_of(v->pools), 1u);
    EXPECT_EQ(r->pool, v->pools[0]);
    EXPECT_EQ(v->pools[0]->state, static_cast<uint32_t>(KV_STATE_INACTIVE));
}

TEST(RecordedArrays, WithoutMdadmTheMemberStaysUnused) {
    recorded_machine("inactive");
    remove_path("/usr/sbin/mdadm");
    // mdadm could also be found under /sbin, so its absence there has to be certain before the
    // result means anything.
    ASSERT_FALSE(path_exists("/sbin/mdadm"));
    VolumePtr v = scan();
    EXPECT_EQ(count_of(v->raids), 0u);
    // No array claims the partition, so it isn't counted as in use and the last used partition
    // stays 0.
    EXPECT_EQ(v->disks[0]->last_part, 0);
}

TEST(RecordedArrays, SpareBeingRebuilt) {
    recorded_machine("spare-rebuilding");
    // Only sdb3 needs an answer; the other members belong to the running array, which the kernel
    // describes.
    fake_examine("spare-rebuilding", {"sdb3"});
    VolumePtr v = scan();
    raid_entry *r = nullptr;
    // The list ends with a null pointer. It also holds the stopped copy found on sdb3, so the
    // running array is picked by its flag and not by position.
    for (size_t i = 0; v->raids[i]; ++i)
        if (v->raids[i]->flags & RAID_ACTIVE)
            r = v->raids[i];
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "volr-0");
    EXPECT_EQ(r->state, static_cast<uint32_t>(KV_STATE_DEGRADED));
    EXPECT_EQ(r->sync_action, static_cast<uint32_t>(KV_SYNC_RECOVER));
    EXPECT_EQ(r->sync_speed, 2304);
    // The recorded 2304 KiB are 4608 sectors. The speed above stays in KiB per second and is not
    // doubled.
    EXPECT_EQ(r->sync_pos, 2 * 2304);
    EXPECT_EQ(count_of(r->disks), 3u);
    // sda, sdc in sync; sdd the spare being rebuilt.
    EXPECT_EQ(v->disks[0]->member_state, 1);
    EXPECT_EQ(v->disks[2]->member_state, 1);
    EXPECT_EQ(v->disks[3]->member_state, 2);

    // The removed member still carries the array's superblock: it is known as a stopped copy of the array.
    raid_entry *stale = v->disks[1]->raids ? v->disks[1]->raids[0] : nullptr;
    ASSERT_NE(stale, nullptr);
    // The same UUID does not merge the two here: the running array must not gain a member that was
    // removed from it.
    EXPECT_NE(stale, r);
    EXPECT_EQ(std::memcmp(stale->uuid, r->uuid, sizeof r->uuid), 0);
    EXPECT_EQ(stale->state, static_cast<uint32_t>(KV_STATE_INACTIVE));
    EXPECT_STREQ(stale->dev_name, "sdb3");

    pool_entry *p = r->pool;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sync_action, static_cast<uint32_t>(KV_SYNC_RECOVER));
    EXPECT_EQ(p->sync_speed, 2304);
    EXPECT_EQ(p->sync_done, 2 * 2304);
    // The pool takes its figures from its array, and the total is the size of one member, because
    // a rebuild passes once over the disk being filled.
    EXPECT_EQ(p->sync_total, r->member_size);
}

// After a power cut md assembles an array auto-read-only with its reshape or resync recorded but not running:
// md/sync_action says "idle" until the first write. The recorded work is what the array has to do, so it is
// reported as pending, never as idle; a clean array stays idle and running work stays running.
TEST(RecordedArrays, WorkRecordedButNotRunningIsPending) {
    struct Case {
        const char *what, *array_state, *sync_action, *reshape_position, *resync_start;
        uint32_t action;
        bool pending;
        int64_t pos;
    } cases[] = {
        {"clean", "clean", "idle", "none", "none", KV_SYNC_IDLE, false, 0},
        {"reshape pending", "read-auto", "idle", "1048576", "none", KV_SYNC_RESHAPE, true, 0},
        {"resync pending", "read-auto", "idle", "none", "4096", KV_SYNC_RESYNC, true, 4096},
        {"reshape and resync pending", "read-auto", "idle", "2048", "0", KV_SYNC_RESHAPE, true, 0},
        {"resync pending on an active array", "active", "idle", "none", "8192", KV_SYNC_RESYNC, true, 8192},
        {"frozen reshape", "active", "frozen", "1048576", "none", KV_SYNC_FROZEN, false, 0},
        {"reshape running", "active", "reshape", "1048576", "none", KV_SYNC_RESHAPE, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        recorded_machine("raid5");
        const std::string md = "/sys/devices/virtual/block/md127/md/";
        write_file(md + "array_state", std::string(c.array_state) + "\n");
        write_file(md + "sync_action", std::string(c.sync_action) + "\n");
        write_file(md + "reshape_position", std::string(c.reshape_position) + "\n");
        write_file(md + "resync_start", std::string(c.resync_start) + "\n");
        VolumePtr v = scan();
        raid_entry *r = raid_named(v.get(), "vol5-0");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->sync_action, c.action);
        EXPECT_EQ(bool(r->flags & RAID_SYNC_PENDING), c.pending);
        EXPECT_EQ(r->sync_pos, c.pos);
        EXPECT_EQ(r->sync_speed, 0);
        ASSERT_NE(r->pool, nullptr);
        EXPECT_EQ(r->pool->sync_action, c.action) << "the pool is not idle while its array has work";
    }
}

// A rebuild cut by a power cut: md records how far the new member got (its recovery_start) and assembles the
// array auto-read-only with the member in its slot but not in sync, or, when nothing was recorded yet, with
// the new member as a spare. Either way the rebuild waits for the first write: it is pending, never idle.
TEST(RecordedArrays, RebuildRecordedButNotRunningIsPending) {
    struct Case {
        const char *what, *array_state, *degraded, *slot, *state, *recovery_start;
        uint32_t action;
        bool pending;
        int64_t pos;
    } cases[] = {
        {"in sync", "clean", "0", "2", "in_sync", "none", KV_SYNC_IDLE, false, 0},
        {"member part rebuilt", "read-auto", "1", "2", "", "524288", KV_SYNC_RECOVER, true, 524288},
        {"member part rebuilt, array writable", "active", "1", "2", "", "8192", KV_SYNC_RECOVER, true, 8192},
        {"new member still a spare", "read-auto", "1", "none", "spare", "0", KV_SYNC_RECOVER, true, 0},
        // A spare beside a whole array has nothing to rebuild; a writable degraded array with a spare would
        // be rebuilding already, and its sync_action would say so.
        {"spare of a whole array", "read-auto", "0", "none", "spare", "0", KV_SYNC_IDLE, false, 0},
        {"spare of a writable degraded array", "active", "1", "none", "spare", "0", KV_SYNC_IDLE, false, 0},
        {"faulty member", "read-auto", "1", "2", "faulty", "none", KV_SYNC_IDLE, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        recorded_machine("raid5");
        const std::string md = "/sys/devices/virtual/block/md127/md/";
        write_file(md + "array_state", std::string(c.array_state) + "\n");
        write_file(md + "degraded", std::string(c.degraded) + "\n");
        write_file(md + "dev-sdc3/slot", std::string(c.slot) + "\n");
        write_file(md + "dev-sdc3/state", std::string(c.state) + "\n");
        write_file(md + "dev-sdc3/recovery_start", std::string(c.recovery_start) + "\n");
        VolumePtr v = scan();
        raid_entry *r = raid_named(v.get(), "vol5-0");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->sync_action, c.action);
        EXPECT_EQ(bool(r->flags & RAID_SYNC_PENDING), c.pending);
        EXPECT_EQ(r->sync_pos, c.pos);
        ASSERT_NE(r->pool, nullptr);
        EXPECT_EQ(r->pool->sync_action, c.action) << "the pool is not idle while its array has work";
    }
}

} // namespace
