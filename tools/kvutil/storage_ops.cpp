// Scans, lookups and resync progress for kvutil's storage commands.
#include "storage_ops.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace kvutil {

Scan::Scan(unsigned flags) {
    int r = volume_scan(&v_, flags);
    ok_ = r == 0 && v_;
    if (!ok_)
        std::fprintf(stderr, "kvutil: volume scan failed (%d)\n", r);
}

pool_entry *find_data_pool(volume *v, const char *name) {
    for (pool_entry **p = v ? v->pools : nullptr; p && *p; ++p)
        if (!((*p)->flags & POOL_SYSTEM) && std::strcmp((*p)->name, name) == 0)
            return *p;
    return nullptr;
}

disk_entry *find_disk(volume *v, const char *name) {
    if (std::strncmp(name, "/dev/", 5) == 0)
        name += 5;
    return v ? find_disk_by_dev(v->disks, name) : nullptr;
}

std::string progress_bar(const pool_entry *pool) {
    if (pool->sync_action == KV_SYNC_IDLE || pool->sync_total <= 0)
        return "";
    constexpr int width = 30;
    float pct = calc_pool_sync_pct(pool);
    if (!std::isfinite(pct) || pct < 0)
        pct = 0;
    if (pct > 100)
        pct = 100;
    int filled = static_cast<int>(pct * width / 100);
    std::string bar(size_t(width + 2), '.');
    bar.front() = '[';
    bar.back() = ']';
    bar.replace(1, size_t(filled), size_t(filled), '#');
    char tail[64];
    // The remaining time needs a speed; a resync that is just starting or held back has none yet.
    float minutes = pool->sync_speed > 0 ? calc_pool_sync_time(pool) : NAN;
    if (std::isfinite(minutes))
        std::snprintf(tail, sizeof tail, " %5.1f%%  %.0f min left", double(pct), std::ceil(double(minutes)));
    else
        std::snprintf(tail, sizeof tail, " %5.1f%%", double(pct));
    return bar + tail;
}

namespace {

const char *action_text(uint32_t action) {
    static const char *const names[] = {"idle", "frozen", "check", "repair", "resync", "recover", "reshape"};
    return action < 7 ? names[action] : "sync";
}

} // namespace

int wait_until_idle(const char *name, unsigned interval) {
    bool tty = isatty(STDOUT_FILENO) == 1;
    size_t drawn = 0; // lines drawn last time on a terminal, rewritten in place
    while (true) {
        Scan scan;
        volume *v = scan.get();
        if (!v)
            return 1;
        std::vector<std::string> lines;
        if (name) {
            pool_entry *p = find_data_pool(v, name);
            if (!p) {
                std::fprintf(stderr, "kvutil: pool wait: no pool named '%s'\n", name);
                return 1;
            }
            if (p->sync_action != KV_SYNC_IDLE)
                lines.push_back(std::string(p->name) + " " + action_text(p->sync_action) + " " +
                                progress_bar(p));
        } else {
            for (pool_entry **p = v->pools; p && *p; ++p)
                if ((*p)->sync_action != KV_SYNC_IDLE)
                    lines.push_back(std::string((*p)->name) + " " + action_text((*p)->sync_action) + " " +
                                    progress_bar(*p));
        }
        if (tty && drawn)
            std::printf("\033[%zuA", drawn);
        for (const std::string &l : lines)
            std::printf(tty ? "\r%s\033[K\n" : "%s\n", l.c_str());
        if (tty && lines.size() < drawn)
            std::printf("\033[J");
        drawn = lines.size();
        if (lines.empty()) {
            if (name)
                std::printf("%s: idle\n", name);
            else
                std::printf("all pools idle\n");
            std::fflush(stdout);
            return 0;
        }
        std::fflush(stdout);
        sleep(interval);
    }
}

std::string failure_text(int status, int err) {
    if (err)
        return std::strerror(err);
    return "status " + std::to_string(status);
}

} // namespace kvutil
