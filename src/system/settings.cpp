// SPDX-License-Identifier: LGPL-2.1-or-later
// Shell-variable settings files: reading one variable from any of them, and changing one setting of
// /etc/default/services with a backup of the previous file.
#include "system/settings.hpp"

#include "common/files.hpp"
#include "common/handle.hpp"
#include "common/strings.hpp"
#include "kavari.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

namespace {

// Settings files are small; a larger one is refused rather than cut.
constexpr size_t max_settings_size = 1 << 20;

// Lines of the text, each without its newline.
template <typename F>
void for_each_line(std::string_view text, F &&f) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        if (!f(text.substr(0, nl), nl != std::string_view::npos))
            return;
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
}

constexpr bool is_letter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Characters that a shell takes literally in an unquoted word at any position.
constexpr bool is_plain(char c) noexcept {
    return is_letter(c) || is_digit(c) || (c != '\0' && strchr("_-.,:/+@%=", c) != nullptr);
}

// A text the shell reads back without expanding anything: plain characters, or one pair of quotes around
// characters that are literal inside them.
bool is_inert_word(std::string_view v) noexcept {
    auto all = [](std::string_view s, auto pred) {
        for (char c : s)
            if (!pred(c))
                return false;
        return true;
    };
    if (all(v, is_plain))
        return true;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        return all(v.substr(1, v.size() - 2), [](char c) { return strchr("\"\\$`", c) == nullptr; });
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
        return all(v.substr(1, v.size() - 2), [](char c) { return c != '\''; });
    return false;
}

// printf-style text, for the assignment formats of settings lines.
__attribute__((format(printf, 1, 2))) std::string format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n));
        vsnprintf(text.data(), text.size() + 1, fmt, again);
    }
    va_end(again);
    return text;
}

char *malloc_copy(const std::optional<std::string> &value) {
    return strdup(value ? value->c_str() : "");
}

int update_services_setting(const char *name, const char *value) {
    if (!name || !value || !valid_shell_var_name(name)) {
        errno = EINVAL;
        return 0;
    }
    std::optional<std::string> text = shell_value_text(value);
    if (!text) {
        errno = EINVAL;
        return 0;
    }

    if (!exists(services_backup_dir, 'd')) {
        std::string dir = services_backup_dir;
        // Mode 0775 whatever the caller's umask.
        if (make_dir(dir.data(), 0775) == 0)
            chmod(services_backup_dir, 0775);
        [[maybe_unused]] int owned = chown(services_path, services_owner, services_owner);
    }
    copy_file(services_path, services_backup_path);

    struct stat st;
    std::optional<std::string> old = read_text(services_path, max_settings_size + 1);
    if (!old || old->size() > max_settings_size || stat(services_path, &st) != 0)
        return 0;
    std::string content = replace_shell_var(*old, name, *text);

    // The owner cannot create files in /etc/default, so it rewrites the file in place; the old text stays
    // whole until the new one is known to fit.
    if (geteuid() == services_owner)
        return rewrite_in_place(services_path, *old, content) == 0 ? 1 : 0;
    return replace_file(services_path, content, FileMode{services_owner, services_owner, st.st_mode}) == 0
               ? 1
               : 0;
}

} // namespace

bool replace_file_durably(const char *path, std::string_view content) {
    // A link is followed: the file behind it is replaced, the link stays.
    char *real = realpath(path, nullptr);
    if (!real)
        return false;
    std::string target(real);
    free(real);
    return replace_file(target, content) == 0;
}

Rewrite rewrite_shell_var(const char *path, std::string_view name, std::string_view text) {
    std::optional<std::string> old = read_text(path, max_settings_size + 1);
    if (!old || old->size() > max_settings_size)
        return Rewrite::unreadable;
    if (!shell_var_value(*old, name))
        return Rewrite::no_assignment;
    return replace_file_durably(path, replace_shell_var(*old, name, text)) ? Rewrite::done
                                                                           : Rewrite::not_written;
}

std::optional<std::string> shell_var_value(std::string_view text, std::string_view name) {
    std::string prefix = format("%s=", std::string(name).c_str());
    std::optional<std::string> value;
    for_each_line(text, [&](std::string_view line, bool) {
        if (line.substr(0, prefix.size()) != prefix)
            return true;
        std::string_view v = line.substr(prefix.size());
        while (!v.empty() && is_space(v.back()))
            v.remove_suffix(1);
        value = std::string(v);
        return false;
    });
    return value;
}

bool valid_shell_var_name(std::string_view name) noexcept {
    if (name.empty() || is_digit(name.front()))
        return false;
    for (char c : name)
        if (!is_letter(c) && !is_digit(c) && c != '_')
            return false;
    return true;
}

std::optional<std::string> shell_value_text(std::string_view value) {
    for (char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::nullopt;
    if (is_inert_word(value))
        return std::string(value);
    return shell_quote(value);
}

std::string replace_shell_var(std::string_view file, std::string_view name, std::string_view text) {
    const std::string n(name), t(text);
    std::string prefix = format("%s=", n.c_str());
    std::string assignment = format("%s=%s\n", n.c_str(), t.c_str());
    std::string out;
    out.reserve(file.size() + assignment.size() + 1);
    bool replaced = false;
    for_each_line(file, [&](std::string_view line, bool newline) {
        if (line.substr(0, prefix.size()) == prefix) {
            out += assignment;
            replaced = true;
        } else {
            out += line;
            if (newline)
                out += '\n';
        }
        return true;
    });
    if (!replaced) {
        // A last line without its newline would otherwise run into the new assignment.
        if (!out.empty() && out.back() != '\n')
            out += '\n';
        out += assignment;
    }
    return out;
}

} // namespace kv

extern "C" {

char *get_shell_var(const char *path, const char *name) {
    try {
        std::optional<std::string> value;
        if (path && name)
            if (auto text = kv::read_text(path, kv::max_settings_size))
                value = kv::shell_var_value(*text, name);
        return kv::malloc_copy(value);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int get_shell_var_as_int(const char *path, const char *name) {
    char *value = get_shell_var(path, name);
    int n = value ? atoi(value) : 0;
    free(value);
    return n;
}

char *get_panelry_services_setting(const char *name) {
    char *value = get_shell_var(kv::services_path, name);
    if (value && value[0] == '\0') {
        free(value);
        return nullptr;
    }
    return value;
}

int update_services(const char *name, const char *value) {
    try {
        return kv::update_services_setting(name, value);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return 0;
    }
}

} // extern "C"
