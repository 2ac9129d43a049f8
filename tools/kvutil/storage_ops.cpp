// SPDX-License-Identifier: LGPL-2.1-or-later
// Scans, lookups and resync progress for kvutil's storage commands.
#include "storage_ops.hpp"
#include "text.hpp"
#include "vocabulary.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace kvutil {

Scan::Scan(unsigned flags) {
    int r = volume_scan(&v_, flags);
    ok_ = r == 0 && v_;
    if (!ok_)
        std::fprintf(stderr, "kvutil: the storage of this machine could not be scanned: %s\n",
                     std::strerror(r < 0 && errno ? errno : EIO));
}

pool_entry *find_data_pool(volume *v, const char *name) {
    for (pool_entry **p = v ? v->pools : nullptr; p && *p; ++p)
        if (!((*p)->flags & POOL_SYSTEM) && std::strcmp((*p)->name, name) == 0)
            return *p;
    return nullptr;
}

pool_entry *find_followed_pool(volume *v, const char *name) {
    if (pool_entry *p = find_data_pool(v, name))
        return p;
    // The system's arrays by what they are ("root", "swap") or by their device ("md0").
    for (pool_entry **p = v ? v->pools : nullptr; p && *p; ++p) {
        if (!((*p)->flags & POOL_SYSTEM))
            continue;
        if (std::strcmp(system_role(*p), name) == 0)
            return *p;
        for (raid_entry **r = (*p)->raids; r && *r; ++r)
            if (std::strcmp((*r)->dev_name, name) == 0)
                return *p;
    }
    return nullptr;
}

disk_entry *find_disk(volume *v, const char *name) {
    if (std::strncmp(name, "/dev/", 5) == 0)
        name += 5;
    return v ? find_disk_by_dev(v->disks, name) : nullptr;
}

