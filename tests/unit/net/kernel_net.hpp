// SPDX-License-Identifier: LGPL-2.1-or-later
// The kernel's own network view inside the sandbox: the sandbox's network namespace holds only its loopback
// and what a test makes (veth pairs, tun devices).  A sysfs of this namespace is mounted aside and its net
// class and virtual net devices bound at /sys/class/net and /sys/devices/virtual/net, and the namespace's
// /proc/net is bound at /proc/net, so the library reads and writes the kernel's files for exactly these
// interfaces.  Nothing else of the host's /sys or /proc becomes reachable.
#pragma once

#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kernelnet {

// Binds the namespace's net class, devices and /proc/net; false with WHY when the sandbox cannot.
inline bool use_kernel_net(std::string *why) {
    kvtest::make_dirs("/run/netsys");
    if (::mount("sysfs", "/run/netsys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        *why = std::string("cannot mount this namespace's sysfs: ") + std::strerror(errno);
        return false;
    }
    kvtest::make_dirs("/sys/class/net");
    kvtest::make_dirs("/sys/devices/virtual/net");
    kvtest::make_dirs("/proc/net");
    if (::mount("/run/netsys/class/net", "/sys/class/net", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount("/run/netsys/devices/virtual/net", "/sys/devices/virtual/net", nullptr, MS_BIND, nullptr) !=
            0 ||
        ::mount("/run/kvtest/proc/self/net", "/proc/net", nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << "bind the namespace's net files: " << std::strerror(errno);
        return false;
    }
    ::umount2("/run/netsys", MNT_DETACH);
    return true;
}

// Runs an ip(8) command; a failure is a test failure.
inline bool ip(const std::string &args) {
    std::string out;
    int st = kvtest::run_shell("ip " + args + " 2>&1", &out);
    if (st != 0)
        ADD_FAILURE() << "ip " << args << ": " << out;
    return st == 0;
}

inline bool veth(const std::string &a, const std::string &b) {
    return ip("link add " + a + " type veth peer name " + b);
}

// A persistent tun device (no link-layer address); false when /dev/net/tun cannot be had here.
inline bool tun(const std::string &name) {
    kvtest::make_dirs("/dev/net");
    if (access("/dev/net/tun", F_OK) != 0 && mknod("/dev/net/tun", S_IFCHR | 0666, makedev(10, 200)) != 0)
        return false;
    return kvtest::run_shell("ip tuntap add dev " + name + " mode tun 2>/dev/null") == 0;
}

inline std::string attr(const std::string &iface, const std::string &name) {
    std::string v = kvtest::read_file_if("/sys/class/net/" + iface + "/" + name).value_or("");
    while (!v.empty() && v.back() == '\n')
        v.pop_back();
    return v;
}

} // namespace kernelnet

#define USE_KERNEL_NET()                                                                                     \
    do {                                                                                                     \
        std::string why_;                                                                                    \
        if (!kernelnet::use_kernel_net(&why_))                                                               \
            GTEST_SKIP() << why_;                                                                            \
    } while (0)
