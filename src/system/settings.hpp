// SPDX-License-Identifier: LGPL-2.1-or-later
// Files of shell-variable assignments (NAME=value, one a line) that init scripts source: the text functions
// behind reading one variable and rewriting one assignment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

inline constexpr const char services_path[] = "/etc/default/services";
inline constexpr const char services_backup_dir[] = "/etc/panelry/backups";
inline constexpr const char services_backup_path[] = "/etc/panelry/backups/services";
// The owner (user and group) of the services settings; it may rewrite them itself.
inline constexpr unsigned services_owner = 98;

// The value of the first line that begins with "NAME=", trailing white space removed and quotes kept;
// nullopt when no line assigns the name.
std::optional<std::string> shell_var_value(std::string_view text, std::string_view name);

// A name a shell accepts as a variable: a letter or '_', then letters, digits and '_'.
bool valid_shell_var_name(std::string_view name) noexcept;

// The value as it is written after "NAME=" so that sourcing the file assigns it and does nothing else:
// as it is when it is a plain word or a quoted text without expansions, otherwise in single quotes.
// nullopt for values no single line can carry (control characters such as newlines).
std::optional<std::string> shell_value_text(std::string_view value);

// The file with every assignment of the name replaced by "NAME=text", or the assignment appended when
// there is none.  Other lines are kept byte for byte.
std::string replace_shell_var(std::string_view file, std::string_view name, std::string_view text);

// Replaces the file at PATH (the file a symbolic link leads to, so that the link stays) with CONTENT through
// replace_file, keeping its owner and mode: a failure or a crash leaves either the old or the new file.
// False with errno set on failure.
bool replace_file_durably(const char *path, std::string_view content);

// What rewrite_shell_var did.
enum class Rewrite {
    done,          // the file now assigns the new text
    unreadable,    // the file cannot be read (or is larger than a settings file)
    no_assignment, // no line assigns the name; the file is unchanged
    not_written,   // the new file could not be put in place; the file is unchanged
};

// Replaces every assignment of NAME in the file at PATH by "NAME=TEXT" (TEXT as it is to stand in the file),
// keeping every other line byte for byte, through replace_file_durably.
Rewrite rewrite_shell_var(const char *path, std::string_view name, std::string_view text);

} // namespace kv
