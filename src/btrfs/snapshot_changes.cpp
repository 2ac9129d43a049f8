// SPDX-License-Identifier: LGPL-2.1-or-later
// Snapshot and configuration changes through snapper: creating and deleting a share's configuration (keeping
// SNAPPER_CONFIGS and /etc/snapper/configs consistent), pointing a configuration at a renamed subvolume,
// creating and deleting named snapshots, and cloning a snapshot into a new writable subvolume with its quota
// group.  Every direct edit of snapper's files is followed by stopping snapperd, so that it reads them again.
#include "btrfs/snapshots.hpp"
#include "common/files.hpp"
#include "common/strings.hpp"
// The configuration files are shell-variable files: their rewrite is the settings module's.
#include "system/settings.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace kv::snapper {
namespace {

// Longest userdata text snapper is given ("snapshot=NAME").
constexpr size_t max_userdata = 127;
// Longest path of a snapshot or of a clone's source and target.
constexpr size_t max_clone_path = 1023;

std::string snapshot_dir_of(std::string_view subvolume) {
    return std::string(subvolume) + "/.snapshots";
}

bool is_directory(const std::string &path, struct stat *st) {
    return stat(path.c_str(), st) == 0 && S_ISDIR(st->st_mode);
}

// Runs snapper (no shell) capturing what it prints; its status.
int run_change(const char *a, const char *b, const char *c, const char *d, const char *e, char *out,
               size_t outsize) {
    return exec_cmd(snapper_program, nullptr, out, outsize, nullptr, 0, a, b, c, d, e,
                    static_cast<char *>(nullptr));
}

// Takes NAME out of SNAPPER_CONFIGS when it is listed there; true when the file changed.
bool unlist_config(std::string_view name) {
    std::optional<std::string> text = read_text(sysconfig_path);
    if (!text)
        return false;
    std::optional<std::string> blanked = blank_config_name(*text, name);
    return blanked && replace_file_durably(sysconfig_path, *blanked);
}

void log_output(int level, char *out) {
    syslog(level, "output: %s", syslog_sterilize(out));
}

// A refused request in one line at error level, "CALL: " and the formatted text; the names it quotes may
// hold line breaks.
__attribute__((format(printf, 2, 3))) void log_refusal(const char *call, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    int n = vasprintf(&text, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    syslog(LOG_ERR, "%s: %s", call, syslog_sterilize(text));
    std::free(text);
}

// A snapshot name snapper can keep in its userdata and print back in one table cell as it was given: no
// control characters (a line break would end the row), no "|" (it would split the cell) and no white space
// at either end (the cell is read without its padding, so the snapshot could not be found by that name).
bool valid_snapshot_name(std::string_view name) {
    if (name.empty() || is_space(name.front()) || is_space(name.back()))
        return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '|')
            return false;
    return true;
}

// A subvolume path as it stands in double quotes in a configuration file, with nothing a shell or snapper's
// reader would expand or unescape there.
std::optional<std::string> quoted_path(std::string_view path) {
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || std::strchr("\"\\$`", c))
            return std::nullopt;
    std::string quoted = "\"";
    quoted.append(path).push_back('"');
    return quoted;
}

int create_config(const char *subvolume, const char *given) {
    std::vector<Config> configs;
    int r = list_configs(&configs);
    if (r != 0)
        return r;
    std::string name;
    bool numbered = false, existing = false;
    for (const Config &c : configs)
        if (c.subvolume == subvolume) {
            name = c.name;
            existing = true;
            break;
        }
    // Everything that can be known before the first change: the subvolume is a directory, and a given name
    // can be a configuration file's name and is not another subvolume's configuration.
    struct stat st;
    if (subvolume[0] != '/' || !is_directory(subvolume, &st)) {
        log_refusal("snapper_create_config", "%s is not a directory", subvolume);
        return EINVAL;
    }
    if (!existing && given) {
        if (!valid_config_name(given)) {
            log_refusal("snapper_create_config", "a configuration cannot be named \"%s\"", given);
            return EINVAL;
        }
        for (const Config &c : configs)
            if (c.name == given) {
                log_refusal("snapper_create_config", "a configuration named %s exists for %s", c.name.c_str(),
                            c.subvolume.c_str());
                return EEXIST;
            }
        name = given;
    }
    if (name.empty()) {
        for (unsigned n = 0; name.empty(); ++n) {
            std::string candidate = std::to_string(n);
            bool taken = false;
            for (const Config &c : configs)
                taken = taken || c.name == candidate;
            if (!taken)
                name = candidate;
        }
        numbered = true;
    }
    // A name listed in SNAPPER_CONFIGS without a configuration of its own would make snapper refuse it.
    if (numbered && unlist_config(name))
        stop_snapperd();

    std::string dir = snapshot_dir_of(subvolume);
    if (is_directory(dir, &st) && st.st_ino != 256) {
        // A plain directory where snapper puts its snapshot subvolume: snapper would refuse to make one.
        char out[2048] = "";
        int status = exec_cmd("rmdir", nullptr, out, sizeof out, nullptr, 0, "--ignore-fail-on-non-empty",
                              dir.c_str(), static_cast<char *>(nullptr));
        if (status != 0) {
            syslog(LOG_WARNING, "Failed to rmdir snapshot path %s. ret = %d.\n", dir.c_str(), status);
            log_output(LOG_DEBUG, out);
        }
    }

    char out[2048] = "";
    int status = run_change("-c", name.c_str(), "create-config", subvolume, nullptr, out, sizeof out);
    if (status != 0) {
        syslog(LOG_ERR, "%s %s failed! [%d]", "snapper_create_config", name.c_str(), status);
        log_output(LOG_DEBUG, out);
        return status;
    }
    if (chmod(dir.c_str(), 0750) != 0 || chown(dir.c_str(), 0, snapshots_group) != 0)
        return errno ? errno : 1;
    return 0;
}