namespace {

// What md says of the pool's running work: the bytes left on each member summed over its arrays, and md's
// own speed figure of the arrays that run (arrays sharing disks run one after the other, so the speed of
// those that wait adds nothing).
struct SyncFigures {
    double percent = 0;
    int64_t left_bytes = 0;
    int64_t speed_bytes = 0; // per second; 0 when md gives none yet
};

SyncFigures sync_figures(const pool_entry *pool) {
    SyncFigures f;
    float pct = calc_pool_sync_pct(pool);
    f.percent = std::isfinite(pct) ? std::clamp(double(pct), 0.0, 100.0) : 0;
    for (raid_entry **r = pool->raids; r && *r; ++r) {
        if ((*r)->sync_action == KV_SYNC_IDLE || ((*r)->flags & RAID_SYNC_PENDING))
            continue;
        f.left_bytes += std::max<int64_t>((*r)->member_size - (*r)->sync_pos, 0) * 512;
        f.speed_bytes += int64_t(std::max((*r)->sync_speed, 0)) * 1024;
    }
    if (!pool->raids && pool->sync_total > 0) {
        f.left_bytes = std::max<int64_t>(pool->sync_total - pool->sync_done, 0) * 512;
        f.speed_bytes = int64_t(std::max(pool->sync_speed, 0)) * 1024;
    }
    return f;
}

// The local time of a log line.
std::string timestamp() {
    time_t now = time(nullptr);
    struct tm tm {};
    char text[32] = "";
    if (localtime_r(&now, &tm))
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// The pool's name as the user knows it: the system's arrays by what they are.
std::string followed_name(const pool_entry *p) {
    if ((p->flags & POOL_SYSTEM) && p->raids && p->raids[0])
        return system_array_text(p->raids[0]);
    return p->name;
}

} // namespace

std::string time_left_text(int64_t seconds) {
    if (seconds < 60)
        return std::to_string(std::max<int64_t>(seconds, 1)) + " s";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    if (seconds < int64_t{100} * 3600)
        return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
    return std::to_string(seconds / 86400) + " days";
}

std::string progress_tail(const pool_entry *pool) {
    SyncFigures f = sync_figures(pool);
    std::string pct = formatted("%.1f%%", f.percent);
    // Without a speed figure (work just starting, or held back) there is no estimate.
    if (f.speed_bytes <= 0)
        return pct + ", speed unknown";
    return pct + ", " + size_text(f.speed_bytes, false) + "/s, " +
           time_left_text((f.left_bytes + f.speed_bytes - 1) / f.speed_bytes) + " left";
}

std::string progress_bar(const pool_entry *pool) {
    if (pool->sync_action == KV_SYNC_IDLE || pool->sync_total <= 0)
        return "";
    constexpr int width = 30;
    int filled = static_cast<int>(sync_figures(pool).percent * width / 100);
    std::string bar(size_t(width + 2), '.');
    bar.front() = '[';
    bar.back() = ']';
    bar.replace(1, size_t(filled), size_t(filled), '#');
    return bar + " " + progress_tail(pool);
}

namespace {

const char *action_text(uint32_t action) {
    static const char *const names[] = {"idle", "frozen", "check", "repair", "resync", "recover", "reshape"};
    return action < 7 ? names[action] : "sync";
}

// The arrays of POOL with work md has recorded but not started; those that are auto-read-only go to
// *readonly.
std::vector<const raid_entry *> pending_arrays(const pool_entry *pool,
                                               std::vector<const raid_entry *> *readonly) {
    std::vector<const raid_entry *> pending;
    for (raid_entry **r = pool->raids; r && *r; ++r) {
        if (!((*r)->flags & RAID_SYNC_PENDING))
            continue;
        pending.push_back(*r);
        char state[32] = {};
        std::string path = std::string("/sys/block/") + (*r)->dev_name + "/md/array_state";
        if (read_from_sysfs(path.c_str(), state, sizeof state) > 0 &&
            std::strncmp(state, "read-auto", 9) == 0)
            readonly->push_back(*r);
    }
    return pending;
}

// mdadm's backup file of a reshape that keeps its critical section on the side: named after the array, under
// /var/backups; mdadm removes it when the reshape is done.
std::string reshape_backup_file(const raid_entry *r) {
    return std::string("/var/backups/") + r->name + "_backupfile";
}

// The arrays of POOL that md holds assembled but not running while their reshape's backup file is there:
// after a power cut in such a reshape udev cannot start them, and starting them without the file would lose
// the stripes that were being rewritten.
std::vector<const raid_entry *> held_reshapes(const pool_entry *pool) {
    std::vector<const raid_entry *> held;
    for (raid_entry **r = pool->raids; r && *r; ++r)
        if ((*r)->state == KV_STATE_INACTIVE && ((*r)->flags & RAID_ACTIVE) &&
            access(reshape_backup_file(*r).c_str(), F_OK) == 0)
            held.push_back(*r);
    return held;
}

// Whether a reshape cut before its first stripe moved: every member's superblock records the reshape at
// sector 0, and the backup file holds no backup of a critical section (mdadm made the file but had written
// nothing into it). Nothing is then lost by assembling without the file's contents.
bool nothing_moved(const std::vector<std::string> &members, const std::string &file) {
    std::unique_ptr<FILE, int (*)(FILE *)> f{std::fopen(file.c_str(), "rbe"), std::fclose};
    if (!f)
        return false;
    static constexpr char magic[] = "md_backup_data";
    std::string window;
    char buf[65536];
    while (size_t n = std::fread(buf, 1, sizeof buf, f.get())) {
        window.append(buf, n);
        if (window.find(magic) != std::string::npos)
            return false;
        window.erase(0, window.size() - (sizeof magic - 1));
    }
    if (std::ferror(f.get()))
        return false;
    for (const std::string &m : members) {
        char out[8192] = {};
        if (exec_cmd("/sbin/mdadm", nullptr, out, sizeof out, nullptr, 0, "--examine", m.c_str(), nullptr) !=
            0)
            return false;
        const char *at = std::strstr(out, "Reshape pos'n : ");
        if (!at)
            return false;
        at += std::strlen("Reshape pos'n : ");
        if (at[0] != '0' || (at[1] != '\n' && at[1] != ' ' && at[1] != '\0'))
            return false;
    }
    return true;
}

// Assembles ARRAY anew with its backup file: mdadm puts the critical section back from the file and carries
// the reshape on. 0, or the failure in words in *why.
int assemble_with_backup(const raid_entry *r, std::string *why) {
    constexpr size_t max_members = 24;
    if (!usable_pool_name(r->dev_name) || !usable_pool_name(r->name)) {
        *why = "its name cannot be used safely";
        return 1;
    }
    const std::string dir = std::string("/sys/block/") + r->dev_name + "/slaves";
    std::vector<std::string> members;
    if (std::unique_ptr<DIR, int (*)(DIR *)> d{opendir(dir.c_str()), closedir}; d)
        while (dirent *e = readdir(d.get()))
            if (e->d_name[0] != '.' && usable_pool_name(e->d_name))
                members.push_back(std::string("/dev/") + e->d_name);
    std::sort(members.begin(), members.end());
    if (members.empty() || members.size() > max_members) {
        *why = members.empty() ? "its members are not known" : "it has too many members";
        return 1;
    }
    const std::string dev = std::string("/dev/") + r->dev_name;
    const std::string backup = "--backup-file=" + reshape_backup_file(r);
    char err[512] = {};
    int rc = exec_cmd("/sbin/mdadm", nullptr, nullptr, 0, err, sizeof err, "-S", dev.c_str(), nullptr);
    if (rc != 0) {
        *why = err[0] ? err : failure_text(rc, 0);
        return 1;
    }
    // The argument list ends at the first member slot left empty.
    const char *m[max_members + 1] = {};
    for (size_t i = 0; i < members.size(); ++i)
        m[i] = members[i].c_str();
    // mdadm carries on a reshape whose stripes it backs up itself, keeping the stderr it was given open until
    // the reshape ends: the call returns when the reshape is done or has failed. mdadm's status also tells of
    // that watch: the array running is what counts.
    const std::string path = std::string("/sys/block/") + r->dev_name + "/md/array_state";
    auto assemble = [&](const char *extra) {
        err[0] = '\0';
        const char *x = extra ? extra : m[0];
        const char *const *rest = extra ? m : m + 1;
        rc = exec_cmd("/sbin/mdadm", nullptr, nullptr, 0, err, sizeof err, "-A", dev.c_str(), backup.c_str(),
                      x, rest[0], rest[1], rest[2], rest[3], rest[4], rest[5], rest[6], rest[7], rest[8],
                      rest[9], rest[10], rest[11], rest[12], rest[13], rest[14], rest[15], rest[16], rest[17],
                      rest[18], rest[19], rest[20], rest[21], rest[22], rest[23], nullptr);
        char state[32] = {};
        return read_from_sysfs(path.c_str(), state, sizeof state) > 0 &&
               std::strncmp(state, "inactive", 8) != 0 && std::strncmp(state, "clear", 5) != 0;
    };
    std::printf("%s: resuming the reshape with its backup file %s\n", r->dev_name,
                reshape_backup_file(r).c_str());
    std::fflush(stdout);
    if (assemble(nullptr))
        return 0;
    if (nothing_moved(members, reshape_backup_file(r))) {
        std::printf("%s: the reshape had moved no stripe yet and its backup file holds none: the file is set "
                    "aside\n",
                    r->dev_name);
        std::fflush(stdout);
        if (assemble("--invalid-backup"))
            return 0;
    }
    *why = err[0] ? err : failure_text(rc, 0);
    while (!why->empty() && why->back() == '\n')
        why->pop_back();
    return 1;
}

bool pool_running(const pool_entry *pool) {
    for (raid_entry **r = pool->raids; r && *r; ++r)
        if ((*r)->sync_action != KV_SYNC_IDLE && !((*r)->flags & RAID_SYNC_PENDING))
            return true;
    return false;
}

} // namespace

int wait_until_idle(const char *name, unsigned interval, bool start) {
    bool tty = isatty(fileno(stdout)) == 1;
    size_t drawn = 0; // lines drawn last time on a terminal, rewritten in place
    std::set<std::string> started;
    std::map<std::string, std::string> logged; // the last step logged of each pool
    while (true) {
        Scan scan;
        volume *v = scan.get();
        if (!v)
            return 1;
        std::vector<pool_entry *> pools;
        if (name) {
            pool_entry *p = find_followed_pool(v, name);
            if (!p) {
                std::fprintf(stderr, "kvutil: pool wait: no pool named '%s'\n", name);
                return 1;
            }
            pools.push_back(p);
        } else {
            for (pool_entry **p = v->pools; p && *p; ++p)
                pools.push_back(*p);
        }
        std::vector<std::string> lines;   // what a terminal shows now, redrawn in place
        std::vector<std::string> log;     // what a log gets: the steps made since the last look
        std::vector<std::string> stalled; // pools whose only work waits for a write that nobody makes
        for (pool_entry *p : pools) {
            if (std::vector<const raid_entry *> held = held_reshapes(p); !held.empty()) {
                const raid_entry *r = held.front();
                if (!start) {
                    std::printf(
                        "%s: the reshape of %s waits for its backup file %s; kvutil pool wait --start %s "
                        "assembles the array with it\n",
                        p->name, r->dev_name, reshape_backup_file(r).c_str(), p->name);
                    std::fflush(stdout);
                    return 1;
                }
                std::string why;
                if (!started.insert(r->dev_name).second || assemble_with_backup(r, &why) != 0) {
                    std::fprintf(
                        stderr, "kvutil: pool wait: cannot assemble %s with its backup file %s%s%s\n",
                        r->dev_name, reshape_backup_file(r).c_str(), why.empty() ? "" : ": ", why.c_str());
                    return 1;
                }
                lines.push_back(std::string(p->name) + " reshape resumed on " + r->dev_name + " from " +
                                reshape_backup_file(r));
                log.push_back(lines.back());
                continue;
            }
            if (p->sync_action == KV_SYNC_IDLE)
                continue;
            std::string who = followed_name(p);
            std::vector<const raid_entry *> readonly;
            std::vector<const raid_entry *> pending = pending_arrays(p, &readonly);
            if (pending.empty() || pool_running(p)) {
                lines.push_back(who + " " + action_text(p->sync_action) + " " + progress_bar(p));
                // One log line per whole percent made (and when the work changes).
                std::string step = std::string(action_text(p->sync_action)) + " " +
                                   std::to_string(int(sync_figures(p).percent));
                if (logged[who] != step) {
                    logged[who] = step;
                    log.push_back(timestamp() + " " + who + ": " + action_text(p->sync_action) + " " +
                                  progress_tail(p));
                }
                continue;
            }
            // md starts the recorded work of an auto-read-only array on its first write, as it does when
            // the array is switched to read-write.
            if (start) {
                for (const raid_entry *r : readonly) {
                    if (!started.insert(r->dev_name).second)
                        continue;
                    std::string dev = std::string("/dev/") + r->dev_name;
                    char err[256] = {};
                    int rc = exec_cmd("/sbin/mdadm", nullptr, nullptr, 0, err, sizeof err, "--readwrite",
                                      dev.c_str(), nullptr);
                    if (rc != 0) {
                        std::fprintf(stderr, "kvutil: pool wait: cannot start the %s pending on %s: %s\n",
                                     action_text(r->sync_action), r->dev_name,
                                     err[0] ? err : failure_text(rc, 0).c_str());
                        return 1;
                    }
                }
            } else if (!readonly.empty()) {
                stalled.push_back(who);
            }
            std::string line =
                who + " " + action_text(p->sync_action) + " pending on " + pending.front()->dev_name;
            lines.push_back(line);
            if (logged[who] != line) {
                logged[who] = line;
                log.push_back(line);
            }
        }
        if (tty) {
            if (drawn)
                std::printf("\033[%zuA", drawn);
            for (const std::string &l : lines)
                std::printf("\r%s\033[K\n", l.c_str());
            if (lines.size() < drawn)
                std::printf("\033[J");
            drawn = lines.size();
        } else {
            for (const std::string &l : log)
                std::printf("%s\n", l.c_str());
        }
        if (!stalled.empty()) {
            for (const std::string &p : stalled)
                std::printf("%s: the work waits on an auto-read-only array and starts on the first write to "
                            "the pool, or with kvutil pool wait --start %s\n",
                            p.c_str(), p.c_str());
            std::fflush(stdout);
            return 1;
        }
        if (lines.empty()) {
            if (name)
                std::printf("%s: idle\n", name);
            else
                std::printf("all pools and system arrays idle\n");
            std::fflush(stdout);
            return 0;
        }
        std::fflush(stdout);
        sleep(interval);
    }
}

bool usable_pool_name(const char *name) {
    if (!*name)
        return false;
    for (const char *c = name; *c; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '-' && *c != '_' && *c != '.')
            return false;
    return true;
}

std::string failure_text(int status, int err) {
    if (err)
        return std::strerror(err);
    return "status " + std::to_string(status);
}

} // namespace kvutil
