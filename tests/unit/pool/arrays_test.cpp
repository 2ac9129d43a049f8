// SPDX-License-Identifier: LGPL-2.1-or-later
// Arrays and containers: the mdadm create line (home host, chunk size by level, assumed clean, members), the
// LUKS script with its confirmation on standard input and the crypttab line, and the pool settings that
// change a mounted pool (data checksums in the mount and fstab, the data profile by balance).
#include "pool_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

using namespace pooltest;

namespace {

// gethostid() reads /etc/hostid: an identifier with its top bit set.
void host_id_with_top_bit() {
    const uint32_t id = 0x8badf00d;
    write_file("/etc/hostid", std::string(reinterpret_cast<const char *>(&id), sizeof id));
}

struct Members {
    std::vector<disk_entry> disks;
    std::vector<disk_entry *> list;
    Members(std::initializer_list<std::pair<const char *, uint32_t>> names, int part = 3) {
        disks.reserve(names.size());
        for (auto [n, type] : names) {
            disks.push_back(disk_record(n, 10485760, 0));
            disks.back().last_part = part;
            disks.back().type = type;
        }
        for (auto &d : disks)
            list.push_back(&d);
        list.push_back(nullptr);
    }
};

raid_entry array(const char *name, unsigned int level, Members &m) {
    raid_entry r{};
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.level = level;
    r.disks = m.list.data();
    return r;
}

TEST(MdCreateRaid, CreateLineByLevelAndBootFlag) {
    struct Case {
        unsigned int level;
        const char *cmdline;
        const char *line;
    } cases[] = {
        {KV_LEVEL_5, "BOOT_IMAGE=/vmlinuz ro quiet\n",
         "-q -C -f -R --homehost=8badf00d data-0 -c64 -l5 -n3 /dev/sda3 /dev/sdb3 /dev/sdc3"},
        {KV_LEVEL_6, "console=ttyS0 skip_init\n",
         "-q -C -f -R --homehost=8badf00d data-0 -c64 -l6 --assume-clean -n3 /dev/sda3 /dev/sdb3 /dev/sdc3"},
        // RAID 1 has no chunks: mdadm refuses a chunk size for it.
        {KV_LEVEL_1, "ro skip_init\n",
         "-q -C -f -R --homehost=8badf00d data-0 -l1 --assume-clean -n3 /dev/sda3 /dev/sdb3 /dev/sdc3"},
        {KV_LEVEL_0, "skip_init_other ro\n",
         "-q -C -f -R --homehost=8badf00d data-0 -c64 -l0 -n3 /dev/sda3 "
         "/dev/sdb3 /dev/sdc3"},
        {KV_LEVEL_10, "a skip_init",
         "-q -C -f -R --homehost=8badf00d data-0 -c64 -l10 --assume-clean -n3 "
         "/dev/sda3 /dev/sdb3 /dev/sdc3"},
    };
    host_id_with_top_bit();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        clear_calls();
        fake_pool_tools();
        write_file("/proc/cmdline", c.cmdline);
        Members m({{"sda", 3}, {"sdb", 7}, {"sdc", 0}});
        raid_entry r = array("data-0", c.level, m);
        EXPECT_EQ(md_create_raid(&r), 0);
        EXPECT_EQ(all_lines(), (std::vector<std::string>{std::string("mdadm ") + c.line, "udevadm settle",
                                                         "wipefs -a /dev/md/data-0"}));
        EXPECT_EQ(r.disk_type, 3u) << "the lowest member type; 0 is unknown";
    }
}

