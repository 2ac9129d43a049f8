// SPDX-License-Identifier: LGPL-2.1-or-later
// In the appliance VM: requests that must be refused, made through kvutil as an administrator makes them, on
// a machine with pools, a degraded pool, a LIO target and a snapshot. Each row is one refused request; around
// it the scenario captures what a refusal must leave alone:
//   - every disk's partition table (sgdisk -p), the md superblock of every disk and partition (mdadm
//   --examine)
//     and their signatures (wipefs -n), the kernel's partitions;
//   - /proc/mdstat, /etc/fstab and /etc/crypttab;
//   - the LIO configfs tree, names and link targets;
//   - the snapshot subvolumes of the pool that holds the share;
// and asserts the two captures byte-identical, a non-zero exit, nothing on standard output, and exactly one
// line on standard error from kvutil itself, naming the object of the request (no tool's output passed
// through).
//
// The machine, under a host id with the top bit set:
//   disks 0 to 2   the appliance layout: partition 1 in the root array md0, partition 2 in the swap array md1
//                  (swap on), a data partition 3 of 1 GiB;
//   vmref          RAID 1 over partition 3 of disks 0 and 1, mounted at /vmref, with the share subvolume
//                  /vmref/share1, its snapper configuration and a snapshot named "second";
//   vmdeg          RAID 1 over partition 3 of disk 2 and a missing member: degraded, mounted at /vmdeg;
//   disks 3 and 4  blank, free;
//   a small disk   a scsi_debug disk of 5 GiB (its 8 MiB store repeats across it) in the next bay: above the
//                  scan's minimum size, with 512 MiB free where the degraded pool needs 1 GiB;
//   LIO            backstore fileio_0 on a file and target iqn.2027-01.com.kavari.vm:refusals, portal
//   group 1.
// Pools and arrays are built by hand the way pool construction builds them (arrays HOSTID:NAME-N, btrfs
// labelled HOSTID:NAME, an fstab line keyed by the label), so that a fault of creation cannot hide here.
//
// A row whose request changed the machine is reported, and the machine is put back as far as that can be done
// (new arrays stopped, the free disks blanked, the system arrays and the degraded pool as they were, fstab,
// the LIO tree and the snapshots as before), so that the later rows still start from the machine described
// above.
#include "scenario.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using vmscenario::exists;
using vmscenario::keep;
using vmscenario::lines_of;
using vmscenario::put_back;
using vmscenario::Result;
using vmscenario::run;
using vmscenario::settle;
using vmscenario::slurp;
using vmscenario::trim;

constexpr long host_id_long = static_cast<int32_t>(0x8b560a01u);
constexpr const char host_hex[] = "8b560a01";
const std::string target = "iqn.2027-01.com.kavari.vm:refusals";
const std::string lio = "/sys/kernel/config/target";

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

std::string kvutil() {
    return (env("KV_BUILD").empty() ? std::string(".") : env("KV_BUILD")) + "/tools/kvutil/kvutil";
}

