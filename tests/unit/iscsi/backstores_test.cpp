// SPDX-License-Identifier: LGPL-2.1-or-later
// Backstores: the control text and attribute writes of a new fileio backstore and their order, resizing,
// deleting, and finding a backstore by its backing file.
#include "kavari.h"
#include "lio_fixture.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <syslog.h>
#include <vector>

using kvtest::path_exists;
using kvtest::read_file;
using kvtest::write_file;
using namespace lio_fixture;

namespace {

const char *const serial = "5f3a9c1e-0b7d-4e21-9a6f-2c8d1e4b7a90";

TEST(TcmCreateDev, CachingTypes) {
    struct Case {
        int caching, thin;
        const char *control;
        const char *fua, *write_cache, *tpu; // attribute texts afterwards ("\n": the kernel's value kept)
        std::vector<std::string> writes;     // below the storage object, in order
    } cases[] = {
        // Type 1 leaves fd_buffered_io out: the kernel refuses "fd_buffered_io=0", and its default is that
        // mode.
        {1,
         0,
         "fd_dev_name=/vol1/lun0.img,fd_dev_size=1073741824,fd_block_size=512",
         "1\n",
         "0\n",
         "0\n",
         {"control", "enable", "wwn/vpd_unit_serial"}},
        {2,
         1,
         "fd_dev_name=/vol1/lun0.img,fd_dev_size=1073741824,fd_buffered_io=1,fd_block_size=512",
         "0",
         "0",
         "1",
         {"control", "enable", "wwn/vpd_unit_serial", "attrib/emulate_fua_write",
          "attrib/emulate_write_cache", "attrib/emulate_tpu"}},
        {0,
         0,
         "fd_dev_name=/vol1/lun0.img,fd_dev_size=1073741824,fd_buffered_io=1,fd_block_size=512",
         "1\n",
         "0\n",
         "0\n",
         {"control", "enable", "wwn/vpd_unit_serial"}},
        {3,
         1,
         "fd_dev_name=/vol1/lun0.img,fd_dev_size=1073741824,fd_buffered_io=1,fd_block_size=512",
         "1\n",
         "0\n",
         "1",
         {"control", "enable", "wwn/vpd_unit_serial", "attrib/emulate_tpu"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("caching " + std::to_string(c.caching));
        kvtest::remove_path(target_root);
        lio_tree();
        std::string so = storage_object("fileio_3");
        Recorder rec(so);
        EXPECT_EQ(tcm_create_dev("fileio_3", "/vol1/lun0.img", 1073741824ULL, serial, c.caching, c.thin, 512),
                  0);
        EXPECT_EQ(read_file(so + "/control"), c.control);
        EXPECT_EQ(read_file(so + "/enable"), "1");
        EXPECT_EQ(read_file(so + "/wwn/vpd_unit_serial"), serial);
        EXPECT_EQ(read_file(so + "/attrib/emulate_fua_write"), c.fua);
        EXPECT_EQ(read_file(so + "/attrib/emulate_write_cache"), c.write_cache);
        EXPECT_EQ(read_file(so + "/attrib/emulate_tpu"), c.tpu);
        std::vector<std::string> writes;
        for (const std::string &e : rec.events())
            if (e.rfind("write ", 0) == 0)
                writes.push_back(e.substr(6));
        EXPECT_EQ(writes, c.writes);
    }
    for (const std::string &d :
         {std::string("/var/target/alua/tpgs_") + serial, std::string("/var/target/pr"),
          std::string("/var/crash"), std::string("/var/lock/subsys")})
        EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
}

TEST(TcmCreateDev, MakesHbaAndObjectDirectories) {
    lio_tree();
    // On tmpfs the kernel's files do not appear, so the object is only a directory that the writes fill.
    EXPECT_EQ(tcm_create_dev("fileio_0", "/vol1/a.img", 4096, serial, 2, 0, 512), -2);
    EXPECT_TRUE(std::filesystem::is_directory(core + "/fileio_0/buffered_fileio"));
    // control and enable were written; the serial's directory does not exist, which ends the run there.
    EXPECT_EQ(read_file(core + "/fileio_0/buffered_fileio/enable"), "1");
    EXPECT_FALSE(path_exists(core + "/fileio_0/buffered_fileio/attrib"));
}

// The control text gets a newline when it is exactly 64 characters long.
TEST(TcmCreateDev, SixtyFourCharacterControlText) {
    // Type 1 with size 4096 and block size 512: 47 characters besides the path.
    for (size_t total : {63u, 64u, 65u}) {
        kvtest::remove_path(target_root);
        lio_tree();
        std::string so = storage_object("fileio_1");
        std::string file = "/v/" + std::string(total - 47 - 3, 'a');
        ASSERT_EQ(tcm_create_dev("fileio_1", file.c_str(), 4096, serial, 1, 0, 512), 0);
        std::string want = "fd_dev_name=" + file + ",fd_dev_size=4096,fd_block_size=512";
        ASSERT_EQ(want.size(), total);
        EXPECT_EQ(read_file(so + "/control"), total == 64 ? want + "\n" : want) << total;
    }
}

TEST(TcmCreateDev, FailedStepEndsTheRun) {
    lio_tree();
    kvtest::remove_path("/var/target");
    std::string so = storage_object("fileio_2");
    // A step the kernel refuses: here a file that cannot be opened for writing.
    kvtest::remove_path(so + "/enable");
    kvtest::make_dirs(so + "/enable");
    EXPECT_EQ(tcm_create_dev("fileio_2", "/vol1/b.img", 8192, serial, 2, 1, 512), -1);
    EXPECT_EQ(read_file(so + "/wwn/vpd_unit_serial"), "T10 VPD Unit Serial Number: \n");
    EXPECT_EQ(read_file(so + "/attrib/emulate_tpu"), "0\n");

    // Both emulate attributes are written and their results combined; thin provisioning is not reached.
    kvtest::remove_path(so + "/enable");
    kvtest::write_file(so + "/enable", "0\n");
    kvtest::remove_path(so + "/attrib/emulate_fua_write");
    kvtest::make_dirs(so + "/attrib/emulate_fua_write");
    EXPECT_EQ(tcm_create_dev("fileio_2", "/vol1/b.img", 8192, serial, 2, 1, 512), -1);
    EXPECT_EQ(read_file(so + "/attrib/emulate_write_cache"), "0");
    EXPECT_EQ(read_file(so + "/attrib/emulate_tpu"), "0\n");
    EXPECT_FALSE(path_exists("/var/target/pr"));
}

TEST(TcmCreateDev, RefusedArgumentsBuildNothing) {
    lio_tree();
    kvtest::remove_path("/var/target");
    kvtest::make_dirs(target_root + "/canary");
    const std::string too_long = "/" + std::string(255, 'x'), longest = "/" + std::string(254, 'x');
    auto before = snapshot("/sys");
    struct Case {
        const char *hba, *file, *serial;
        unsigned long long size;
    } cases[] = {
        {"fileio_0", "/vol1/a.img", serial, 0},
        {nullptr, "/vol1/a.img", serial, 4096},
        {"fileio_0", nullptr, serial, 4096},
        {"fileio_0", "/vol1/a.img", nullptr, 4096},
        {"../canary", "/vol1/a.img", serial, 4096},
        {"fileio_0/../../canary", "/vol1/a.img", serial, 4096},
        {"..", "/vol1/a.img", serial, 4096},
        {"", "/vol1/a.img", serial, 4096},
        {"fileio_0", "/vol1/a.img,fd_buffered_io=1", serial, 4096},
        {"fileio_0", "/vol1/a\n.img", serial, 4096},
        {"fileio_0", "/vol1/a\x7f.img", serial, 4096},
        {"fileio_0", "/vol1/a\x1f.img", serial, 4096},
        {"fileio_0", "", serial, 4096},
        {"fileio_0", too_long.c_str(), serial, 4096},
        {"fileio_0", "/vol1/a.img", "../../../etc", 4096},
        {"fileio_0", "/vol1/a.img", "", 4096},
        {"fileio_0", "/vol1/a.img", "ab\ncd", 4096},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tcm_create_dev(c.hba, c.file, c.size, c.serial, 1, 0, 512), -22)
            << (c.hba ? c.hba : "NULL") << " " << (c.file ? c.file : "NULL") << " "
            << (c.serial ? c.serial : "NULL");
    EXPECT_EQ(snapshot("/sys"), before);
    EXPECT_FALSE(path_exists("/var/target"));
    EXPECT_FALSE(path_exists("/etc/tpgs_"));
    // The longest backing path the kernel keeps whole is taken.
    storage_object("fileio_0");
    EXPECT_EQ(tcm_create_dev("fileio_0", longest.c_str(), 4096, serial, 1, 0, 512), 0);
    // Bytes of a UTF-8 name are taken whether char is signed (x86) or unsigned (ARM).
    const std::string so = storage_object("fileio_1");
    EXPECT_EQ(tcm_create_dev("fileio_1", "/vol1/b\xc3\xa4r\xff.img", 4096, serial, 1, 0, 512), 0);
    EXPECT_EQ(read_file(so + "/control"),
              "fd_dev_name=/vol1/b\xc3\xa4r\xff.img,fd_dev_size=4096,fd_block_size=512");
}

// A configured backstore takes no second creation: nothing is written into it, nothing is made for it.
TEST(TcmCreateDev, ConfiguredBackstoreIsRefused) {
    lio_tree();
    kvtest::remove_path("/var/target");
    std::string so = storage_object("fileio_0");
    write_file(so + "/control", "fd_dev_name=/vol1/a.img,fd_dev_size=4096,fd_block_size=512");
    write_file(so + "/enable", "1\n");
    write_file(so + "/info", fileio_info(0, "/vol1/a.img", 4096));
    auto before = snapshot("/sys");
    EXPECT_EQ(tcm_create_dev("fileio_0", "/vol1/b.img", 8192, serial, 2, 1, 512), -EEXIST);
    EXPECT_EQ(snapshot("/sys"), before);
    EXPECT_FALSE(path_exists("/var/target"));
    EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, "tcm_create_dev: backstore fileio_0 exists already"));
}

TEST(TcmCreateDev, NoLioCore) {
    EXPECT_EQ(tcm_create_dev("fileio_0", "/vol1/a.img", 4096, serial, 1, 0, 512), -19);
    EXPECT_EQ(tcm_set_dev_size("fileio_0", 4096), -19);
    EXPECT_EQ(tcm_del_dev("fileio_0"), -19);
    EXPECT_FALSE(path_exists("/sys/kernel"));
}

TEST(TcmSetDevSize, WritesSize) {
    lio_tree();
    std::string so = storage_object("fileio_4");
    EXPECT_EQ(tcm_set_dev_size("fileio_4", 2199023255552ULL), 0);
    EXPECT_EQ(read_file(so + "/control"), "fd_dev_size=2199023255552");
    EXPECT_EQ(tcm_set_dev_size("fileio_4", 0), -22);
    EXPECT_EQ(tcm_set_dev_size(nullptr, 4096), -22);
    EXPECT_EQ(tcm_set_dev_size("../fileio_4", 4096), -22);
    EXPECT_EQ(tcm_set_dev_size("fileio_5", 4096), -19);
    EXPECT_EQ(read_file(so + "/control"), "fd_dev_size=2199023255552");
    // An hba without its storage object has no control file to write.
    kvtest::make_dirs(core + "/fileio_6");
    EXPECT_EQ(tcm_set_dev_size("fileio_6", 4096), -ENODEV);
    EXPECT_FALSE(path_exists(core + "/fileio_6/buffered_fileio"));
}

TEST(TcmDelDev, RemovesObjectThenHba) {
    lio_tree();
    kvtest::make_dirs(core + "/fileio_6/buffered_fileio");
    kvtest::make_dirs(target_root + "/canary");
    EXPECT_EQ(hba_exists("fileio_6"), 1);
    Recorder rec(target_root);
    EXPECT_EQ(tcm_del_dev("fileio_6"), 0);
    EXPECT_EQ(rec.events(),
              (std::vector<std::string>{"delete core/fileio_6/buffered_fileio", "delete core/fileio_6"}));
    EXPECT_EQ(hba_exists("fileio_6"), 0);
    EXPECT_EQ(tcm_del_dev("fileio_6"), -19);
    EXPECT_EQ(tcm_del_dev(nullptr), -22);
    EXPECT_EQ(tcm_del_dev("../canary"), -22);
    EXPECT_EQ(hba_exists("../canary"), 0);
    EXPECT_TRUE(path_exists(target_root + "/canary"));
}

// A backstore that a LUN of any fabric still links is refused before anything is removed, and a removal the
// kernel refuses is a failure: in both the backstore stays whole and the log says why.
TEST(TcmDelDev, LinkedOrKeptBackstoreStays) {
    const std::string object = core + "/fileio_1/buffered_fileio";
    struct Case {
        const char *name;
        std::string link, to; // a LUN's link and where it leads; none when empty
        bool kept;            // the kernel keeps the storage object (here: it holds a file)
        int result;
        std::string log;
    } cases[] = {
        {"an iSCSI LUN, linked as the kernel writes it", group() + "/lun/lun_0/vol1_lun0",
         "../../../../../../target/core/fileio_1/buffered_fileio", false, -EBUSY,
         "tcm_del_dev: backstore fileio_1 is linked by LUN iscsi/" + iqn + "/tpgt_1/lun_0 and stays"},
        {"a LUN of another fabric", target_root + "/loopback/naa.5001405f1e2d3c4b/tpgt_1/lun/lun_3/disk0",
         object, false, -EBUSY,
         "tcm_del_dev: backstore fileio_1 is linked by LUN loopback/naa.5001405f1e2d3c4b/tpgt_1/lun_3 and "
         "stays"},
        {"the object kept by the kernel", "", "", true, -ENOTEMPTY,
         "tcm_del_dev: " + object + " could not be removed (Directory not empty); backstore fileio_1 stays"},
        {"only fileio_10 linked", group() + "/lun/lun_0/vol1_lun0", core + "/fileio_10/buffered_fileio",
         false, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::remove_path(target_root);
        lio_tree();
        kvtest::make_dirs(object);
        kvtest::make_dirs(core + "/fileio_10/buffered_fileio");
        if (!c.link.empty())
            kvtest::make_symlink(c.to, c.link);
        if (c.kept)
            write_file(object + "/enable", "1\n");
        kvtest::syslog_clear();
        auto before = snapshot(target_root);
        EXPECT_EQ(tcm_del_dev("fileio_1"), c.result);
        if (c.result == 0) {
            EXPECT_FALSE(path_exists(core + "/fileio_1"));
            continue;
        }
        EXPECT_EQ(snapshot(target_root), before);
        EXPECT_EQ(hba_exists("fileio_1"), 1);
        EXPECT_TRUE(kvtest::syslog_has(LOG_ERR, c.log));
    }
}

TEST(LioGetBackstoreIndex, FindsTheBackingFileAsAWhole) {
    lio_tree();
    auto backstore = [](int i, const std::string &file) {
        kvtest::write_file(core + "/fileio_" + std::to_string(i) + "/buffered_fileio/info",
                           fileio_info(i, file, 1073741824ULL));
    };
    backstore(2, "/vol1/lun.img2");
    backstore(4, "/x/vol1/lun.img");
    backstore(7, "/vol1/lun.img");
    backstore(255, "/vol2/last.img");
    kvtest::make_dirs(core + "/fileio_256/buffered_fileio");
    kvtest::write_file(core + "/fileio_256/buffered_fileio/info", fileio_info(256, "/vol2/beyond.img", 1));
    EXPECT_EQ(lio_get_backstore_index("/vol1/lun.img"), 7);
    EXPECT_EQ(lio_get_backstore_index("/vol1/lun.img2"), 2);
    EXPECT_EQ(lio_get_backstore_index("/x/vol1/lun.img"), 4);
    EXPECT_EQ(lio_get_backstore_index("/vol2/last.img"), 255);
    EXPECT_EQ(lio_get_backstore_index("File: /vol1/lun.img"), 7);
    EXPECT_EQ(lio_get_backstore_index("/vol2/beyond.img"), -2);
    EXPECT_EQ(lio_get_backstore_index("/vol1/lun"), -2);
    EXPECT_EQ(lio_get_backstore_index(""), 0);
    EXPECT_EQ(lio_get_backstore_index(nullptr), -22);
}

} // namespace
