// SPDX-License-Identifier: LGPL-2.1-or-later
// The kernel's LIO configfs tree as a fixture on the sandbox's tmpfs, with the shapes recorded from Debian's
// 6.1 kernel, and a recorder of the writes, creations and removals a call makes in it.
//
// A tmpfs directory is not a configfs group: writing creates the file, and rmdir refuses a directory that
// still holds the kernel's own entries.  Fixtures therefore hold only what a test needs to see.
#pragma once

#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace lio_fixture {

inline const std::string target_root = "/sys/kernel/config/target";
inline const std::string core = target_root + "/core";
inline const std::string iscsi = target_root + "/iscsi";
inline const std::string iqn = "iqn.2003-01.org.kavari.test:vol1";
inline const std::string initiator = "iqn.1993-08.org.debian:01:4c1d2e3f";

// The LIO core and iSCSI trees, empty as after the modules load; and /run/lock, where /var/lock leads.
inline void lio_tree() {
    kvtest::make_dirs("/run/lock");
    kvtest::make_dirs(core + "/alua/lu_gps/default_lu_gp");
    kvtest::make_dirs(iscsi + "/discovery_auth");
    kvtest::write_file(iscsi + "/lio_version", "Datera Inc. iSCSI Target v4.1.0\n");
}

// A storage object as the kernel makes it when buffered_fileio is created: control, enable, info, the
// attributes and the serial, holding the kernel's defaults (shown with a newline; the library writes none).
inline std::string storage_object(const std::string &hba) {
    std::string so = core + "/" + hba + "/buffered_fileio";
    kvtest::write_file(core + "/" + hba + "/hba_info", "HBA Index: 1 plugin: fileio version: v5.0\n");
    kvtest::write_file(so + "/control", "");
    kvtest::write_file(so + "/enable", "0\n");
    kvtest::write_file(so + "/info",
                       "Status: DEACTIVATED  Max Queue Depth: 0  SectorSize: 0  HwMaxSectors: 0\n"
                       "        TCM FILEIO ID: 0        File:   Size: 0  Mode: O_DSYNC Async: 0\n");
    kvtest::write_file(so + "/wwn/vpd_unit_serial", "T10 VPD Unit Serial Number: \n");
    kvtest::write_file(so + "/attrib/emulate_fua_write", "1\n");
    kvtest::write_file(so + "/attrib/emulate_write_cache", "0\n");
    kvtest::write_file(so + "/attrib/emulate_tpu", "0\n");
    return so;
}

// The info text of a configured fileio backstore on FILE, as Debian's 6.1 kernel shows it.
inline std::string fileio_info(int id, const std::string &file, unsigned long long size) {
    return "Status: ACTIVATED  Max Queue Depth: 128  SectorSize: 512  HwMaxSectors: 16384\n"
           "        TCM FILEIO ID: " +
           std::to_string(id) + "        File: " + file + "  Size: " + std::to_string(size) +
           "  Mode: O_DSYNC Async: 0\n";
}

inline std::string group(const std::string &target = iqn, int tag = 1) {
    return iscsi + "/" + target + "/tpgt_" + std::to_string(tag);
}

// A portal group with its kernel attributes (defaults of a new group).
inline std::string portal_group(const std::string &target = iqn, int tag = 1) {
    std::string g = group(target, tag);
    kvtest::write_file(iscsi + "/" + target + "/fabric_statistics/iscsi_instance/sessions", "0\n");
    kvtest::write_file(g + "/enable", "0\n");
    kvtest::write_file(g + "/param/MaxConnections", "1\n");
    for (const char *a : {"authentication", "demo_mode_write_protect"})
        kvtest::write_file(g + "/attrib/" + a, "1\n");
    for (const char *a : {"generate_node_acls", "cache_dynamic_acls"})
        kvtest::write_file(g + "/attrib/" + a, "0\n");
    kvtest::make_dirs(g + "/np");
    kvtest::make_dirs(g + "/lun");
    kvtest::make_dirs(g + "/acls");
    return g;
}

// Every path below ROOT with what it is ("d", "l -> target" or the file's text), to compare a tree before and
// after a call.
inline std::map<std::string, std::string> snapshot(const std::string &root) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string p = it->path();
        if (it->is_symlink())
            tree[p] = "l -> " + kvtest::read_link(p);
        else if (it->is_directory())
            tree[p] = "d";
        else
            tree[p] = kvtest::read_file_if(p).value_or("?");
    }
    return tree;
}

// A directory on a tmpfs of its own that takes only ENTRIES more entries (directories, files, links), so that
// a later step of a call fails as when the kernel refuses it (a link to a storage object it will not serve, a
// portal on an address of no interface).  The directory is made empty; it is unmounted again at the end.
class SmallDir {
  public:
    SmallDir(const std::string &dir, int entries) : dir_(dir) {
        kvtest::make_dirs(dir);
        std::string options = "nr_inodes=" + std::to_string(entries + 1) + ",mode=0755";
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_)
            why_ = std::string("cannot mount a tmpfs: ") + strerror(errno);
    }
    SmallDir(const SmallDir &) = delete;
    SmallDir &operator=(const SmallDir &) = delete;
    ~SmallDir() {
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string &why() const { return why_; }

  private:
    std::string dir_, why_;
    bool mounted_ = false;
};

// Records, in order, what happens in the directories below a root that exist when it starts: "write PATH"
// (a file closed after writing), "create PATH", "delete PATH"; paths relative to the root.
class Recorder {
  public:
    explicit Recorder(const std::string &root) : root_(root), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << strerror(errno);
        watch(root);
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory() && !it->is_symlink())
                watch(it->path());
    }
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;
    ~Recorder() { close(fd_); }

    std::vector<std::string> events() {
        alignas(struct inotify_event) char buf[64 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            for (char *p = buf; p < buf + n;) {
                auto *e = reinterpret_cast<struct inotify_event *>(p);
                p += sizeof *e + e->len;
                if (!e->len || !dirs_.count(e->wd))
                    continue;
                std::string path = dirs_[e->wd] + "/" + e->name;
                path = path.substr(root_.size() + 1);
                if (e->mask & IN_CLOSE_WRITE)
                    events_.push_back("write " + path);
                else if (e->mask & IN_CREATE)
                    events_.push_back("create " + path);
                else if (e->mask & IN_DELETE)
                    events_.push_back("delete " + path);
            }
        }
        return events_;
    }

  private:
    void watch(const std::string &dir) {
        int wd = inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_CREATE | IN_DELETE);
        EXPECT_GE(wd, 0) << dir << ": " << strerror(errno);
        dirs_[wd] = dir;
    }

    std::string root_;
    int fd_;
    std::map<int, std::string> dirs_;
    std::vector<std::string> events_;
};

} // namespace lio_fixture