// A word quoted for the shell.
std::string q(const std::string &word) {
    std::string s = "'";
    for (char c : word)
        s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

struct Machine {
    std::vector<std::string> disks; // SATA disks in bay order
    std::string small;              // the scsi_debug disk
    std::string error;              // the first setup step that failed
    std::string saved_fstab, saved_crypttab, saved_hostid, saved_snapper;
    bool had_fstab = false, had_crypttab = false, had_hostid = false, had_snapper = false;
    bool standin = false, spindown = false, bus = false, debug_host = false;
    std::string ready_fstab, ready_crypttab; // as the rows start
    bool had_ready_crypttab = false;
    std::string dir; // where the captures of each row are kept
};

Machine &machine() {
    static Machine m;
    return m;
}

bool step(const std::string &cmd) {
    return vmscenario::setup_step(machine().error, cmd);
}

std::string all_disks() {
    const Machine &m = machine();
    std::string s;
    for (const std::string &d : m.disks)
        s += d + " ";
    return s + m.small;
}

// The free disks: those the rows offer to new pools and repairs.
std::string free_disks() {
    const Machine &m = machine();
    return m.disks[3] + " " + m.disks[4] + " " + m.small;
}

// Everything a refusal must leave as it was, as one text. A disk without a partition table shows a GUID that
// sgdisk makes up for it in memory at every run; that line is replaced, since nothing on the disk holds it.
std::string capture() {
    const std::string script =
        "for d in " + all_disks() +
        "; do\n"
        "  echo \"== sgdisk -p /dev/$d\"\n"
        "  out=$(/sbin/sgdisk -p /dev/$d 2>&1); rc=$?\n"
        "  case \"$out\" in *'Creating new GPT entries in memory'*)\n"
        "    out=$(printf '%s\\n' \"$out\" | sed 's/^Disk identifier (GUID): .*/Disk identifier (GUID): "
        "(made up: no table on the disk)/') ;; esac\n"
        "  printf '%s\\nexit %s\\n' \"$out\" $rc\n"
        "done\n"
        "devs=\n"
        "for d in " +
        all_disks() +
        "; do\n"
        "  devs=\"$devs /dev/$d\"\n"
        "  for p in $(cd /sys/block/$d && ls -d $d* 2>/dev/null | sort -V); do devs=\"$devs /dev/$p\"; done\n"
        "done\n"
        "for p in $devs; do echo \"== mdadm --examine $p\"; /sbin/mdadm --examine $p 2>&1; echo \"exit $?\"; "
        "done\n"
        "echo \"== wipefs -n\"; /sbin/wipefs -n $devs 2>&1; echo \"exit $?\"\n"
        "echo '== /proc/partitions'; cat /proc/partitions\n"
        "echo '== /proc/mdstat'; cat /proc/mdstat\n"
        "echo '== /etc/fstab'; cat /etc/fstab\n"
        "echo '== /etc/crypttab'; cat /etc/crypttab 2>&1\n"
        // What callers make in the LIO tree: directories and links (the files are the kernel's attributes).
        "echo '== LIO'; find " +
        lio +
        " \\( -type l -printf '%p -> %l\\n' \\) -o \\( -type d -printf '%p\\n' \\) | sort\n"
        "echo '== snapshots of /vmref'; /sbin/btrfs subvolume list /vmref 2>&1 | sed 's/ gen [0-9]*//'\n"
        "echo '== /tmp/pwned'; ls /tmp/pwned 2>&1\n";
    const std::string file = machine().dir + "/capture.sh";
    std::ofstream(file, std::ios::trunc) << script;
    return run("/bin/bash " + file).out;
}

// Lets the arrays settle before a capture: udev done, data on the disks, every running array idle and clean
// (a superblock written on the way from active to clean would show in mdadm --examine).
void quiesce() {
    run(settle + "; sync");
    for (int i = 0; i < 100; ++i) {
        bool busy = false;
        for (const std::string &md : lines_of(run("cd /sys/block && ls -d md* 2>/dev/null").out)) {
            const std::string state = trim(slurp("/sys/block/" + md + "/md/array_state"));
            const std::string action = trim(slurp("/sys/block/" + md + "/md/sync_action"));
            busy = busy || (state != "clean" && state != "inactive" && !state.empty()) ||
                   (action != "idle" && !action.empty());
        }
        if (!busy)
            return;
        ::usleep(100000);
    }
}

// The kernel name of an array (md127) by its /dev/md name, empty when none runs.
std::string md_of(const std::string &name) {
    return vmscenario::kname("/dev/md/" + name);
}

void build_machine() {
    Machine &m = machine();
    m.disks = vmscenario::bay_disks(5);
    if (m.disks.empty()) {
        m.error = "the VM has fewer than five disks (KV_DISKS)";
        return;
    }
    m.dir = env("KV_OUT").empty() ? std::string("/tmp/refusals") : env("KV_OUT") + "/refusals";
    step("rm -rf " + q(m.dir) + " && mkdir -p " + q(m.dir));
    if (::access("/dev/log", F_OK) != 0 && !env("KV_OUT").empty())
        step("busybox syslogd -S -O " + env("KV_OUT") + "/syslog-refusals.txt");
    m.had_hostid = keep("/etc/hostid", m.saved_hostid);
    m.had_fstab = keep("/etc/fstab", m.saved_fstab);
    m.had_crypttab = keep("/etc/crypttab", m.saved_crypttab);
    m.had_snapper = keep("/etc/default/snapper", m.saved_snapper);
    if (::sethostid(host_id_long) != 0) {
        m.error = "sethostid failed";
        return;
    }
    ::unlink("/tmp/pwned");
    if (step("mount --bind " + env("KV_SRC") + "/tests/vm/scenarios/systemctl-standin /usr/bin/systemctl"))
        m.standin = true;
    // The appliance's spin-down scheduler, which pool creation stops and restarts.
    if (::access("/usr/bin/spindown_schedule", X_OK) != 0 &&
        step("printf '#!/bin/sh\\nexit 0\\n' >/usr/bin/spindown_schedule && chmod 755 "
             "/usr/bin/spindown_schedule"))
        m.spindown = true;

    const std::vector<std::string> &d = m.disks;
    const std::string mdadm =
        std::string("/sbin/mdadm -q -C -f -R --homehost=") + host_hex + " --metadata=1.2 ";
    for (size_t b = 0; b < 3; ++b)
        step("/sbin/sgdisk -g -a 1 -n 1:64:8388671 -t1:fd00 -n 2:8388672:9437247 -t2:fd00 "
             "-n 3:9437248:+1G -t3:fd00 /dev/" +
             d[b] + " >/dev/null");
    step(settle);
    step(mdadm + "/dev/md0 -l1 --assume-clean -n3 /dev/" + d[0] + "1 /dev/" + d[1] + "1 /dev/" + d[2] + "1");
    step(mdadm + "/dev/md1 -l1 --assume-clean -n3 /dev/" + d[0] + "2 /dev/" + d[1] + "2 /dev/" + d[2] + "2");
    step(mdadm + "vmref-0 -l1 --assume-clean -n2 /dev/" + d[0] + "3 /dev/" + d[1] + "3");
    step(mdadm + "vmdeg-0 -l1 -n2 /dev/" + d[2] + "3 missing");
    step(settle);
    step("/sbin/mkswap -L swap -f /dev/md1 >/dev/null && swapon /dev/md1");
    for (const char *pool : {"vmref", "vmdeg"}) {
        const std::string p = pool;
        step("mkfs.btrfs -q -f -K -L " + std::string(host_hex) + ":" + p + " /dev/md/" + p + "-0");
        step("echo 'LABEL=" + std::string(host_hex) + ":" + p + " /" + p +
             " btrfs defaults,nodatasum 0 0' >>/etc/fstab");
        // No access time: reading the share must not dirty the pool between two captures.
        step(settle + " && mkdir -p /" + p + " && mount -o noatime /" + p);
    }

    // The small disk in the next bay.
    const std::string before = run("ls /sys/block").out;
    if (step("echo 5 >/sys/bus/pseudo/drivers/scsi_debug/virtual_gb && "
             "echo 1 >/sys/bus/pseudo/drivers/scsi_debug/add_host"))
        m.debug_host = true;
    step(settle);
    for (int i = 0; i < 50 && m.small.empty() && m.error.empty(); ++i) {
        for (const std::string &l : lines_of(run("ls /sys/block").out))
            if (l.rfind("sd", 0) == 0 && before.find(l + "\n") == std::string::npos)
                m.small = l;
        if (m.small.empty())
            ::usleep(200000);
    }
    if (m.small.empty() && m.error.empty())
        m.error = "scsi_debug added no disk";

    // The internal-disk links come from the device manager's rule; where the rule could not run, they are
    // made the same way, from kvutil's name for each disk.
    std::vector<std::string> linked_disks = m.disks;
    linked_disks.push_back(m.small);
    for (const std::string &x : linked_disks) {
        if (!m.error.empty())
            break;
        bool linked = false;
        for (const std::string &l : lines_of(run("ls -1 /dev/disk/internal").out))
            linked = linked || vmscenario::kname("/dev/disk/internal/" + l) == x;
        if (linked)
            continue;
        Result r = run(kvutil() + " internal-link " + x);
        if (r.status == 0)
            step("mkdir -p /dev/disk/internal && ln -sf ../../" + x + " '/dev/disk/internal/" + trim(r.out) +
                 "'");
        else if (m.error.empty())
            m.error = "kvutil internal-link " + x + ": " + r.out;
    }

    // The LIO side: a backstore on a file, and a target with its portal group.
    step("head -c 16777216 /dev/zero >/tmp/refusals-lun0.img");
    step("mkdir -p " + lio +
         "/core/fileio_0/buffered_fileio && echo "
         "fd_dev_name=/tmp/refusals-lun0.img,fd_dev_size=16777216,fd_buffered_io=1 >" +
         lio + "/core/fileio_0/buffered_fileio/control && echo 1 >" + lio +
         "/core/fileio_0/buffered_fileio/enable");
    step("mkdir -p " + lio + "/iscsi/" + target + "/tpgt_1");

    // The share and its snapshot "second", through the system bus as the appliance runs snapper.
    const std::string bus = ". " + q(env("KV_SRC") + "/tests/vm/scenarios/snapper-dbus.sh") + " && ";
    if (step(bus + "start_system_bus"))
        m.bus = true;
    step("/sbin/btrfs subvolume create /vmref/share1 >/dev/null");
    step("snapper -c refusals create-config /vmref/share1");
    step(kvutil() + " snapshot create /vmref/share1 second");
    m.ready_fstab = slurp("/etc/fstab");
    m.had_ready_crypttab = keep("/etc/crypttab", m.ready_crypttab);
}

void restore_machine() {
    Machine &m = machine();
    if (m.bus)
        run("snapper -c refusals delete-config; . " +
            q(env("KV_SRC") + "/tests/vm/scenarios/snapper-dbus.sh") + " && stop_system_bus");
    put_back("/etc/default/snapper", m.had_snapper, m.saved_snapper);
    // LIO: every LUN, portal group and target under the scenario's target, then the backstore.
    run("t=" + lio +
        "/iscsi; for l in $t/*/tpgt_*/lun/lun_*; do [ -d \"$l\" ] || continue; "
        "find \"$l\" -maxdepth 1 -type l -exec rm {} \\;; rmdir \"$l\"; done; "
        "rmdir $t/*/tpgt_* $t/iqn.* 2>/dev/null; "
        "rmdir " +
        lio + "/core/fileio_*/buffered_fileio " + lio +
        "/core/fileio_* 2>/dev/null; rm -f /tmp/refusals-lun0.img");
    run("umount /vmref /vmdeg /vmnew; swapoff -a");
    if (m.debug_host) {
        run("for a in /dev/md?*; do [ -b \"$a\" ] && /sbin/mdadm --stop \"$a\"; done >/dev/null 2>&1; " +
            settle);
        run("echo -1 >/sys/bus/pseudo/drivers/scsi_debug/add_host; echo 0 "
            ">/sys/bus/pseudo/drivers/scsi_debug/virtual_gb; " +
            settle);
    }
    if (m.standin)
        run("umount /usr/bin/systemctl");
    if (m.spindown)
        ::unlink("/usr/bin/spindown_schedule");
    put_back("/etc/hostid", m.had_hostid, m.saved_hostid);
    put_back("/etc/fstab", m.had_fstab, m.saved_fstab);
    put_back("/etc/crypttab", m.had_crypttab, m.saved_crypttab);
    run("rmdir /vmref /vmdeg /vmnew; rm -f /tmp/pwned");
}

// Puts the machine back after a request that was not refused cleanly, as far as it can be done.
void repair_machine() {
    Machine &m = machine();
    const std::vector<std::string> &d = m.disks;
    const std::string ref = md_of("vmref-0"), deg = md_of("vmdeg-0");
    const std::string keep = "md0 md1 " + ref + " " + deg;
    std::ostringstream s;
    s << "exec 2>&1\n"
      << "for p in $(awk '$3 == \"btrfs\" && $2 != \"/vmref\" && $2 != \"/vmdeg\" { print $2 }' "
         "/proc/mounts); do "
         "umount -l $p; done\n"
      << "for a in $(cd /sys/block && ls -d md* 2>/dev/null); do\n"
      << "  case ' " << keep << " ' in *\" $a \"*) continue ;; esac\n"
      << "  /sbin/mdadm --stop /dev/$a\n"
      << "done\n"
      // Members on the free disks leave the arrays that stay.
      << "for a in md0 md1 " << ref << " " << deg << "; do\n"
      << "  for m in $(cd /sys/block/$a/md 2>/dev/null && ls -d dev-* 2>/dev/null); do\n"
      << "    p=${m#dev-}\n"
      << "    case \"$p\" in " << d[3] << "*|" << d[4] << "*|" << m.small
      << "*) /sbin/mdadm /dev/$a --fail /dev/$p; /sbin/mdadm /dev/$a --remove /dev/$p ;; esac\n"
      << "  done\n"
      << "done\n"
      << "for x in " << free_disks() << "; do\n"
      << "  for p in $(cd /sys/block/$x && ls -d $x* 2>/dev/null); do\n"
      << "    /sbin/mdadm --zero-superblock /dev/$p; /sbin/wipefs -a -q /dev/$p\n"
      << "  done\n"
      << "  /sbin/wipefs -a -q /dev/$x; /sbin/sgdisk -Z /dev/$x >/dev/null; /sbin/wipefs -a -q /dev/$x\n"
      << "  blockdev --rereadpt /dev/$x || partx -d /dev/$x\n"
      << "done\n"
      << "[ \"$(cat /sys/block/md0/md/raid_disks)\" = 3 ] || /sbin/mdadm --grow /dev/md0 -n3\n"
      << settle << "\n";
    const std::string file = m.dir + "/repair.sh";
    std::ofstream(file, std::ios::trunc) << s.str();
    std::cout << "putting the machine back:\n" << run("/bin/bash " + file).out;
    // The swap array as it was made, when a request rebuilt it.
    std::string members;
    for (const std::string &md : lines_of(run("ls /sys/block/md1/md | grep '^dev-' | sort").out))
        members += md + " ";
    if (trim(slurp("/sys/block/md1/md/level")) != "raid1" ||
        trim(slurp("/sys/block/md1/md/raid_disks")) != "3" ||
        members != "dev-" + d[0] + "2 dev-" + d[1] + "2 dev-" + d[2] + "2 ") {
        run("swapoff -a; /sbin/mdadm --stop /dev/md1; /sbin/mdadm --zero-superblock /dev/" + d[0] +
            "2 /dev/" + d[1] + "2 /dev/" + d[2] + "2");
        run(std::string("/sbin/mdadm -q -C -f -R --homehost=") + host_hex +
            " --metadata=1.2 /dev/md1 -l1 --assume-clean -n3 /dev/" + d[0] + "2 /dev/" + d[1] + "2 /dev/" +
            d[2] + "2 && " + settle + " && /sbin/mkswap -L swap -f /dev/md1 >/dev/null && swapon /dev/md1");
    }
    std::ofstream("/etc/fstab", std::ios::trunc) << m.ready_fstab;
    put_back("/etc/crypttab", m.had_ready_crypttab, m.ready_crypttab);
    // LIO: a LUN or a target the request made.
    run("t=" + lio +
        "/iscsi; for l in $t/*/tpgt_*/lun/lun_*; do [ -d \"$l\" ] || continue; "
        "find \"$l\" -maxdepth 1 -type l -exec rm {} \\;; rmdir \"$l\"; done; "
        "for i in $t/iqn.*; do [ \"$i\" = $t/" +
        target + " ] || { rmdir $i/tpgt_*; rmdir $i; }; done");
    // Snapshots beyond the first "second".
    run("for n in $(snapper -c refusals --csvout list --columns number,userdata 2>/dev/null | "
        "awk -F, '$2 == \"snapshot=second\" { if (seen++) print $1 }'); do snapper -c refusals delete $n; "
        "done");
    ::unlink("/tmp/pwned");
}

// One refused request.
struct Row {
    const char *name;
    std::string args;                // kvutil's arguments, for the shell
    std::vector<std::string> object; // what the message must name
};

std::string disk(size_t bay) {
    return machine().disks.size() > bay ? machine().disks[bay] : "sd?";
}

// The rows need the disks' kernel names, known only inside the guest: each row is made when it runs.
std::vector<Row> rows() {
    const std::string d3 = disk(3), d4 = disk(4), d0 = disk(0), small = machine().small;
    const std::string hostile = "a$(touch /tmp/pwned)";
    return {
        {"raid0_one_disk", "pool create vmnew 0 " + d3, {"vmnew"}},
        // A lone RAID 1 member is a pool that can be mirrored later: RAID 1 is short of disks only without
        // one.
        {"raid1_no_disk", "pool create vmnew 1", {"disk"}},
        {"raid5_one_disk", "pool create vmnew 5 " + d3, {"vmnew"}},
        {"raid6_two_disks", "pool create vmnew 6 " + d3 + " " + d4, {"vmnew"}},
        {"raid10_one_disk", "pool create vmnew 10 " + d3, {"vmnew"}},
        {"raid50_two_disks", "pool create vmnew 50 " + d3 + " " + d4, {"vmnew"}},
        {"raid60_two_disks", "pool create vmnew 60 " + d3 + " " + d4, {"vmnew"}},
        {"create_on_disk_of_another_pool", "pool create vmnew 1 " + d3 + " " + d0, {d0}},
        {"create_on_missing_disk", "pool create vmnew 1 " + d3 + " sdz", {"sdz"}},
        {"create_with_hostile_name", "pool create " + q(hostile) + " 1 " + d3 + " " + d4, {hostile}},
        {"repair_onto_too_small_disk", "pool repair vmdeg --disk " + small, {small}},
        {"repair_onto_busy_disk", "pool repair vmdeg --disk " + d0, {d0}},
        {"repair_onto_missing_disk", "pool repair vmdeg --disk sdz", {"sdz"}},
        {"lun_on_missing_backstore", "iscsi lun add " + target + " 0 lun0 fileio_9", {"fileio_9"}},
        {"lun_on_missing_target",
         "iscsi lun add iqn.2027-01.com.kavari.vm:none 0 lun0 fileio_0",
         {"iqn.2027-01.com.kavari.vm:none"}},
        {"duplicate_snapshot_name", "snapshot create /vmref/share1 second", {"second"}},
    };
}

class RefusalsVm : public ::testing::TestWithParam<size_t> {
  protected:
    static void SetUpTestSuite() { build_machine(); }
    static void TearDownTestSuite() { restore_machine(); }
    void SetUp() override { ASSERT_EQ(machine().error, "") << "building the machine failed"; }
};

TEST_P(RefusalsVm, ChangesNothingAndSaysWhy) {
    const Row row = rows().at(GetParam());
    const Machine &m = machine();
    const std::string base = m.dir + "/" + row.name;
    // The machine as the previous row left it, when that row changed nothing: a capture costs seconds under
    // emulation, and a change that a request makes only after it returned is still seen (by the next row).
    static std::string last;
    if (last.empty()) {
        quiesce();
        last = capture();
    }
    const std::string before = last;
    std::ofstream(base + ".before", std::ios::trunc) << before;

    const auto t0 = std::chrono::steady_clock::now();
    Result r =
        run("(timeout 300 " + kvutil() + " " + row.args + " >" + base + ".stdout 2>" + base + ".stderr)");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string out = slurp(base + ".stdout"), err = slurp(base + ".stderr");
    std::cout << "kvutil " << row.args << "\n  exit " << r.status << " after " << secs
              << " s\n  stderr: " << err << "  stdout: " << out << "\n";

    quiesce();
    const std::string after = capture();
    std::ofstream(base + ".after", std::ios::trunc) << after;

    const bool changed = before != after;
    EXPECT_FALSE(changed) << "the request changed the machine:\n"
                          << run("diff -u " + base + ".before " + base + ".after | head -n 80").out;
    EXPECT_FALSE(exists("/tmp/pwned")) << "a shell ran a command out of a name";
    EXPECT_NE(r.status, 0) << "the request was not refused";
    EXPECT_EQ(out, "") << "a refusal prints no result";
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    EXPECT_EQ(lines.size(), 1u) << "one line on stderr, not:\n" << err;
    if (!lines.empty()) {
        EXPECT_EQ(lines[0].rfind("kvutil: ", 0), 0u) << "the line is kvutil's own: " << lines[0];
        for (const std::string &o : row.object)
            EXPECT_NE(lines[0].find(o), std::string::npos) << "the message names " << o << ": " << lines[0];
    }
    last = after;
    if (changed) {
        repair_machine();
        last.clear();
    }
}

std::string row_name(const ::testing::TestParamInfo<size_t> &info) {
    return rows().at(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Requests, RefusalsVm, ::testing::Range<size_t>(0, rows().size()), row_name);

} // namespace
