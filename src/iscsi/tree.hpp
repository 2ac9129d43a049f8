// SPDX-License-Identifier: LGPL-2.1-or-later
// The kernel's LIO target tree in configfs: where backstores, targets, portal groups, portals, LUNs and
// access lists live, which names may become entries of it, and the small reads and writes every iSCSI call
// makes.
//
// Every name a caller hands in becomes a path component of the tree.  A name that could leave its directory
// or name something else ("/", "..", control characters) is refused before any path is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::lio {

inline constexpr const char *core_tree = "/sys/kernel/config/target/core";
inline constexpr const char *iscsi_tree = "/sys/kernel/config/target/iscsi";

// Backstore indices, portal group tags, LUN and mapped LUN numbers are all looked for in 0 to max_number;
// nothing outside that range is made, so that teardown finds everything it has to remove.
inline constexpr int max_number = 255;

// Longest iSCSI name (the iSCSI protocol's limit, which the kernel also applies).
inline constexpr size_t max_iscsi_name = 223;

// Target names: "iqn." followed by the letters, digits and '-', '.', ':', '_' of an iSCSI name.
bool valid_target_name(const char *name) noexcept;
// Initiator names: the same characters in the "iqn.", "eui." or "naa." form.
bool valid_initiator_name(const char *name) noexcept;
// Backstore (hba) names and the names of LUN links: one plain entry name (letters, digits, '-', '_', '.').
bool valid_entry_name(const char *name) noexcept;

// A portal address as the library writes it, IPv4 dotted or IPv6 in its shortest form without brackets
// ("[::1]" and "0::1" both give "::1"); nullopt for anything that is not a numeric address.
std::optional<std::string> portal_address(std::string_view address);
// The kernel's name of a portal: "ADDR:PORT" for IPv4, "[ADDR]:PORT" for IPv6.
std::string portal_entry(const std::string &address, int port);
struct Portal {
    std::string address; // as portal_address gives it
    int port;
};
// A portal entry name split into address and port; nullopt when it is not one.
std::optional<Portal> parse_portal_entry(std::string_view entry);

// "<iscsi tree>/TARGET/tpgt_TAG".
std::string group_path(const char *target, int tag);
bool is_dir(const std::string &path) noexcept;
// The names in a directory other than "." and "..", in directory order; nullopt when it cannot be opened.
std::optional<std::vector<std::string>> list_entries(const std::string &path);

// Writes "%d" of the value, and a newline after it when asked (writetofile's result: 0, or -1 when the file
// cannot be opened or the kernel refuses the value).
int write_number(const std::string &path, int value, bool newline = false) noexcept;
// The decimal number at the start of the first up to 15 characters of the file; nullopt when unreadable.
std::optional<long> read_number(const std::string &path) noexcept;

// Logs one line for a refused or failed change (LOG_ERR, under the caller's identity) and gives CODE.
int report(int code, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));

// Removes the directory PATH: 0 when it is gone (or was never there), otherwise the removal's -errno after
// logging under CALL that it stays.
int remove_dir(const char *call, const std::string &path) noexcept;

// The directories one call makes, its path's missing parents included, so that the call can remove exactly
// those again when a later step fails.  Nothing that existed before the call is ever removed.
class MadeDirs {
  public:
    // CALL names the entry point in the log lines about directories that stay.
    explicit MadeDirs(const char *call) noexcept : call_(call) {}
    MadeDirs(const MadeDirs &) = delete;
    MadeDirs &operator=(const MadeDirs &) = delete;

    // Makes PATH and every missing directory above it (mode 0755): 0, or -1 with errno set when a directory
    // cannot be made, after removing again what this make made on the way.
    int make(const std::string &path);
    // Removes everything the makes made, deepest first; each directory that stays is logged.
    void undo() noexcept;

  private:
    void remove(std::vector<std::string> &dirs) noexcept;

    const char *call_;
    std::vector<std::string> made_; // deepest first
};

} // namespace kv::lio