int delete_config(const char *subvolume) {
    std::string name;
    int r = config_of(subvolume, &name);
    if (r != 0)
        return r;
    struct stat st;
    if (is_directory(snapshot_dir_of(subvolume), &st)) {
        char out[2048] = "";
        return run_change("-c", name.c_str(), "delete-config", nullptr, nullptr, out, sizeof out);
    }
    if (!valid_config_name(name)) {
        log_refusal("snapper_delete_config", "a configuration cannot be named \"%s\"", name.c_str());
        return EINVAL;
    }
    std::string file = std::string(configs_dir) + "/" + name;
    // A configuration whose file stays is not deleted: its name stays listed too.
    if (unlink(file.c_str()) != 0 && errno != ENOENT) {
        int e = errno;
        log_refusal("snapper_delete_config", "%s cannot be removed: %s", file.c_str(), std::strerror(e));
        return e;
    }
    // The name goes from SNAPPER_CONFIGS too: snapper refuses to work with a listed configuration whose file
    // is gone.
    unlist_config(name);
    stop_snapperd();
    return 0;
}

int rename_subvol(const char *subvolume, const char *new_subvolume) {
    std::vector<Config> configs;
    int r = list_configs(&configs);
    if (r != 0)
        return r;
    std::string name;
    for (const Config &c : configs)
        if (c.subvolume == subvolume) {
            name = c.name;
            break;
        }
    if (name.empty())
        return ENOENT;
    std::optional<std::string> value = quoted_path(new_subvolume);
    if (!value || !valid_config_name(name)) {
        log_refusal("snapper_rename_subvol", "\"%s\" cannot be written as the subvolume of configuration %s",
                    new_subvolume, name.c_str());
        return EINVAL;
    }
    // Two configurations of one subvolume: the lookups would find only the first.
    for (const Config &c : configs)
        if (c.subvolume == new_subvolume && c.name != name) {
            log_refusal("snapper_rename_subvol", "%s has the configuration %s already", new_subvolume,
                        c.name.c_str());
            return EEXIST;
        }
    std::string file = std::string(configs_dir) + "/" + name;
    switch (rewrite_shell_var(file.c_str(), "SUBVOLUME", *value)) {
    case Rewrite::done:
        r = 0;
        break;
    case Rewrite::unreadable:
    case Rewrite::no_assignment:
        r = ENODEV;
        break;
    case Rewrite::not_written:
        r = EIO;
        break;
    }
    stop_snapperd();
    return r;
}

// Creates the named snapshot; EXISTS is set when a snapshot of that name was there already (the result is
// then EEXIST and nothing was made).
int create_snapshot(const char *subvolume, const char *snapshot, bool *exists) {
    std::string name;
    if (config_of(subvolume, &name) != 0) {
        log_refusal("snapper_create_snapshot", "%s has no snapshot configuration", subvolume);
        return ENOENT;
    }
    std::string userdata = userdata_of(snapshot);
    if (!valid_snapshot_name(snapshot) || userdata.size() > max_userdata) {
        log_refusal("snapper_create_snapshot", "a snapshot cannot be named \"%s\"", snapshot);
        return EINVAL;
    }
    // Snapshots are found by name, the first one wins: a second of the same name could never be reached.
    std::vector<Row> rows;
    int r = list_rows(name, &rows);
    if (r != 0) {
        log_refusal("snapper_create_snapshot", "the snapshots of %s cannot be listed [%d]", subvolume, r);
        return r;
    }
    for (const Row &row : rows)
        if (row.userdata == userdata) {
            log_refusal("snapper_create_snapshot", "a snapshot named %s exists in %s (%d)", snapshot,
                        subvolume, row.number);
            *exists = true;
            return EEXIST;
        }
    char out[2048] = "";
    return run_change("-c", name.c_str(), "create", "--userdata", userdata.c_str(), out, sizeof out);
}

