// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil metrics [--textfile DIR]: the health of the appliance from one volume_scan with health (disks in
// their bays, arrays, pools) and of the machine (identity, power supplies, network ports) in the Prometheus
// text exposition format 0.0.4, on standard output or as DIR/kavari.prom for node_exporter's textfile
// collector.
#include "commands.hpp"
#include "json.hpp"

#include "kavari.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <net/if.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kvutil {
namespace {

// ---------------------------------------------------------------------------------------------------------------
// The exposition: families in the order they are declared, each with its HELP and TYPE lines and all of its
// samples together, since the format allows a family only once.

using Labels = std::vector<std::pair<const char *, std::string>>;

// A label value: backslash, double quote and line feed escaped; bytes that are not UTF-8 (model and serial
// texts come from the disks) become U+FFFD, since the format is UTF-8.
std::string label_value(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        size_t n = utf8_sequence(s);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            s.remove_prefix(1);
            continue;
        }
        if (s[0] == '\\')
            out += "\\\\";
        else if (s[0] == '"')
            out += "\\\"";
        else if (s[0] == '\n')
            out += "\\n";
        else
            out.append(s.data(), n);
        s.remove_prefix(n);
    }
    return out;
}

// Integers as integers, other values in the shortest form that reads back the same.  Found with printf's %g
// rather than the floating-point std::to_chars, which would bring the maths library into kvutil's start-up
// (the device manager starts kvutil for every disk).
std::string sample_value(double v) {
    char buf[32];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v || v != v)
            break;
    }
    return buf;
}

struct Family {
    const char *name;
    const char *type; // "gauge" or "counter"
    const char *help;
    std::string samples;

    void add(const Labels &labels, double value) {
        samples += name;
        if (!labels.empty()) {
            samples += '{';
            for (size_t i = 0; i < labels.size(); ++i) {
                samples += i ? "," : "";
                samples += labels[i].first;
                samples += "=\"" + label_value(labels[i].second) + '"';
            }
            samples += '}';
        }
        samples += ' ' + sample_value(value) + '\n';
    }

    // One sample per named state: 1 for the current one, 0 for the others (a state set).
    void states(Labels labels, const char *label, const char *const *names, size_t count, size_t current) {
        labels.emplace_back(label, "");
        for (size_t i = 0; i < count; ++i) {
            labels.back().second = names[i];
            add(labels, i == current ? 1 : 0);
        }
    }
};

class Exposition {
  public:
    Family &family(const char *name, const char *type, const char *help) {
        return families_.emplace_back(Family{name, type, help, {}});
    }
    Family &gauge(const char *name, const char *help) { return family(name, "gauge", help); }
    Family &counter(const char *name, const char *help) { return family(name, "counter", help); }

    // Families without samples are left out.
    std::string text() const {
        std::string out;
        for (const Family &f : families_) {
            if (f.samples.empty())
                continue;
            out += std::string("# HELP ") + f.name + ' ' + f.help + '\n';
            out += std::string("# TYPE ") + f.name + ' ' + f.type + '\n';
            out += f.samples;
        }
        return out;
    }

  private:
    std::deque<Family> families_; // a deque keeps the references handed out valid
};

// ---------------------------------------------------------------------------------------------------------------
// What the machine shows.

const char *const state_names[] = {"healthy", "no_redundancy", "degraded", "failed", "inactive"};
const char *const sync_names[] = {"idle", "frozen", "check", "repair", "resync", "recover", "reshape"};

// Index into state_names of a state code; one past the end for an unknown state, so that none is 1.
size_t state_index(uint32_t state) {
    return state >= KV_STATE_HEALTHY && state <= KV_STATE_INACTIVE ? state - KV_STATE_HEALTHY : 5;
}

std::optional<long long> sysfs_number(const std::string &path) {
    char buf[32];
    if (read_from_sysfs(path.c_str(), buf, sizeof buf) <= 0)
        return std::nullopt;
    char *end;
    long long v = std::strtoll(buf, &end, 10);
    if (end == buf)
        return std::nullopt;
    return v;
}

