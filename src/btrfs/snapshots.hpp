// SPDX-License-Identifier: LGPL-2.1-or-later
// Snapper snapshots of shares: running /usr/bin/snapper for its tables and the readers of what it prints (the
// configuration list, a configuration's snapshot table, the changes between two snapshots), kept apart from
// the running so that they are tested on recorded output.
#pragma once

#include "kavari.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::snapper {

inline constexpr const char snapper_program[] = "/usr/bin/snapper";
inline constexpr const char sysconfig_path[] = "/etc/sysconfig/snapper";
inline constexpr const char configs_dir[] = "/etc/snapper/configs";
// The group that may read a share's snapshots.
inline constexpr unsigned snapshots_group = 98;

// One configuration: its name and its subvolume.
struct Config {
    std::string name, subvolume;
};

// One row of a snapshot table.
struct Row {
    int type = SNAPSHOT_SINGLE;
    int number = 0, pre_number = 0;
    std::string date, user, cleanup, description, userdata;
};

// The configurations in `snapper --table-style 11 list-configs` output: per line the first blank-delimited
// word and, after the blanks that follow it, the rest without trailing white space; lines whose rest does not
// begin with "/" (the header and the blank rule) are skipped.
std::vector<Config> parse_configs(std::string_view text);

// The rows of `snapper -c NAME --table-style 0 --iso list` output.  The columns are found by the titles of
// the header row ("#", "Type", "Pre #", "Date", "User", "Cleanup", "Description", "Userdata"), so that tables
// with other columns ("Used Space" when quotas are on) or in another order read the same.  A row is split at
// the "|" that stand in the header's separator columns (snapper pads every cell), so a "|" inside a cell's
// text stays in it; a row not aligned that way is split at every "|", its last column taking the cells past
// the header's last one.  Lines before the header, rules, rows whose number is not a decimal number and rows
// whose type is not "single", "pre" or "post" are skipped.  nullopt when the text holds no header row.
std::optional<std::vector<Row>> parse_list(std::string_view text);

// The path of a `snapper status` line: what follows the status characters and one blank, whatever their
// count ("c..... /pool/share/a"; older snapper printed five); nullopt for a line without one.
std::optional<std::string_view> status_path(std::string_view line);

// Whether a status line records a change of PATH: for a directory, the line's path is the directory or lies
// below it; for anything else, the line's path is PATH and the line marks it created ("+") or its content
// changed ("c").
bool status_line_matches(std::string_view line, std::string_view path, bool directory);

// The settings text with the first word NAME of its SNAPPER_CONFIGS assignment (words separated by blanks,
// tabs and double quotes) overwritten by as many blanks, every other byte kept; nullopt when the assignment
// does not list the name.
std::optional<std::string> blank_config_name(std::string_view settings, std::string_view name);

// A name that can stand as one path component: a configuration's file under /etc/snapper/configs, a pool or
// share below /.  Not empty, "." or "..", no "/" and no control characters.
bool valid_config_name(std::string_view name) noexcept;

// The userdata text that names a snapshot: "snapshot=NAME".
std::string userdata_of(std::string_view name);

// Runs snapper with the arguments (no shell; the C locale, so that the table titles are the ones read above)
// and gives its whole standard output.  0 on success, 8 when snapper cannot be started or did not finish, 12
// when memory runs out, otherwise its non-zero exit status.
int run_snapper(const std::vector<std::string> &args, std::string *out, std::string *err = nullptr);

// The configurations snapper knows; a result code as run_snapper's.
int list_configs(std::vector<Config> *configs);

// The name of the configuration of the subvolume (matched exactly); 0, 2 when there is none, or the listing's
// code.
int config_of(std::string_view subvolume, std::string *name);

// The rows of a configuration's snapshot table; a result code as run_snapper's, 8 also for output that holds
// no table.
int list_rows(const std::string &config, std::vector<Row> *rows);

// The number of the snapshot of the subvolume's configuration named NAME; 0, or 2 when there is none.
int number_by_name(std::string_view subvolume, std::string_view name, int *number);

} // namespace kv::snapper