TEST(MdCreateRaid, BadRequestsRunNothing) {
    fake_pool_tools();
    write_file("/proc/cmdline", "ro\n");
    errno = 0;
    EXPECT_EQ(md_create_raid(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    Members none({});
    raid_entry empty = array("data-0", KV_LEVEL_5, none);
    errno = 0;
    EXPECT_EQ(md_create_raid(&empty), -1);
    EXPECT_EQ(errno, EINVAL);
    empty.disks = nullptr;
    EXPECT_EQ(md_create_raid(&empty), -1);

    Members m({{"sda", 3}, {"sdb", 3}});
    for (const char *bad : {"data 0", "x;reboot", "", "-data", "$(id)"}) {
        SCOPED_TRACE(bad);
        raid_entry r = array(bad, KV_LEVEL_1, m);
        errno = 0;
        EXPECT_EQ(md_create_raid(&r), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    Members hostile({{"sda", 3}, {"sd`b`", 3}});
    raid_entry r = array("data-0", KV_LEVEL_1, hostile);
    EXPECT_EQ(md_create_raid(&r), -1);
    Members unprepared({{"sda", 3}, {"sdb", 3}}, 0);
    r = array("data-0", KV_LEVEL_1, unprepared);
    EXPECT_EQ(md_create_raid(&r), -1) << "a member without its data partition";
    EXPECT_TRUE(calls().empty()) << joined(all_lines());
}

TEST(MdCreateRaid, FailureIsLoggedWithTheOutput) {
    fake_pool_tools();
    write_file("/proc/cmdline", "ro\n");
    answer_status("mdadm", {"-q", "-C"}, 2, "mdadm: cannot open /dev/sdb3\nDevice or resource busy\n");
    Members m({{"sda", 3}, {"sdb", 3}});
    raid_entry r = array("data-0", KV_LEVEL_1, m);
    EXPECT_EQ(md_create_raid(&r), 2);
    EXPECT_TRUE(syslog_has(LOG_WARNING,
                           "md_create_raid error: mdadm: cannot open /dev/sdb3;Device or resource busy;"));
    EXPECT_TRUE(lines_of("wipefs").empty()) << "the script stops at the failing line";
}

// An array made on sectors that held an earlier array: wipefs erased the primary btrfs superblock (64 KiB
// in); an old superblock at the start (where btrfs-progs looks for a zoned one) or at the 64 MiB copy loses
// its magic, so that btrfs device add takes the array. Nothing else on the array changes.
TEST(MdCreateRaid, OldBtrfsSuperblocksLoseTheirMagic) {
    constexpr off_t start = 0, primary = off_t{64} << 10, copy = off_t{64} << 20;
    struct Case {
        const char *why;
        off_t size;
        std::vector<off_t> superblocks; // where the test leaves one
        int status;
        std::vector<off_t> erased;
    } cases[] = {
        {"the primary alone is wipefs's", off_t{65} << 20, {primary}, 0, {}},
        {"an array too small for a copy", off_t{1} << 20, {primary}, 0, {}},
        {"an old superblock at the start and the copy",
         off_t{65} << 20,
         {start, primary, copy},
         0,
         {start, copy}},
        {"a copy alone", off_t{65} << 20, {copy}, 0, {copy}},
        {"a failed create touches nothing", off_t{65} << 20, {start, copy}, 1, {}},
    };
    // A superblock's magic is 0x40 into it; the bytes after it are other fields of the superblock.
    const std::string magic = "_BHRfS_M", fields = "generation";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        clear_calls();
        syslog_clear();
        fake_pool_tools();
        write_file("/proc/cmdline", "ro\n");
        if (c.status != 0)
            answer_status("mdadm", {"-q", "-C"}, c.status, "mdadm: cannot open /dev/sdb3\n");
        make_dirs("/dev/md");
        int fd = ::open("/dev/md/data-0", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        bool written = ::ftruncate(fd, c.size) == 0;
        for (off_t at : c.superblocks)
            written = written && ::pwrite(fd, (magic + fields).data(), magic.size() + fields.size(),
                                          at + 0x40) == static_cast<ssize_t>(magic.size() + fields.size());
        ::close(fd);
        ASSERT_TRUE(written);

        Members m({{"sda", 3}, {"sdb", 3}});
        raid_entry r = array("data-0", KV_LEVEL_1, m);
        EXPECT_EQ(md_create_raid(&r), c.status);

        const std::string after = read_file("/dev/md/data-0");
        ASSERT_EQ(after.size(), static_cast<size_t>(c.size));
        long nonzero = 0;
        for (off_t at : c.superblocks) {
            const bool erased = std::find(c.erased.begin(), c.erased.end(), at) != c.erased.end();
            SCOPED_TRACE(at);
            EXPECT_EQ(after.substr(at + 0x40, magic.size()),
                      erased ? std::string(magic.size(), '\0') : magic);
            EXPECT_EQ(after.substr(at + 0x40 + magic.size(), fields.size()), fields);
            nonzero += static_cast<long>(fields.size() + (erased ? 0 : magic.size()));
            EXPECT_EQ(syslog_has(LOG_INFO, "md_create_raid: cleared an old btrfs superblock at " +
                                               std::to_string(at) + " on /dev/md/data-0"),
                      erased);
        }
        EXPECT_EQ(static_cast<long>(after.size()) - std::count(after.begin(), after.end(), '\0'), nonzero)
            << "only the magic changes";
        remove_path("/dev/md/data-0");
    }
}

// The last copy lies 256 GiB into an array: its offset and the array's size need 64-bit file offsets, also
// where long is 32 bits (armhf). The array is a sparse file of 256 GiB and 1 MiB.
TEST(MdCreateRaid, OldBtrfsSuperblockCopyBeyond4GiBLosesItsMagic) {
    constexpr int64_t copy = int64_t{64} << 20, last_copy = int64_t{256} << 30;
    constexpr int64_t size = last_copy + (int64_t{1} << 20);
    const std::string magic = "_BHRfS_M", fields = "generation";
    fake_pool_tools();
    write_file("/proc/cmdline", "ro\n");
    make_dirs("/dev/md");
    int fd = ::open("/dev/md/data-0", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    bool written = ::ftruncate(fd, size) == 0;
    for (int64_t at : {copy, last_copy})
        written = written && ::pwrite(fd, (magic + fields).data(), magic.size() + fields.size(), at + 0x40) ==
                                 static_cast<ssize_t>(magic.size() + fields.size());
    ::close(fd);
    ASSERT_TRUE(written);

    Members m({{"sda", 3}, {"sdb", 3}});
    raid_entry r = array("data-0", KV_LEVEL_1, m);
    EXPECT_EQ(md_create_raid(&r), 0);

    fd = ::open("/dev/md/data-0", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<int64_t>(st.st_size), size);
    for (int64_t at : {copy, last_copy}) {
        SCOPED_TRACE(at);
        std::string got(magic.size() + fields.size(), 'x');
        EXPECT_EQ(::pread(fd, got.data(), got.size(), at + 0x40), static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, std::string(magic.size(), '\0') + fields);
        EXPECT_TRUE(syslog_has(LOG_INFO, "md_create_raid: cleared an old btrfs superblock at " +
                                             std::to_string(at) + " on /dev/md/data-0"));
    }
    ::close(fd);
    remove_path("/dev/md/data-0");
}

TEST(CreateDmCrypt, FormatsOpensAndRecordsTheMapping) {
    fake_pool_tools();
    write_file("/etc/crypttab", "old-0 /dev/md/old-0 search\n");
    const std::string key = "/etc/keys/my pool's.key"; // blanks and quotes reach cryptsetup unchanged
    write_file(key, "secret");
    pool_key k{key.c_str()};
    EXPECT_EQ(create_dm_crypt("/dev/md/data-0", "data-0", &k), 0);
    std::vector<Call> cs = calls();
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[0].argv,
              (std::vector<std::string>{"cryptsetup", "-c", "aes", "luksFormat", "/dev/md/data-0", key}));
    EXPECT_EQ(cs[0].input, "YES");
    EXPECT_EQ(cs[1].argv,
              (std::vector<std::string>{"cryptsetup", "luksOpen", "-d", key, "/dev/md/data-0", "data-0"}));
    EXPECT_EQ(read_file("/etc/crypttab"), "old-0 /dev/md/old-0 search\ndata-0 /dev/md/data-0 search\n");
    for (const Call &c : cs)
        for (const std::string &a : c.argv)
            EXPECT_EQ(a.find("secret"), std::string::npos) << "the key text never passes through";
}

TEST(CreateDmCrypt, RefusalsAndFailures) {
    fake_pool_tools();
    write_file("/etc/kv.key", "k");
    pool_key k{"/etc/kv.key"};
    pool_key missing{"/etc/none.key"};
    pool_key null_path{nullptr};
    struct Case {
        const char *device, *mapping;
        const pool_key *key;
        int err;
    } cases[] = {
        {"/dev/md/data-0", "data 0", &k, EINVAL},
        {"/dev/md/data-0;reboot", "data-0", &k, EINVAL},
        {"md/data-0", "data-0", &k, EINVAL},
        {"/dev/md/../../etc", "data-0", &k, EINVAL},
        {nullptr, "data-0", &k, EINVAL},
        {"/dev/md/data-0", "data-0", nullptr, EINVAL},
        {"/dev/md/data-0", "data-0", &null_path, EINVAL},
        {"/dev/md/data-0", "data-0", &missing, ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.device ? c.device : "NULL") << " " << c.mapping);
        errno = 0;
        EXPECT_EQ(create_dm_crypt(c.device, c.mapping, c.key), -1);
        EXPECT_EQ(errno, c.err);
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(path_exists("/etc/crypttab"));

    answer_status("cryptsetup", {"-c", "aes", "luksFormat"}, 5, "Device /dev/md/data-0\nis in use.\n");
    EXPECT_EQ(create_dm_crypt("/dev/md/data-0", "data-0", &k), 5);
    EXPECT_TRUE(syslog_has(LOG_WARNING, "create_dm_crypt error: Device /dev/md/data-0;is in use.;"));
    EXPECT_EQ(lines_of("cryptsetup").size(), 1u);
    EXPECT_FALSE(path_exists("/etc/crypttab"));

    remove_path("/run/kvtest/answers");
    fake_pool_tools();
    make_dirs("/etc/crypttab");
    EXPECT_EQ(create_dm_crypt("/dev/md/data-0", "data-0", &k), -1);
    EXPECT_TRUE(syslog_has(LOG_WARNING, "create_dm_crypt crypttab error: Is a directory"));
}

pool_entry mounted_pool(const char *mount) {
    pool_entry p{};
    std::snprintf(p.name, sizeof p.name, "data");
    std::snprintf(p.mount, sizeof p.mount, "%s", mount);
    return p;
}

TEST(ToggleDatasum, RemountsAndRewritesTheEntry) {
    const std::string long_opts =
        "defaults,compress=zstd:3,space_cache=v2,commit=120,subvol=/" + std::string(150, 'v') + ",noatime";
    struct Case {
        const char *what;
        std::string opts, remount, written;
        bool datasum;
    } cases[] = {
        {"checksums on", "defaults,nodatasum", "remount,defaults,datasum", "defaults", true},
        {"checksums off", "defaults", "remount,defaults,nodatasum", "defaults,nodatasum", false},
        {"first option", "nodatasum,noatime", "remount,noatime,datasum", "noatime", true},
        {"only option", "nodatasum", "remount,defaults,datasum", "defaults", true},
        {"long options", long_opts, "remount," + long_opts + ",nodatasum", long_opts + ",nodatasum", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_calls();
        fake_pool_tools();
        const std::string head = "# pools\nLABEL=8badf00d:other /other btrfs defaults,nodatasum 0 0\n";
        const std::string tail = "/dev/sdz1 /data ext4 defaults 0 0\n";
        write_file("/etc/fstab", head + "LABEL=8badf00d:data /data btrfs " + c.opts + " 0 0\n" + tail);
        pool_entry p = mounted_pool("/data");
        p.flags = c.datasum ? 0 : POOL_DATASUM;
        EXPECT_EQ(toggle_datasum("/etc/fstab", &p), 0);
        EXPECT_EQ(lines_of("mount"), std::vector<std::string>{"-o " + c.remount + " /data"});
        EXPECT_EQ(read_file("/etc/fstab"),
                  head + "LABEL=8badf00d:data /data btrfs " + c.written + " 0 0\n" + tail);
        EXPECT_EQ(bool(p.flags & POOL_DATASUM), c.datasum);
    }
}

TEST(ToggleDatasum, NothingChangesWithoutASuccessfulRemount) {
    fake_pool_tools();
    const std::string text = "LABEL=8badf00d:data /data btrfs defaults 0 0\n";
    write_file("/etc/fstab", text);
    pool_entry p = mounted_pool("/elsewhere");
    EXPECT_EQ(toggle_datasum("/etc/fstab", &p), 1);
    EXPECT_TRUE(calls().empty());

    answer_status("mount", {"-o"}, 32, "mount: /data: not mounted.");
    p = mounted_pool("/data");
    p.flags = POOL_DATASUM;
    EXPECT_EQ(toggle_datasum("/etc/fstab", &p), 1);
    EXPECT_EQ(read_file("/etc/fstab"), text);
    EXPECT_EQ(p.flags, POOL_DATASUM);

    EXPECT_EQ(toggle_datasum("/etc/none", &p), -1);
    EXPECT_EQ(toggle_datasum("/etc/fstab", nullptr), -1);
}

// The files of a directory whose names begin with a dot (the temporary files of a rewrite).
std::vector<std::string> hidden_files_in(const std::string &dir) {
    std::string out;
    EXPECT_EQ(run_shell("ls -A " + dir + " | grep '^\\.' || true", &out), 0);
    return out.empty() ? std::vector<std::string>{} : std::vector<std::string>{out};
}

TEST(ToggleDatasum, NoRemountWhenTheNewTableCannotBeMade) {
    // A read-only /etc: the new table has nowhere to go, so the live mount is not touched either.
    const std::string text = "LABEL=8badf00d:data /data btrfs defaults 0 0\n";
    write_file("/etc/fstab", text);
    ASSERT_EQ(run_shell("mount --bind /etc /etc && mount -o remount,bind,ro /etc"), 0);
    fake_pool_tools();
    clear_calls();
    pool_entry p = mounted_pool("/data");
    p.flags = POOL_DATASUM;
    errno = 0;
    EXPECT_EQ(toggle_datasum("/etc/fstab", &p), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_TRUE(lines_of("mount").empty()) << "the pool was remounted";
    EXPECT_EQ(p.flags, POOL_DATASUM);
    EXPECT_EQ(read_file("/etc/fstab"), text);
}

TEST(ToggleDatasum, RemountIsUndoneWhenTheNewTableCannotBeWritten) {
    // A full file system: the temporary file is made, but the new table does not fit in it.  The remount
    // is undone, so the live mount and the table still agree.
    struct Case {
        const char *what;
        int undo_status;
        uint32_t flags_after;
        const char *log;
    } cases[] = {
        {"undone", 0, POOL_DATASUM,
         "toggle_datasum: /srv/t0/fstab cannot be rewritten (No space left on device); /data is remounted as "
         "it was"},
        {"undo fails", 32, 0,
         "toggle_datasum: /srv/t1/fstab cannot be rewritten (No space left on device) and /data cannot be "
         "remounted as it was: it stays mounted with nodatasum"},
    };
    // One line fills the one block of each: a new file can be made, but nothing fits in it.
    const std::string text = "LABEL=8badf00d:data /data btrfs defaults 0 0\n";
    for (const char *dir : {"/srv/t0", "/srv/t1"}) {
        make_dirs(dir);
        ASSERT_EQ(run_shell(std::string("mount -t tmpfs -o size=4k,mode=0755 kvfull ") + dir), 0);
        write_file(std::string(dir) + "/fstab", text);
    }
    fake_pool_tools();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = "/srv/t" + std::to_string(n++), fstab = dir + "/fstab";
        clear_calls();
        syslog_clear();
        answer_status("mount", {"-o", "remount,defaults,datasum"}, c.undo_status, "mount: /data: busy.");
        pool_entry p = mounted_pool("/data");
        p.flags = POOL_DATASUM;
        EXPECT_EQ(toggle_datasum(fstab.c_str(), &p), -1);
        EXPECT_EQ(lines_of("mount"), (std::vector<std::string>{"-o remount,defaults,nodatasum /data",
                                                               "-o remount,defaults,datasum /data"}));
        EXPECT_EQ(p.flags, c.flags_after) << "the flag follows the live mount";
        EXPECT_EQ(read_file(fstab), text);
        EXPECT_TRUE(hidden_files_in(dir).empty());
        EXPECT_TRUE(syslog_has(LOG_ERR, c.log));
    }
}

TEST(BtrfsConvert, BalanceOptionsAndRecord) {
    struct Case {
        const char *what;
        int level;
        uint32_t flags, disk_type, level_before, level_after;
        const char *line, *profile;
    } cases[] = {
        {"striped", 1, 0, 3, KV_LEVEL_5, KV_LEVEL_50,
         "balance start --background -dconvert=raid0 -dprofiles=single|raid1 -mconvert=raid1 "
         "-mprofiles=single|raid0|dup /data",
         "0"},
        {"single with a solid-state array", 3, POOL_STRIPED, 7, KV_LEVEL_60, KV_LEVEL_6,
         "balance start --background -dconvert=single -dprofiles=raid0|raid1 -mconvert=single --full-balance "
         "/data",
         "JBOD"},
        {"layered pool: data only", 1, POOL_LAYERED, 3, KV_LEVEL_1, KV_LEVEL_1,
         "balance start --background -dconvert=raid0 -dprofiles=single|raid1 /data", "0"},
        {"level 2 is single too", 2, POOL_STRIPED, 3, KV_LEVEL_50, KV_LEVEL_5,
         "balance start --background -dconvert=single -dprofiles=raid0|raid1 -mconvert=raid1 "
         "-mprofiles=single|raid0|dup /data",
         "unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_calls();
        fake_pool_tools();
        make_dirs("/data");
        raid_entry r0{}, r1{};
        r0.disk_type = 3;
        r1.disk_type = c.disk_type;
        raid_entry *raids[] = {&r0, &r1, nullptr};
        pool_entry p = mounted_pool("/data");
        p.flags = c.flags;
        p.level = c.level_before;
        p.raids = raids;
        EXPECT_EQ(btrfs_convert(&p, c.level), 0);
        EXPECT_EQ(lines_of("btrfs"), (std::vector<std::string>{"balance cancel /data", c.line}));
        EXPECT_EQ(p.level, c.level_after);
        EXPECT_EQ(bool(p.flags & POOL_STRIPED), c.level == 1);
        char buf[16] = "";
        ssize_t n = getxattr("/data", "user.btrfs.dprofile", buf, sizeof buf - 1);
        ASSERT_GT(n, 0) << std::strerror(errno);
        EXPECT_EQ(std::string(buf, size_t(n)), c.profile);
    }
}

TEST(BtrfsConvert, UnknownLevelAndFailedBalance) {
    fake_pool_tools();
    make_dirs("/data");
    pool_entry p = mounted_pool("/data");
    p.level = KV_LEVEL_5;
    EXPECT_EQ(btrfs_convert(&p, 7), 22);
    EXPECT_EQ(btrfs_convert(&p, 0), 22);
    EXPECT_TRUE(calls().empty());

    answer_status("btrfs", {"balance", "start"}, 1, "ERROR: error during balancing '/data'");
    EXPECT_EQ(btrfs_convert(&p, 1), 1);
    EXPECT_EQ(p.level, KV_LEVEL_5);
    EXPECT_EQ(p.flags & POOL_STRIPED, 0u);
    EXPECT_LT(getxattr("/data", "user.btrfs.dprofile", nullptr, 0), 0);
}

} // namespace