// The members of a running array as md lists them: each dev-* entry's state is a comma-separated list of
// words ("in_sync", "faulty", "spare", "write_mostly" ...).
struct Members {
    int active = 0, failed = 0, spare = 0;
};

bool has_word(std::string_view list, std::string_view word) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (list.substr(0, comma) == word)
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

struct DirClose {
    void operator()(DIR *d) const { closedir(d); }
};

std::optional<Members> array_members(const char *dev_name) {
    std::string md = std::string("/sys/block/") + dev_name + "/md";
    std::unique_ptr<DIR, DirClose> dir(opendir(md.c_str()));
    if (!dir)
        return std::nullopt;
    Members m;
    while (dirent *e = readdir(dir.get())) {
        if (std::strncmp(e->d_name, "dev-", 4) != 0)
            continue;
        char state[128];
        if (read_from_sysfs((md + "/" + e->d_name + "/state").c_str(), state, sizeof state) <= 0)
            return std::nullopt;
        if (has_word(state, "faulty"))
            ++m.failed;
        else if (has_word(state, "in_sync"))
            ++m.active;
        else if (has_word(state, "spare"))
            ++m.spare;
    }
    return m;
}

struct Run {
    Exposition x;
    int read_errors = 0;
};

void disks(Run &run, const volume *v) {
    Family &present = run.x.gauge("kavari_disk_present",
                                  "1 when a disk sits in the bay, 0 for an empty bay of the main unit.");
    Family &size = run.x.gauge("kavari_disk_size_bytes", "Capacity of the disk.");
    Family &standby =
        run.x.gauge("kavari_disk_standby",
                    "1 when the disk was spun down, so that its SMART data was not read; 0 when spinning.");
    Family &healthy = run.x.gauge(
        "kavari_disk_smart_healthy",
        "1 when SMART shows no failed self-test and no pending or offline-uncorrectable sectors, else 0.");
    Family &temperature = run.x.gauge("kavari_disk_temperature_celsius", "Temperature the disk reports.");
    Family &power_on = run.x.counter("kavari_disk_power_on_seconds_total",
                                     "Power-on time of the disk, counted in whole hours.");
    Family &reallocated = run.x.gauge("kavari_disk_reallocated_sectors", "Sectors the disk has reallocated.");
    Family &pending = run.x.gauge("kavari_disk_pending_sectors", "Sectors waiting to be reallocated.");
    Family &uncorrectable =
        run.x.gauge("kavari_disk_offline_uncorrectable_sectors", "Sectors found uncorrectable.");
    Family &ata_errors = run.x.counter("kavari_disk_ata_errors_total",
                                       "Device errors counted in the disk's ATA summary error log.");

    unsigned bays = 0;
    sys_info info;
    if (get_sys_info(&info) == 0 && info.known && info.bays > 0)
        bays = static_cast<unsigned>(info.bays);
    std::vector<bool> filled(bays);

    for (disk_entry **d = v->disks; d && *d; ++d) {
        const disk_entry &disk = **d;
        if (disk.chassis == 0 && disk.slot >= 0 && static_cast<unsigned>(disk.slot) < bays)
            filled[disk.slot] = true;
        Labels l = {{"chassis", std::to_string(disk.chassis)},
                    {"bay", std::to_string(disk.slot)},
                    {"device", disk.name},
                    {"model", disk.model},
                    {"serial", disk.serial}};
        present.add(l, 1);
        size.add(l, double(disk.sectors) * 512);
        bool down = disk.flags & DISK_DOWN;
        standby.add(l, down);
        if (down)
            continue;
        const int32_t *s = disk.smart;
        bool read = false;
        for (int i = 0; i < SMART_VALUES; ++i)
            read = read || s[i] >= 0;
        if (!read) {
            // A spinning disk that gave no SMART value at all could not be read.
            ++run.read_errors;
            continue;
        }
        healthy.add(
            l, !(s[SMART_SELFTEST_STATE] == 1 || s[SMART_PENDING] > 0 || s[SMART_OFFLINE_UNCORRECTABLE] > 0));
        if (s[SMART_TEMPERATURE] > 0)
            temperature.add(l, s[SMART_TEMPERATURE]);
        if (s[SMART_POWER_ON_HOURS] >= 0)
            power_on.add(l, double(s[SMART_POWER_ON_HOURS]) * 3600);
        if (s[SMART_REALLOCATED] >= 0)
            reallocated.add(l, s[SMART_REALLOCATED]);
        if (s[SMART_PENDING] >= 0)
            pending.add(l, s[SMART_PENDING]);
        if (s[SMART_OFFLINE_UNCORRECTABLE] >= 0)
            uncorrectable.add(l, s[SMART_OFFLINE_UNCORRECTABLE]);
        if (disk.ata_errors >= 0)
            ata_errors.add(l, disk.ata_errors);
    }
    for (unsigned bay = 0; bay < bays; ++bay)
        if (!filled[bay])
            present.add({{"chassis", "0"},
                         {"bay", std::to_string(bay)},
                         {"device", ""},
                         {"model", ""},
                         {"serial", ""}},
                        0);
}

