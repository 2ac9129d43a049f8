// SPDX-License-Identifier: LGPL-2.1-or-later
// Settings of a mounted btrfs pool: data checksums on or off (the live mount and its fstab entry), and the
// data profile, striped across the pool's arrays or single, converted by a background balance.
#include "common/files.hpp"
#include "common/fstab.hpp"
#include "common/handle.hpp"
#include "common/names.hpp"

#include "kavari.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <string>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>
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

// The file a link at PATH leads to, or PATH itself: the file a rewrite replaces.
std::optional<std::string> resolved(const char *path) {
    char buf[PATH_MAX];
    if (!::realpath(path, buf))
        return std::nullopt;
    return std::string(buf);
}

// Whether a new file can be made beside FILE, where the rewrite of the table puts its new text: a probe
// made and removed at once.  0, or -1 with errno set.
int can_make_file_beside(const std::string &file) {
    std::string probe =
        file.substr(0, file.rfind('/') + 1) + "." + file.substr(file.rfind('/') + 1) + ".XXXXXX";
    Fd fd(::mkostemp(probe.data(), O_CLOEXEC));
    if (!fd)
        return -1;
    ::unlink(probe.c_str());
    return 0;
}

// The pool's entry as a remount changes it: the options without "nodatasum", and whether checksums were on.
struct DatasumChange {
    std::string remount, undo, written;
    bool datasum = false; // checksums on after the change
};

DatasumChange datasum_change(const FstabEntry &e) {
    std::string rest;
    bool had = false;
    for (const std::string &w : split_options(e.opts)) {
        if (w == nodatasum) {
            had = true;
            continue;
        }
        rest += (rest.empty() ? "" : ",") + w;
    }
    if (rest.empty())
        rest = "defaults";
    DatasumChange c;
    const std::string options = had ? rest : e.opts;
    c.remount = "remount," + options + "," + (had ? "datasum" : nodatasum);
    c.undo = "remount," + options + "," + (had ? nodatasum : "datasum");
    c.written = had ? rest : e.opts + "," + nodatasum;
    c.datasum = had;
    return c;
}

void set_datasum(pool_entry *pool, bool on) {
    if (on)
        pool->flags |= POOL_DATASUM;
    else
        pool->flags &= ~POOL_DATASUM;
}

int toggle_datasum(const char *fstab, pool_entry *pool) {
    // The table must be readable and a new one must be possible beside it before the live mount changes.
    std::optional<std::string> file = resolved(fstab);
    if (!file)
        return -1;
    std::optional<std::string> before = read_text(*file, 16 << 20);
    if (!before || can_make_file_beside(*file) != 0)
        return -1;

    std::optional<DatasumChange> done; // the first remount that succeeded
    int r = rewrite_fstab(fstab, [&](const FstabEntry &e, FstabEntry &out) {
        if (e.type != "btrfs" || e.dir != pool->mount)
            return FstabAction::keep;
        DatasumChange c = datasum_change(e);
        if (remount(c.remount, pool->mount) != 0)
            return FstabAction::keep;
        if (!done)
            done = c;
        out = e;
        out.opts = c.written;
        return FstabAction::replace;
    });
    if (r == 0) {
        if (!done)
            return 1;
        set_datasum(pool, done->datasum);
        return 0;
    }
    if (!done)
        return -1;
    int saved = errno;
    std::optional<std::string> after = read_text(*file, 16 << 20);
    if (after && *after != *before) {
        // Only the flush of the directory failed: the new table is in place and matches the live mount.
        set_datasum(pool, done->datasum);
        syslog(LOG_ERR, "toggle_datasum: %s is rewritten but may not be on the disk yet (%s)", file->c_str(),
               std::strerror(saved));
    } else if (remount(done->undo, pool->mount) == 0) {
        syslog(LOG_ERR, "toggle_datasum: %s cannot be rewritten (%s); %s is remounted as it was",
               file->c_str(), std::strerror(saved), pool->mount);
    } else {
        set_datasum(pool, done->datasum);
        syslog(LOG_ERR,
               "toggle_datasum: %s cannot be rewritten (%s) and %s cannot be remounted as it was: it stays "
               "mounted with %s",
               file->c_str(), std::strerror(saved), pool->mount, done->datasum ? "datasum" : nodatasum);
    }
    errno = saved;
    return -1;
}

} // namespace

} // namespace kv

extern "C" {

int toggle_datasum(const char *fstab, pool_entry *pool) {
    if (!fstab || !pool || !pool->mount[0]) {
        errno = EINVAL;
        return -1;
    }
    try {
        return kv::toggle_datasum(fstab, pool);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int btrfs_convert(pool_entry *pool, int level) {
    if (!pool || !pool->mount[0]) {
        errno = EINVAL;
        return EINVAL;
    }
    const char *dconvert, *dprofiles;
    if (level == 1) {
        dconvert = "-dconvert=raid0";
        dprofiles = "-dprofiles=single|raid1";
    } else if (level == 2 || level == 3) {
        dconvert = "-dconvert=single";
        dprofiles = "-dprofiles=raid0|raid1";
    } else {
        return EINVAL;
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
