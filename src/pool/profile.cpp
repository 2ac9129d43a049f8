// Settings of a mounted btrfs pool: data checksums on or off (the live mount and its fstab entry), and the
// data profile, striped across the pool's arrays or single, converted by a background balance.
#include "common/fstab.hpp"
#include "common/names.hpp"

#include "kavari.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/xattr.h>
#include <syslog.h>
#include <vector>

namespace kv {

namespace {

constexpr char nodatasum[] = "nodatasum";

std::vector<std::string> split_options(const std::string &opts) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at <= opts.size()) {
        size_t comma = opts.find(',', at);
        if (comma == std::string::npos)
            comma = opts.size();
        words.push_back(opts.substr(at, comma - at));
        at = comma + 1;
    }
    return words;
}

int remount(const std::string &options, const char *mount) {
    char out[128];
    return exec_cmd("mount", nullptr, out, sizeof out, nullptr, 0, "-o", options.c_str(), mount,
                    static_cast<char *>(nullptr));
}

} // namespace

} // namespace kv

extern "C" {

int toggle_datasum(const char *fstab, pool_entry *pool) {
    if (!fstab || !pool || !pool->mount[0]) {
        errno = EINVAL;
        return -1;
    }
    bool changed = false;
    int r = kv::rewrite_fstab(fstab, [&](const kv::FstabEntry &e, kv::FstabEntry &out) {
        if (e.type != "btrfs" || e.dir != pool->mount)
            return kv::FstabAction::keep;
        std::vector<std::string> words = kv::split_options(e.opts);
        std::string rest;
        bool had = false;
        for (const std::string &w : words) {
            if (w == kv::nodatasum) {
                had = true;
                continue;
            }
            rest += (rest.empty() ? "" : ",") + w;
        }
        if (rest.empty())
            rest = "defaults";
        const std::string options = had ? rest : e.opts;
        if (kv::remount("remount," + options + "," + (had ? "datasum" : kv::nodatasum), pool->mount) != 0)
            return kv::FstabAction::keep;
        changed = true;
        if (had)
            pool->flags |= POOL_DATASUM;
        else
            pool->flags &= ~POOL_DATASUM;
        out = e;
        out.opts = had ? rest : e.opts + "," + kv::nodatasum;
        return kv::FstabAction::replace;
    });
    if (r != 0)
        return -1;
    return changed ? 0 : 1;
}

int btrfs_convert(pool_entry *pool, int level) {
    if (!pool || !pool->mount[0]) {
        errno = EINVAL;
        return 22;
    }
    const char *dconvert, *dprofiles;
    if (level == 1) {
        dconvert = "-dconvert=raid0";
        dprofiles = "-dprofiles=single|raid1";
    } else if (level == 2 || level == 3) {
        dconvert = "-dconvert=single";
        dprofiles = "-dprofiles=raid0|raid1";
    } else {
        return 22;
    }
    char small[8];
    exec_cmd("btrfs", nullptr, small, sizeof small, nullptr, 0, "balance", "cancel", pool->mount,
             static_cast<char *>(nullptr));

    const char *m1 = nullptr, *m2 = nullptr;
    if (!(pool->flags & POOL_LAYERED)) {
        bool solid = false;
        for (raid_entry **r = pool->raids; r && *r; ++r)
            solid = solid || (*r)->disk_type > 6;
        // Metadata of a pool with a solid-state array stays single, so that it can live on that array.
        m1 = solid ? "-mconvert=single" : "-mconvert=raid1";
        m2 = solid ? "--full-balance" : "-mprofiles=single|raid0|dup";
    }
    char out[512] = "";
    int rc;
    if (m1)
        rc = exec_cmd("btrfs", nullptr, out, sizeof out, nullptr, 0, "balance", "start", "--background",
                      dconvert, dprofiles, m1, m2, pool->mount, static_cast<char *>(nullptr));
    else
        rc = exec_cmd("btrfs", nullptr, out, sizeof out, nullptr, 0, "balance", "start", "--background",
                      dconvert, dprofiles, pool->mount, static_cast<char *>(nullptr));
    if (rc != 0) {
        syslog(LOG_WARNING, "%s error: %s\n", "btrfs_convert", syslog_sterilize(out));
        return rc;
    }
    if (level == 1) {
        if (pool->level == KV_LEVEL_5)
            pool->level = KV_LEVEL_50;
        else if (pool->level == KV_LEVEL_6)
            pool->level = KV_LEVEL_60;
        pool->flags |= POOL_STRIPED;
    } else {
        if (pool->level == KV_LEVEL_50)
            pool->level = KV_LEVEL_5;
        else if (pool->level == KV_LEVEL_60)
            pool->level = KV_LEVEL_6;
        pool->flags &= ~POOL_STRIPED;
    }
    const char *profile = raid_type_to_str(static_cast<unsigned int>(level));
    ::setxattr(pool->mount, "user.btrfs.dprofile", profile, std::strlen(profile), 0);
    return 0;
}

} // extern "C"