void arrays(Run &run, const volume *v) {
    Family &state = run.x.gauge("kavari_array_state", "1 for the state the array is in, 0 for the others.");
    Family &degraded = run.x.gauge("kavari_array_degraded",
                                   "1 when the array runs degraded (redundancy lost but data whole).");
    Family &system = run.x.gauge("kavari_array_system", "1 for the appliance's own system and swap arrays.");
    Family &size = run.x.gauge("kavari_array_size_bytes", "Capacity of the array.");
    Family &wanted = run.x.gauge("kavari_array_members_wanted", "Members the array is built for.");
    Family &active = run.x.gauge("kavari_array_members_active", "Members in sync.");
    Family &failed = run.x.gauge("kavari_array_members_failed", "Members marked faulty and still listed.");
    Family &spare = run.x.gauge("kavari_array_members_spare", "Spare members, idle or being rebuilt.");
    Family &missing =
        run.x.gauge("kavari_array_degraded_members", "Members the array lacks, as the kernel counts them.");
    Family &sync =
        run.x.gauge("kavari_array_sync_action", "1 for the sync action the array runs, 0 for the others.");
    Family &progress =
        run.x.gauge("kavari_array_sync_progress_ratio", "Part of the running sync action done, 0 to 1.");
    Family &left = run.x.gauge("kavari_array_sync_remaining_seconds",
                               "Estimated time until the running sync action ends.");

    for (raid_entry **r = v->raids; r && *r; ++r) {
        const raid_entry &a = **r;
        Labels l = {{"array", a.name},
                    {"device", a.dev_name},
                    {"level", raid_type_to_str(a.level)},
                    {"pool", a.pool ? a.pool->name : ""}};
        state.states(l, "state", state_names, 5, state_index(a.state));
        degraded.add(l, a.state == KV_STATE_DEGRADED);
        system.add(l, (a.flags & RAID_SYSTEM) != 0);
        size.add(l, double(a.size) * 512);
        wanted.add(l, a.raid_disks);
        // An array that is not running is known from its members' superblocks only.
        if (!(a.flags & RAID_ACTIVE))
            continue;
        if (std::optional<Members> m = array_members(a.dev_name)) {
            active.add(l, m->active);
            failed.add(l, m->failed);
            spare.add(l, m->spare);
        } else {
            ++run.read_errors;
        }
        if (std::optional<long long> d =
                sysfs_number(std::string("/sys/block/") + a.dev_name + "/md/degraded"))
            missing.add(l, double(*d));
        else
            ++run.read_errors;
        sync.states(l, "action", sync_names, 7, a.sync_action);
        if (a.sync_action != KV_SYNC_IDLE && a.member_size > 0 && a.sync_pos >= 0) {
            double done = double(a.sync_pos) / double(a.member_size);
            progress.add(l, done > 1 ? 1 : done);
            // Positions are sectors, the speed KiB/s.
            if (a.sync_speed > 0 && a.sync_pos <= a.member_size)
                left.add(l, double(a.member_size - a.sync_pos) / 2 / a.sync_speed);
        }
    }
}

