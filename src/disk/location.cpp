// SPDX-License-Identifier: LGPL-2.1-or-later
// Disk location: which chassis and bay a block device sits in, by the wiring of each hardware model (SCSI
// host, libata port, port-multiplier link, SAS phy, SES enclosure slot); the reverse lookup from a bay to its
// disk; and the USB flash device the x86 models boot from.
#include "disk/location.hpp"

#include "common/files.hpp"
#include "common/handle.hpp"
#include "common/strings.hpp"
#include "kavari.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <glob.h>
#include <new>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {
namespace {

// Hardware model ids (the type code is T and the id in two digits) and the virtual machines.
enum Model : unsigned {
    // The switches below compare these values with the raw number from get_systype or from the
    // caller, so an id must keep its number. A model without a case of its own, such as T11, takes
    // the default branch.
    T01 = 1,
    T02 = 2,
    T03 = 3,
    T04 = 4,
    T05 = 5,
    T06 = 6,
    T07 = 7,
    T08 = 8,
    T09 = 9,
    T10 = 10,
    T11 = 11,
    T12 = 12,
    T13 = 13,
    T14 = 14,
    T15 = 15,
    T16 = 16,
    T17 = 17,
    T18 = 18,
    T19 = 19,
    T20 = 20,
    T21 = 21,
    T22 = 22,
    T23 = 23,
    T24 = 24,
    T25 = 25,
    T26 = 26,
    T27 = 27,
    T28 = 28,
    T29 = 29,
    T30 = 30,
    T31 = 31,
    T32 = 32,
    T33 = 33,
    T34 = 34,
    T35 = 35,
    T36 = 36,
    T37 = 37,
    T38 = 38,
    T39 = 39,
    T40 = 40,
    T41 = 41,
    T42 = 42,
    T43 = 43,
    T44 = 44,
    T45 = 45,
    KVM = 253,
    VIRTBOX = 254,
    VMWARE = 255
};

// Names and link texts are appended straight to this prefix. The link targets in /sys/block are
// relative, so "/sys/block/" followed by such a target is a path that can be opened as it stands.
constexpr const char sys_block[] = "/sys/block/";

// Globs a pattern (unsorted) and hands the first match to f; false when nothing matches.
template <typename F>
bool first_glob_match(const std::string &pattern, F &&f) {
    // Zeroed so that globfree has valid fields to work on even when glob fails.
    glob_t g{};
    // The path given to f belongs to g and is gone after globfree, so f has to copy whatever it
    // wants to keep.
    bool found = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0 && g.gl_pathc > 0;
    if (found)
        f(g.gl_pathv[0]);
    ::globfree(&g);
    return found;
}

// Counts matches that do not overlap. The word must not be empty, because the search advances by
// its length.
size_t count_of(std::string_view text, std::string_view word) noexcept {
    size_t n = 0;
    for (size_t p = text.find(word); p != std::string_view::npos; p = text.find(word, p + word.size()))
        ++n;
    return n;
}

bool contains(std::string_view text, std::string_view word) noexcept {
    return text.find(word) != std::string_view::npos;
}

// A slot behind the port multiplier of an expansion unit: the unit number is already chosen.
struct Place {
    int chassis = 0;
    int slot = 0;
    // Anything but 0 makes locate return this code and drop chassis and slot.
    int result = 0;
};

// The sysfs lookups a rule may need beside the device path text.  Asked for the text alone, they read
// nothing and only note that a lookup was needed: the chassis a rule gives never depends on what a lookup
// answers, the slot (and whether the disk is placed at all) may.
struct Lookups {
    bool text_only = false;
    bool needed = false;