int delete_snapshot(const char *subvolume, const char *snapshot) {
    std::string name;
    if (config_of(subvolume, &name) != 0) {
        log_refusal("snapper_delete_snapshot", "%s has no snapshot configuration", subvolume);
        return ENOENT;
    }
    int number = 0;
    if (number_by_name(subvolume, snapshot, &number) != 0) {
        log_refusal("snapper_delete_snapshot", "%s has no snapshot named %s", subvolume, snapshot);
        return ENOENT;
    }
    char text[16];
    if (!kv::format_to(text, sizeof text, "%d", number))
        return EINVAL;
    char out[2048] = "";
    return run_change("-c", name.c_str(), "delete", text, nullptr, out, sizeof out);
}

int clone_snapshot(const char *pool, const char *share, const char *snapshot, const char *target_pool,
                   const char *target_name) {
    // The names are path components (no shell sees them): a "/" or ".." would lead elsewhere.
    for (const char *component : {pool, share, target_pool, target_name})
        if (!valid_config_name(component)) {
            log_refusal("zfs_snapshot_clone", "a pool or share cannot be named \"%s\"", component);
            return -EINVAL;
        }
    std::string subvolume = "/";
    subvolume.append(pool).append("/").append(share);
    int number = 0;
    if (number_by_name(subvolume, snapshot, &number) != 0) {
        log_refusal("zfs_snapshot_clone", "%s has no snapshot named %s", subvolume.c_str(), snapshot);
        return -ENOENT;
    }
    char source[max_clone_path + 1], target[max_clone_path + 1];
    int n = std::snprintf(source, sizeof source, "/%s/%s/.snapshots/%d/snapshot", pool, share, number);
    int m = std::snprintf(target, sizeof target, "/%s/%s", target_pool, target_name);
    if (n < 0 || m < 0 || static_cast<size_t>(n) >= sizeof source ||
        static_cast<size_t>(m) >= sizeof target) {
        log_refusal("zfs_snapshot_clone", "the path of %s is too long", target_name);
        return -EINVAL;
    }
    // btrfs would put the copy inside an existing directory of that name and report success.
    struct stat st;
    if (lstat(target, &st) == 0) {
        log_refusal("zfs_snapshot_clone", "%s exists", target);
        return -EEXIST;
    }
    char out[1024] = "";
    int status = exec_cmd("btrfs", nullptr, out, sizeof out, nullptr, 0, "subvol", "snap", source, target,
                          static_cast<char *>(nullptr));
    if (status != 0)
        return status;
    // The copy gets its level-0 quota group (when quotas are on) so that its space is accounted; a group the
    // kernel made already counts as made.
    btrfs_subvol_create_qgroup(target);
    return 0;
}

// F's result, or OUT_OF_MEMORY when memory ran out on the way.
template <typename F>
int guarded(F &&f, int out_of_memory = ENOMEM) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return out_of_memory;
    }
}

} // namespace
} // namespace kv::snapper

using namespace kv::snapper;

extern "C" {

KAVARI_API int snapper_create_config(const char *subvolume, const char *name) {
    if (!subvolume)
        return EINVAL;
    return guarded([&] { return create_config(subvolume, name); });
}

KAVARI_API int snapper_delete_config(const char *subvolume) {
    if (!subvolume)
        return EINVAL;
    return guarded([&] { return delete_config(subvolume); });
}

KAVARI_API int snapper_rename_subvol(const char *subvolume, const char *new_subvolume) {
    if (!subvolume || !new_subvolume)
        return EINVAL;
    return guarded([&] { return rename_subvol(subvolume, new_subvolume); });
}

KAVARI_API int snapper_create_snapshot(const char *subvolume, const char *name) {
    if (!subvolume || !name)
        return ENOENT;
    bool exists = false;
    return guarded([&] { return create_snapshot(subvolume, name, &exists); });
}

KAVARI_API int snapper_delete_snapshot(const char *subvolume, const char *name) {
    if (!subvolume || !name)
        return ENOENT;
    return guarded([&] { return delete_snapshot(subvolume, name); });
}

KAVARI_API int snapshot_create(const char *subvolume, const char *name) {
    if (!subvolume || !name)
        return -EINVAL;
    // The wrapper's refusals are negative: a name that exists is -EEXIST.
    bool exists = false;
    int r = guarded([&] { return create_snapshot(subvolume, name, &exists); });
    return exists ? -EEXIST : r;
}

KAVARI_API int snapshot_delete(const char *subvolume, const char *name) {
    if (!subvolume || !name)
        return -EINVAL;
    return snapper_delete_snapshot(subvolume, name);
}

KAVARI_API int zfs_snapshot_clone(const char *pool, const char *share, const char *snapshot,
                                  const char *target_pool, const char *target_name) {
    if (!pool || !share || !snapshot || !target_pool || !target_name)
        return -EINVAL;
    return guarded([&] { return clone_snapshot(pool, share, snapshot, target_pool, target_name); }, -ENOMEM);
}

} // extern "C"