void pools(Run &run, const volume *v) {
    Family &info = run.x.gauge("kavari_pool_info", "The pool's level and mount point; always 1.");
    Family &state = run.x.gauge("kavari_pool_state", "1 for the state the pool is in (the worst of its "
                                                     "arrays; inactive when not mounted), 0 for the others.");
    Family &degraded = run.x.gauge("kavari_pool_degraded", "1 when the pool runs degraded.");
    Family &mounted = run.x.gauge("kavari_pool_mounted", "1 when the pool is mounted.");
    Family &size =
        run.x.gauge("kavari_pool_size_bytes", "Capacity of the pool (of its arrays when not mounted).");
    Family &used = run.x.gauge("kavari_pool_used_bytes", "Space in use in a mounted pool.");
    Family &free_space = run.x.gauge("kavari_pool_free_bytes", "Free space in a mounted pool.");
    Family &snapshots = run.x.gauge("kavari_pool_snapshot_bytes",
                                    "Space held only by the read-only snapshots of a mounted btrfs pool.");

    for (pool_entry **p = v->pools; p && *p; ++p) {
        pool_entry &pool = **p;
        Labels l = {{"pool", pool.name}};
        Labels described = l;
        described.emplace_back("level", raid_type_to_str(pool.level));
        described.emplace_back("mount", pool.mount);
        info.add(described, 1);
        state.states(l, "state", state_names, 5, state_index(pool.state));
        degraded.add(l, pool.state == KV_STATE_DEGRADED);
        bool is_mounted = pool.mount[0] != '\0';
        mounted.add(l, is_mounted);
        size.add(l, double(pool.size_kib) * 1024);
        if (!is_mounted)
            continue;
        used.add(l, double(pool.size_kib - pool.free_kib) * 1024);
        free_space.add(l, double(pool.free_kib) * 1024);
        if (pool.fs_type == KV_FS_BTRFS && !(pool.flags & POOL_SYSTEM))
            snapshots.add(l, double(get_volume_snapshot_used_space_in_bytes(&pool)));
    }
}