    int pmp(std::string_view link) {
        if (text_only) {
            needed = true;
            return 0;
        }
        return pmp_link_slot(link);
    }
    int sas_phy(std::string_view link, int host) {
        if (text_only) {
            needed = true;
            return 0;
        }
        return sas_phy_slot(link, host);
    }
    int enclosure(std::string_view name) {
        if (text_only) {
            needed = true;
            return 0;
        }
        return enclosure_slot(name);
    }
};

void pmp(Place &p, std::string_view link, Lookups &lk) {
    p.slot = lk.pmp(link);
    if (p.slot < 0)
        p.result = location_lookup_failed;
}

// Disks behind SAS expanders (T14): the number after the last "port-0:" that follows an expander names the
// unit; the bay is the enclosure slot.
void expander_rule(Place &p, std::string_view name, std::string_view link, Lookups &lk) {
    std::optional<size_t> last;
    size_t from = 0;
    for (size_t e; (e = link.find("expander-", from)) != std::string_view::npos;) {
        size_t port = link.find("port-0:", e);
        if (port == std::string_view::npos)
            break;
        last = port;
        from = port + 7;
    }
    if (last) {
        p.chassis = leading_number(link.substr(*last + 7));
        p.slot = lk.enclosure(name);
    } else {
        p.chassis = 0;
        p.slot = -1;
    }
}

// Twelve ATA ports in a fixed bay order, expansion units behind port multipliers on the ports after them, or
// SAS expansion units (T32, T33, T44, T45).
void ata_expander_rule(Place &p, std::string_view name, std::string_view link, Lookups &lk) {
    static constexpr std::array<int, 12> bay_of_port = {1, 8, 4, 0, 6, 10, 9, 5, 11, 7, 2, 3};
    if (auto port = number_after(link, "/ata")) {
        int n = *port;
        // libata counts its ports from 1; a port 0 names no bay of its own and leaves the host's.
        if (n >= 1 && n <= 12) {
            p.slot = bay_of_port[n - 1];
        } else if (n >= 13) {
            p.chassis = n - 12;
            p.slot = lk.pmp(link);
        }
    } else if (auto unit = number_after(link, "port-0:"); unit && contains(link, "expander-")) {
        p.chassis = *unit + 3;
        p.slot = lk.enclosure(name);
    } else {
        p.slot = -1;
    }
    if (p.slot < 0)
        p.result = location_lookup_failed;
}

// The SAS side of the 60-bay model (T37, host 0): behind two expanders the first port names the unit;
// otherwise the main unit's enclosure counts its slots from 1.  Expansion units are chained, each behind the
// expander of the unit before it, so every expander past the second is one unit further down the chain:
// without counting them, the disks of the second and third units would all land in the first.
void enclosure_rule(Place &p, std::string_view name, std::string_view link, Lookups &lk) {
    if (int expanders = static_cast<int>(count_of(link, "expander-")); expanders >= 2) {
        if (auto port = number_after(link, "port-0:")) {
            p.chassis = *port + expanders - 1;
            p.slot = lk.enclosure(name);
        } else {
            p.chassis = 0;
            p.slot = -1;
        }
    } else {
        int e = lk.enclosure(name);
        p.slot = e > 0 ? e - 1 : -1;
    }
}

Place apply_rule(unsigned type, int h, std::string_view name, std::string_view link, Lookups &lk) {
    Place p;
    p.slot = h;
    switch (type) {
    case T03:
    case T05:
        if (h > 3)
            p.slot = h - 2;
        break;
    case T06:
        if (h <= 3) {
            static constexpr std::array<int, 4> bay = {1, 0, 3, 2};
            p.slot = bay[h];
        } else {
            p.chassis = h - 3;
            pmp(p, link, lk);
        }
        break;
    case T09:
        if (h == 6)
            p.slot = lk.sas_phy(link, 6);
        break;
    case T10:
        p.slot = h != 0 ? h - 1 : lk.sas_phy(link, 0);
        break;
    case T12:
        // The slot is the multiplier link even when there is none (-1, still placed).
        p.slot = lk.pmp(link);
        break;
    case T13:
        if (int v = lk.sas_phy(link, h); v > 3)
            p.slot = v - 4;
        break;
    case T14:
        expander_rule(p, name, link, lk);
        break;
    case T15:
    case T16:
    case T21:
    case T22:
        if (h > 3) {
            p.chassis = h - 3;
            pmp(p, link, lk);
        }
        break;
    case T17:
        if (h > 5) {
            p.chassis = h - 5;
            pmp(p, link, lk);
        }
        break;
    case T18:
    case T29:
        if (h <= 5)
            break;
        if (h == 8)
            p.chassis = 1;
        else if (h == 9)
            p.chassis = 2;
        else if (h == 6)
            p.chassis = 3;
        else
            p.result = location_foreign_host;
        if (p.chassis > 0)
            pmp(p, link, lk);
        break;
    case T19:
        if (h > 1) {
            p.chassis = h - 1;
            pmp(p, link, lk);
        }
        break;
    case T20:
        if (h <= 3) {
            static constexpr std::array<int, 4> bay = {3, 2, 1, 0};
            p.slot = bay[h];
        } else {
            p.chassis = h - 3;
            pmp(p, link, lk);
        }
        break;
    case T23:
        if (h <= 1)
            p.slot = 1 - h;
        break;
    case T24:
    case T25:
        break;
    case T26:
        if (h <= 3) {
            static constexpr std::array<int, 4> bay = {2, 3, 0, 1};
            p.slot = bay[h];
        }
        break;
    case T27:
    case T28:
        if (h == 10)
            p.chassis = 1;
        else if (h == 9)
            p.chassis = 2;
        if (p.chassis > 0)
            p.slot = lk.pmp(link);
        else if (h == 0)
            p.slot = lk.sas_phy(link, 0);
        else if (h == 1 || h == 2)
            p.slot = h - 1;
        else if (h == 7 || h == 8)
            p.slot = h - 5;
        else
            p.slot = -1;
        if (p.slot < 0)
            p.result = location_lookup_failed;
        break;
    case T30:
        if (h >= 4 && h <= 7) {
            static constexpr std::array<int, 4> bay = {0, 2, 3, 1};
            p.slot = bay[h - 4];
        } else if (h > 7) {
            p.chassis = h - 7;
            pmp(p, link, lk);
        } else {
            // The four bays hang off hosts 4 to 7; the chipset ports below them lead to no bay.
            p.result = location_foreign_host;
        }
        break;
    case T31:
        if (h == 7) {
            p.chassis = 1;
            pmp(p, link, lk);
        } else if (h > 5) {
            p.result = location_foreign_host;
        }
        break;
    case T32:
    case T33:
    case T44:
    case T45:
        ata_expander_rule(p, name, link, lk);
        break;
    case T34:
        if (h == 5) {
            p.chassis = 1;
            pmp(p, link, lk);
        } else if (h > 3) {
            p.result = location_foreign_host;
        }
        break;
    case T35:
    case T36:
        if (h == 8) {
            p.slot = 7;
        } else if (h == 11) {
            p.chassis = 1;
            pmp(p, link, lk);
        } else if (h > 8) {
            p.result = location_foreign_host;
        }
        break;
    case T37:
        if (h > 12) {
            p.chassis = h - 9;
            pmp(p, link, lk);
        } else if (h == 0) {
            enclosure_rule(p, name, link, lk);
        }
        break;
    case T38:
    case T39:
        if (h == 7) {
            p.chassis = 1;
            pmp(p, link, lk);
        } else if (h > 7) {
            p.slot = std::abs(h - 11);
        }
        break;
    case T40:
    case T41:
        if (h == 7) {
            p.chassis = 1;
            pmp(p, link, lk);
        } else if (h <= 6) {
            p.slot = h - 4;
        } else if (h <= 12) {
            p.slot = h - 5;
        }
        break;
    case T43: {
        static constexpr std::array<int, 12> bay = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 4, 11};
        p.slot = h >= 3 && h <= 14 ? bay[h - 3] : -1;
        break;
    }
    case KVM:
    case VIRTBOX:
    case VMWARE:
        // The virtual controllers' first host carries no disk: bays count from host 1 (or from phy 1).
        if (contains(link, "end_device"))
            p.slot = lk.sas_phy(link, h) - 4;
        p.slot -= 1;
        break;
    default:
        if (int v = lk.sas_phy(link, h); v >= 0)
            p.slot = v;
        break;
    }
    return p;
}

} // namespace

