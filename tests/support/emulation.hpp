// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of a cross build run under qemu-user, which passes most system calls and ioctls to this machine's
// kernel after converting their arguments, but not all of them. A test that needs one it does not pass on
// skips on the architectures where that is so, with the reason printed, and runs everywhere else: on the
// machine's own architecture, on a real ARM machine, and under the emulator where the request works.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <string_view>

namespace kvtest {

// What the emulator does not pass on as the kernel would answer it.
enum class Untranslated {
    blkpg_resize,           // the partition ioctl's resize operation
    btrfs_tree_search,      // btrfs tree search (subvolume ids, generations, uuids, quota groups)
    btrfs_balance_progress, // btrfs balance progress
    ethtool,                // SIOCETHTOOL (wake-on-LAN, link settings)
    vlan,                   // SIOCSIFVLAN (VLAN interfaces)
    sysinfo_ram,            // sysinfo's memory counts on a 32-bit target
    address_space_limit,    // setrlimit(RLIMIT_AS)
    user_namespace,         // unshare(CLONE_NEWUSER), the ordinary user's sandbox
};

// The architecture the test programs were built for, as Debian names it.
inline constexpr const char *architecture =
#if defined(__aarch64__)
    "arm64";
#elif defined(__arm__)
    "armhf";
#elif defined(__x86_64__)
    "amd64";
#else
    "other";
#endif

// Whether this build's tests run under the user-mode emulator (a cross build with qemu-user).
inline constexpr bool emulated =
#if defined(KVTEST_EMULATED)
    true;
#else
    false;
#endif

// Why REQUEST cannot be tested here, or nullptr when it can.
inline const char *untranslated(Untranslated request) {
    if (!emulated)
        return nullptr;
    const bool arm32 = std::string_view(architecture) == "armhf";
    const bool arm = arm32 || std::string_view(architecture) == "arm64";
    switch (request) {
    case Untranslated::blkpg_resize:
        return arm ? "qemu-user passes only the add and delete operations of BLKPG; resize gets EINVAL"
                   : nullptr;
    case Untranslated::btrfs_tree_search:
        return arm ? "qemu-user does not translate BTRFS_IOC_TREE_SEARCH (ENOSYS)" : nullptr;
    case Untranslated::btrfs_balance_progress:
        return arm ? "qemu-user does not translate BTRFS_IOC_BALANCE_PROGRESS (ENOSYS)" : nullptr;
    case Untranslated::ethtool:
        return arm ? "qemu-user does not translate SIOCETHTOOL (ENOSYS)" : nullptr;
    case Untranslated::vlan:
        return arm ? "qemu-user does not translate SIOCSIFVLAN (ENOSYS)" : nullptr;
    case Untranslated::sysinfo_ram:
        return arm32
                   ? "qemu-user cuts the 64-bit machine's sysinfo byte counts to 32 bits (mem_unit 1) where "
                     "a 32-bit kernel scales them by mem_unit"
                   : nullptr;
    case Untranslated::address_space_limit:
        return arm ? "qemu-user accepts setrlimit(RLIMIT_AS) without applying it" : nullptr;
    case Untranslated::user_namespace:
        return arm ? "a process with threads cannot enter a user namespace, and qemu-user runs threads of "
                     "its own"
                   : nullptr;
    }
    return nullptr;
}

// The errno of an ioctl that the kernel does not know (a request of the appliance kernel on a stock kernel):
// the kernel's ENOTTY, or ENOSYS from qemu-user, which turns away the ioctls it does not know itself.
inline int unknown_ioctl_errno() {
    const std::string_view arch(architecture);
    return emulated && (arch == "armhf" || arch == "arm64") ? ENOSYS : ENOTTY;
}

} // namespace kvtest

// Skips the current test (or fixture set-up) when REQUEST is not translated where it runs.
#define KVTEST_SKIP_IF_UNTRANSLATED(request)                                                                 \
    do {                                                                                                     \
        if (const char *why_untranslated = ::kvtest::untranslated(::kvtest::Untranslated::request))          \
            GTEST_SKIP() << "on " << ::kvtest::architecture << ": " << why_untranslated;                     \
    } while (0)