void machine(Run &run) {
    Family &system = run.x.gauge("kavari_system_info", "The appliance's system type and identity; always 1.");
    Family &psu = run.x.gauge("kavari_power_supply_status",
                              "What the power supply reports: 1 powered and 0 not on models that read its "
                              "input voltage, the supply's status byte on models that read it over SMBus.");
    Family &link =
        run.x.gauge("kavari_network_link_up", "1 when the network port has its link (carrier), else 0.");
    Family &speed =
        run.x.gauge("kavari_network_speed_bytes", "Link speed of the network port in bytes per second.");

    sys_info info;
    if (get_sys_info(&info) == 0) {
        system.add({{"type", info.code ? info.code : ""},
                    {"vendor", info.vendor},
                    {"model", info.model},
                    {"model_number", info.model_number},
                    {"serial", info.serial},
                    {"hostname", info.hostname},
                    {"firmware", info.fw_version}},
                   1);
    } else {
        ++run.read_errors;
    }

    unsigned type = get_systype();
    for (int supply = 1; supply <= 2; ++supply) {
        int address = 0, reg = 0;
        if (get_psu_addr(type, supply, &address, &reg) != 0)
            break; // no supply monitoring on this model
        int status = get_psu_power_status(type, supply);
        if (status >= 0)
            psu.add({{"supply", std::to_string(supply)}}, status);
        else
            ++run.read_errors;
    }

    char *names[256];
    int n = get_ifaces(names, 256);
    if (n < 0) {
        ++run.read_errors;
        return;
    }
    for (int i = 0; i < n; ++i) {
        Labels l = {{"port", names[i]}};
        std::optional<long long> carrier =
            sysfs_number(std::string("/sys/class/net/") + names[i] + "/carrier");
        // The kernel refuses to read the carrier of a port that is down: it has no link then.
        int flags = 0;
        bool up = get_iface_flags(names[i], &flags) == 0 && (flags & IFF_UP);
        bool has_link = up && carrier.value_or(0) == 1;
        if (up && !carrier)
            ++run.read_errors;
        else
            link.add(l, has_link);
        int mbits = 0;
        if (has_link) {
            if (get_iface_speed(names[i], &mbits) == 0 && mbits > 0)
                speed.add(l, double(mbits) * 1e6 / 8);
            // A driver that does not know the speed of its link (virtio) shows -1: unknown, not unread.
            else if (sysfs_number(std::string("/sys/class/net/") + names[i] + "/speed") != -1)
                ++run.read_errors;
        }
        std::free(names[i]);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Where the text goes.

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t w = write(fd, text.data(), text.size());
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

// DIR/kavari.prom replaced whole: written to a temporary file in DIR (a name node_exporter does not read),
// flushed to the disk and renamed over the old file, so a scrape sees the old text or the new, never a part.
int write_textfile(const char *dir, const std::string &text) {
    std::string target = std::string(dir) + "/kavari.prom";
    std::string temp = std::string(dir) + "/.kavari.prom.XXXXXX";
    Fd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (fd.fd < 0) {
        std::fprintf(stderr, "kvutil: metrics: cannot create a file in %s: %s\n", dir, std::strerror(errno));
        return 1;
    }
    const char *step = nullptr;
    if (fchmod(fd.fd, 0644) != 0)
        step = "set the mode of";
    else if (!write_all(fd.fd, text))
        step = "write";
    else if (fsync(fd.fd) != 0)
        step = "flush";
    else if (rename(temp.c_str(), target.c_str()) != 0)
        step = "rename";
    if (step) {
        int err = errno;
        unlink(temp.c_str());
        std::fprintf(stderr, "kvutil: metrics: cannot %s %s: %s\n", step,
                     std::strcmp(step, "rename") == 0 ? target.c_str() : temp.c_str(), std::strerror(err));
        return 1;
    }
    // The rename itself lasts once the directory is flushed too.
    Fd d(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0 || fsync(d.fd) != 0) {
        std::fprintf(stderr, "kvutil: metrics: cannot flush %s: %s\n", dir, std::strerror(errno));
        return 1;
    }
    return 0;
}

constexpr char help[] =
    "Usage: kvutil metrics [--textfile DIR]\n\n"
    "Prints the health of the appliance in the Prometheus text format (version 0.0.4): disks in\n"
    "their bays (presence, spin state, SMART health, temperature, power-on time, reallocated and\n"
    "pending sectors, ATA error log), arrays (state, members, sync action and progress), pools (size,\n"
    "used, free and snapshot-held space, state, mounted), the system's identity, power supplies and\n"
    "network ports. One storage scan per run; disks that are spun down are not woken.\n"
    "A value that cannot be read is left out and counted in kavari_read_errors.\n\n"
    "  --textfile DIR  write DIR/kavari.prom instead, replacing it whole (for node_exporter's\n"
    "                  textfile collector)\n\n"
    "Exit status: 0 when written; 1 when the storage scan fails (nothing is written then) or the\n"
    "output cannot be written; 2 for a usage error.\n";

int run_metrics(int argc, char **argv) {
    const char *textfile = nullptr;
    if (std::optional<int> done = parse_args(argc, argv, {{"--textfile", nullptr, &textfile}}, help))
        return *done;
    if (textfile && !*textfile)
        return usage_error("metrics: --textfile needs a directory");

    auto start = std::chrono::steady_clock::now();
    volume *v = nullptr;
    int r = volume_scan(&v, VS_NEW | VS_HEALTH);
    std::unique_ptr<volume, void (*)(volume *)> owned(v, free_volume);
    if (r < 0) {
        std::fprintf(stderr, "kvutil: metrics: the storage of this machine could not be scanned: %s\n",
                     std::strerror(errno ? errno : EIO));
        return 1;
    }
    Run run;
    disks(run, v);
    arrays(run, v);
    pools(run, v);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    machine(run);
    run.x.gauge("kavari_scan_duration_seconds", "Time the storage scan with health took.").add({}, seconds);
    run.x.gauge("kavari_read_errors", "Values of this run that could not be read and are left out.")
        .add({}, run.read_errors);

    std::string text = run.x.text();
    if (textfile)
        return write_textfile(textfile, text);
    // A write that fails leaves the stream's error set, which kvutil's exit turns into status 1 with its
    // one message, as for every command.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

const Register metrics_cmd({"metrics", "[--textfile DIR]", "print the appliance's health for Prometheus",
                            run_metrics});

} // namespace
} // namespace kvutil