// The result is a view into the argument and lives no longer than it. A name that ends in a slash
// gives an empty view, which disk_location rejects.
std::string_view device_basename(std::string_view name) noexcept {
    size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::optional<std::string> device_path_text(std::string_view name) {
    std::string path = sys_block;
    path.append(name);
    char buf[PATH_MAX];
    // readlink adds no NUL and cuts a long target without an error, so a result that fills the
    // whole buffer may be incomplete and counts as a failure.
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
        return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

// Reads blanks, a sign and digits, and stops at the first other character: "2:0/6:2:0:0" gives 2.
// Text without a number gives 0, so a caller cannot tell that from a real 0.
int leading_number(std::string_view text) noexcept {
    size_t i = 0;
    while (i < text.size() && is_space(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        // Checked after each digit, so v never grows far enough to overflow a long long however
        // many digits follow.
        if (v > INT_MAX)
            return negative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(negative ? -v : v);
}

// Uses the first occurrence of the word. Only a missing word gives nullopt; a word with no number
// behind it gives 0.
std::optional<int> number_after(std::string_view text, std::string_view word) noexcept {
    size_t p = text.find(word);
    if (p == std::string_view::npos)
        return std::nullopt;
    return leading_number(text.substr(p + word.size()));
}

// For ".../ata7/host6/target6:2:0/..." this reads nr_pmp_links below ".../ata7/ata_port/ata7" and
// then takes the number after the first colon of the target, so the slot is 2. A step that fails
// gives -1.
int pmp_link_slot(std::string_view link) {
    size_t ata = link.find("/ata");
    if (ata == std::string_view::npos)
        return -1;
    int port = leading_number(link.substr(ata + 4));
    size_t end = link.find('/', ata + 4);
    if (end == std::string_view::npos)
        return -1;
    // The libata port's own sysfs directory tells how many links its port multiplier has.
    std::string path = sys_block;
    path.append(link.substr(0, end));
    path += "/ata_port/ata" + std::to_string(port) + "/nr_pmp_links";
    auto links = read_int64(path);
    // A port that reports fewer than 3 links is treated as having no multiplier.
    if (!links || *links < 3)
        return -1;
    size_t target = link.find("target");
    if (target == std::string_view::npos)
        return -1;
    size_t colon = link.find(':', target);
    if (colon == std::string_view::npos)
        return -1;
    return leading_number(link.substr(colon + 1));
}

// The directory above "end_device" is the SAS port, which lists its phys. With host 0 an entry
// "phy-0:2" gives slot 6. The result is -1 when there is no such directory to read.
int sas_phy_slot(std::string_view link, int host) {
    size_t end = link.find("end_device");
    if (end == std::string_view::npos)
        return -1;
    std::string port = sys_block;
    port.append(link.substr(0, end));
    Dir dir(::opendir(port.c_str()));
    if (!dir)
        return -1;
    std::string prefix = "phy-" + std::to_string(host) + ":";
    while (const dirent *e = ::readdir(dir.get())) {
        std::string_view entry = e->d_name;
        if (entry.starts_with(prefix))
            return leading_number(entry.substr(prefix.size())) + 4;
    }
    // The port exists but lists no phy of this host, so the host number itself is returned,
    // without the 4.
    return host;
}

int enclosure_slot(std::string_view name) {
    name = device_basename(name);
    if (name.empty() || name == "." || name == "..")
        return -1;
    // The first "enclosure_device:*" entry of the disk's device directory (in directory order) that holds a
    // "slot" file.  Listed and opened directly: every disk is placed in every scan, and a glob costs a
    // status call for every step of the path besides.
    std::string dir = sys_block;
    dir.append(name);
    dir += "/device/";
    Dir d(::opendir(dir.c_str()));
    if (!d)
        return -1;
    while (const dirent *e = ::readdir(d.get())) {
        if (std::strncmp(e->d_name, "enclosure_device:", 17) != 0)
            continue;
        std::string slot = dir + e->d_name + "/slot";
        errno = 0;
        if (auto v = read_int64(slot))
            return static_cast<int>(*v);
        // An entry without a slot file is passed over; one whose slot file is there but empty or unreadable
        // ends the lookup.
        if (errno != ENOENT && errno != ENOTDIR)
            return -1;
    }
    return -1;
}

int locate(unsigned systype, std::string_view name, std::string_view link, int &chassis, int &slot) {
    // SCSI host numbers are never negative; "host-1" names no host (and would index the bay tables below 0).
    auto host = number_after(link, "host");
    if (!host || *host < 0)
        return location_lookup_failed;
    Lookups lk;
    Place p = apply_rule(systype, *host, name, link, lk);
    if (p.result != 0)
        return p.result;
    chassis = p.chassis;
    slot = p.slot;
    return 0;
}

bool could_be_in_bay(unsigned systype, std::string_view name, std::string_view link, int chassis, int slot) {
    // The checks of disk_location and locate that need no more than the text: a device they refuse is in
    // no bay.
    if (contains(link, "usb") || contains(link, "mmc"))
        return false;
    auto host = number_after(link, "host");
    if (!host || *host < 0)
        return false;
    Lookups lk{.text_only = true};
    Place p = apply_rule(systype, *host, name, link, lk);
    // Lookups answer 0 here, which no rule takes for a failure: a failure seen now is one of the text's own.
    if (p.result != 0)
        return false;
    if (!lk.needed)
        return p.chassis == chassis && p.slot == slot;
    return p.chassis == chassis;
}

std::optional<std::string> first_disk_in_bay(int chassis, int slot, unsigned systype,
                                             std::string_view other_than) {
    other_than = device_basename(other_than);
    Dir dir(::opendir("/sys/block"));
    if (!dir)
        return std::nullopt;
    while (const dirent *e = ::readdir(dir.get())) {
        if (std::strncmp(e->d_name, "sd", 2) != 0 || other_than == e->d_name)
            continue;
        auto link = device_path_text(e->d_name);
        if (!link || !could_be_in_bay(systype, e->d_name, *link, chassis, slot))
            continue;
        int c, s;
        if (locate(systype, e->d_name, *link, c, s) == 0 && c == chassis && s == slot)
            return std::string(e->d_name);
    }
    return std::nullopt;
}

int disk_location(std::string_view name, const unsigned *systype, int &chassis, int &slot) {
    name = device_basename(name);
    // These names would lead to /sys/block itself or its parent and not to a disk.
    if (name.empty() || name == "." || name == "..")
        return location_no_link;
    auto link = device_path_text(name);
    // USB and MMC devices sit in no bay, so they are answered like a name without a link.
    if (!link || contains(*link, "usb") || contains(*link, "mmc"))
        return location_no_link;
    // locate would give the same answer, but this way get_systype is not called for a device
    // without a SCSI host.
    if (!contains(*link, "host"))
        return location_lookup_failed;
    // A caller that looks up many disks passes the type in, as get_disk_dev does, and saves a call
    // for each disk.
    unsigned type = systype ? *systype : ::get_systype();
    return locate(type, name, *link, chassis, slot);
}

namespace {

// The USB port below the PCI root that each x86 model boots from; nullptr for the others.
const char *boot_usb_port(unsigned type) noexcept {
    // Each text continues "/sys/devices/pci0000:00/0000:00:" in boot_usb_path, so it has to begin
    // with the PCI device and function.
    switch (type) {
    case T01:
    case T03:
    case T04:
    case T05:
        return "1d.7/usb2/2-1/2-1:1.0";
    case T02:
    case T15:
    case T16:
    case T17:
        return "1d.7/usb1/1-1/1-1:1.0";
    case T07:
        return "1a.7/usb1/1-1/1-1:1.0";
    case T08:
    case T09:
        return "1d.7/usb2/2-4/2-4:1.0";
    case T10:
        return "1d.0/usb2/2-1/2-1.5/2-1.5:1.0";
    case T18:
    case T29:
        return "1d.0/usb2/2-1/2-1.1/2-1.1:1.0";
    case T30:
        return "16.0/usb1/1-1/1-1.2/1-1.2:1.0";
    case T31:
    case T34:
    case T35:
    case T36:
        return "14.0/usb2/2-4/2-4:1.0";
    case T32:
    case T33:
    case T37:
    case T44:
    case T45:
        return "14.0/usb1/1-4/1-4:1.0";
    case T38:
    case T39:
    case T40:
    case T41:
        return "15.0/usb1/1-2/1-2:1.0";
    case T42:
    case T43:
        return "15.0/usb1/1-1/1-1:1.0";
    default:
        return nullptr;
    }
}

void sleep_ms(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the time left into t, so after a signal only the rest is slept.
    while (::nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
}

void say(const char *text) {
    std::fputs(text, stdout);
    // The progress texts have no newline and could otherwise stay in the buffer during the wait.
    std::fflush(stdout);
}

// The boot flash by its fixed USB port, trying for up to wait seconds.
std::optional<std::string> flash_on_port(const std::string &pattern, int wait) {
    std::optional<std::string> found;
    auto take = [&](const char *path) { found = path; };
    if (first_glob_match(pattern, take))
        return found;
    // Ten tries a second; a wait beyond what an int of tries holds is as good as forever.
    int retries = wait > 0 ? (wait < INT_MAX / 10 ? wait * 10 : INT_MAX) : 0;
    for (int i = 0; i < retries; ++i) {
        if (i == 0)
            say("searching for boot flash");
        if (i % 10 == 0)
            say(".");
        sleep_ms(100);
        if (first_glob_match(pattern, take) && found) {
            std::printf("found(%s)...", std::string(device_basename(*found)).c_str());
            std::fflush(stdout);
            return found;
        }
    }
    return std::nullopt;
}

// The "flash" item of the kernel command line; "" when there is none.
std::string flash_from_cmdline() {
    auto line = read_line("/proc/cmdline", 4096);
    if (!line)
        return {};
    std::string_view rest = *line;
    while (!rest.empty()) {
        size_t start = 0;
        while (start < rest.size() && is_space(rest[start]))
            ++start;
        // Blanks at the end of the line give an empty item, which matches nothing and uses up the
        // rest, so the loop ends.
        size_t end = start;
        while (end < rest.size() && !is_space(rest[end]))
            ++end;
        std::string_view item = rest.substr(start, end - start);
        rest.remove_prefix(end);
        if (item.starts_with("flash="))
            return std::string(item.substr(6));
    }
    return {};
}

// One pass over /proc/partitions: the first partition 1 of at most 256 MiB whose FAT file system holds the
// boot image.
std::optional<std::string> scan_partitions_for_flash() {
    File f = open_file("/proc/partitions", "r");
    if (!f)
        return std::nullopt;
    char line[256];
    while (std::fgets(line, sizeof line, f.get())) {
        int major, minor, part;
        unsigned long long blocks;
        char letters[3];
        // Five conversions are needed, so the heading line and whole disks such as "sdb" are
        // skipped. "sdb1" gives letters "b" and part 1. The array holds the two letters the format
        // allows and a NUL.
        if (std::sscanf(line, " %d %d %llu sd%2[a-z]%d", &major, &minor, &blocks, letters, &part) != 5)
            continue;
        if (part != 1 || blocks > 262144)
            continue;
        // Where mdev is installed, its scan creates the device nodes, so that the partition has
        // one before the mount.
        if (::access("/sbin/mdev", X_OK) == 0) {
            char out[256];
            exec_cmd("/sbin/mdev", nullptr, out, sizeof out, nullptr, 0, "-s", static_cast<char *>(nullptr));
        }
        ::mkdir("/media", 0755);
        ::mkdir("/media/boot", 0700);
        std::string dev = std::string("/dev/sd") + letters + "1";
        bool is_flash = false;
        // Read-only: only the presence of the boot image is looked at.
        if (::mount(dev.c_str(), "/media/boot", "msdos", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    nullptr) == 0) {
            struct stat st;
            // Has to be looked up while the partition is mounted; the answer is used only after
            // the unmount.
            is_flash = ::stat("/media/boot/root.tlz", &st) == 0;
        }
        ::sync();
        ::umount2("/media/boot", 0);
        if (is_flash)
            return dev;
    }
    return std::nullopt;
}

char *boot_usb_path(unsigned type, int wait, bool return_pattern) {
    if (type == 0)
        type = ::get_systype();
    std::string result;
    if (const char *port = boot_usb_port(type)) {
        std::string pattern = "/sys/devices/pci0000:00/0000:00:";
        pattern += port;
        pattern += "/host*/target*:0:0/*:0:0:0/block/sd*";
        if (auto found = flash_on_port(pattern, wait)) {
            result = *found;
        } else {
            if (return_pattern)
                result = pattern;
            wait = 1;
        }
    } else {
        result = flash_from_cmdline();
    }
    if (result.empty()) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait > 0 ? wait : 0);
        for (;;) {
            if (auto dev = scan_partitions_for_flash()) {
                result = *dev;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            sleep_ms(500);
        }
        if (result.empty())
            result = "/dev/null";
    }
    size_t size = std::max<size_t>(64, result.size() + 1);
    char *text = static_cast<char *>(std::calloc(size, 1));
    if (text)
        std::memcpy(text, result.c_str(), result.size() + 1);
    return text;
}

} // namespace
} // namespace kv

extern "C" {

int get_disk_location(const char *name, const unsigned int *systype, int *chassis, int *slot) {
    if (!name || !chassis || !slot)
        return kv::location_no_link;
    // Memory failures are turned into a return code here, because an exception must not pass into
    // C callers.
    try {
        return kv::disk_location(name, systype, *chassis, *slot);
    } catch (const std::bad_alloc &) {
        return kv::location_lookup_failed;
    }
}

int get_disk_channel(const char *name) {
    int chassis, slot;
    // The chassis is dropped, so disks in different units can give the same number.
    return get_disk_location(name, nullptr, &chassis, &slot) == 0 ? slot : -1;
}

char *get_disk_dev(int slot, int chassis) {
    try {
        if (auto name = kv::first_disk_in_bay(chassis, slot, get_systype(), {}))
            return ::strdup(name->c_str());
    } catch (const std::bad_alloc &) {
    }
    return nullptr;
}

int pmp_link_slot(const char *link) {
    if (!link)
        return -1;
    try {
        // The kv:: is needed: without it this function would call itself.
        return kv::pmp_link_slot(link);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int sas_phy_slot(const char *link, int host) {
    if (!link)
        return -1;
    try {
        return kv::sas_phy_slot(link, host);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int enclosure_slot(const char *name) {
    if (!name)
        return -1;
    try {
        return kv::enclosure_slot(name);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

char *get_boot_usb_path(unsigned int systype, int wait, int return_pattern) {
    try {
        return kv::boot_usb_path(systype, wait, return_pattern != 0);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

} // extern "C"
