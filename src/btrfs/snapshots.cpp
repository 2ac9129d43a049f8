// SPDX-License-Identifier: LGPL-2.1-or-later
// Snapshot listing through snapper: the configurations and the subvolumes they cover, a configuration's
// snapshots, the changes between two snapshots, the snapshots in which a path changed, and a named
// snapshot's number and path.  A snapshot made by this library carries its name in snapper's userdata as
// "snapshot=NAME".
#include "btrfs/snapshots.hpp"

#include "common/handle.hpp"
#include "common/strings.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::snapper {
namespace {

// snapper prints its tables for a terminal; a listing larger than this is not one of a share's.
constexpr size_t max_output = 64 << 20;

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::vector<std::string_view> cells_of(std::string_view line) {
    std::vector<std::string_view> cells;
    for (;;) {
        size_t bar = line.find('|');
        cells.push_back(strip(line.substr(0, bar)));
        if (bar == std::string_view::npos)
            return cells;
        line.remove_prefix(bar + 1);
    }
}

// Whether the byte continues a UTF-8 character: snapper pads its cells by characters, not bytes.
bool continues_character(char c) {
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// The character columns of the "|" separators of a table line.
std::vector<size_t> bar_columns(std::string_view line) {
    std::vector<size_t> bars;
    size_t column = 0;
    for (char c : line) {
        if (continues_character(c))
            continue;
        if (c == '|')
            bars.push_back(column);
        ++column;
    }
    return bars;
}

// The cells of a row split only at the "|" that stand in the header's separator columns, so that a "|" in a
// cell's text (a description "a | b") stays in its cell.  nullopt when the row's separators are not all in
// those columns (a row not padded like the header, double-width characters): the row is then split at every
// "|".
std::optional<std::vector<std::string_view>> aligned_cells(std::string_view line,
                                                           const std::vector<size_t> &bars) {
    std::vector<std::string_view> cells;
    size_t column = 0, start = 0, next = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        if (continues_character(line[i]))
            continue;
        if (line[i] == '|' && next < bars.size() && column == bars[next]) {
            cells.push_back(strip(line.substr(start, i - start)));
            start = i + 1;
            ++next;
        }
        ++column;
    }
    if (next != bars.size())
        return std::nullopt;
    cells.push_back(strip(line.substr(start)));
    return cells;
}

// A decimal snapshot number that fits the records' int; an empty cell is 0.
std::optional<int> number_of(std::string_view cell) {
    if (cell.empty())
        return 0;
    int n = 0;
    auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), n, 10);
    if (ec != std::errc() || end != cell.data() + cell.size() || n < 0)
        return std::nullopt;
    return n;
}

enum Column { col_number, col_type, col_pre, col_date, col_user, col_cleanup, col_description, col_userdata };

std::optional<Column> column_titled(std::string_view title) {
    static constexpr struct {
        const char *title;
        Column column;
    } titles[] = {
        {"#", col_number},
        {"Type", col_type},
        {"Pre #", col_pre},
        {"Date", col_date},
        {"User", col_user},
        {"Cleanup", col_cleanup},
        {"Description", col_description},
        {"Userdata", col_userdata},
    };
    for (const auto &t : titles)
        if (title == t.title)
            return t.column;
    return std::nullopt;
}

// The text of LINE from CELL (one of its cells) to its end, trimmed: the last column with every "|" it holds.
std::string_view rest_of(std::string_view line, std::string_view cell) {
    return strip(line.substr(static_cast<size_t>(cell.data() - line.data())));
}

} // namespace

std::vector<Config> parse_configs(std::string_view text) {
    std::vector<Config> configs;
    for (std::string_view line : lines_of(text)) {
        size_t start = 0;
        while (start < line.size() && is_space(line[start]))
            ++start;
        size_t end = start;
        while (end < line.size() && !is_space(line[end]))
            ++end;
        if (end == start)
            continue;
        std::string_view rest = strip(line.substr(end));
        if (rest.empty() || rest.front() != '/')
            continue;
        configs.push_back({std::string(line.substr(start, end - start)), std::string(rest)});
    }
    return configs;
}

std::optional<std::vector<Row>> parse_list(std::string_view text) {
    std::vector<std::optional<Column>> columns;
    std::vector<size_t> bars;
    bool header = false;
    std::vector<Row> rows;
    for (std::string_view line : lines_of(text)) {
        if (line.find('|') == std::string_view::npos)
            continue; // rules ("---+---") and anything else without cells
        std::optional<std::vector<std::string_view>> aligned;
        if (header)
            aligned = aligned_cells(line, bars);
        std::vector<std::string_view> cells = aligned ? std::move(*aligned) : cells_of(line);
        if (!header) {
            bool has_number = false, has_type = false;
            for (std::string_view c : cells) {
                columns.push_back(column_titled(c));
                has_number = has_number || columns.back() == col_number;
                has_type = has_type || columns.back() == col_type;
            }
            header = has_number && has_type;
            if (header)
                bars = bar_columns(line);
            else
                columns.clear();
            continue;
        }
        Row row;
        bool number_seen = false, type_seen = false, valid = true;
        for (size_t i = 0; i < columns.size() && i < cells.size() && valid; ++i) {
            if (!columns[i])
                continue;
            // The last column takes every cell that follows it: its text held a "|" (a row that is not
            // aligned with the header).
            bool last = i + 1 == columns.size();
            std::string value(last ? rest_of(line, cells[i]) : cells[i]);
            switch (*columns[i]) {
            case col_number: {
                auto n = number_of(cells[i]);
                valid = n.has_value() && !cells[i].empty();
                row.number = n.value_or(0);
                number_seen = true;
                break;
            }
            case col_pre: {
                auto n = number_of(cells[i]);
                valid = n.has_value();
                row.pre_number = n.value_or(0);
                break;
            }
            case col_type:
                // A type this library does not know is no snapshot of its kinds (not a single one).
                if (cells[i] == "single")
                    row.type = SNAPSHOT_SINGLE;
                else if (cells[i] == "pre")
                    row.type = SNAPSHOT_PRE;
                else if (cells[i] == "post")
                    row.type = SNAPSHOT_POST;
                else
                    valid = false;
                type_seen = true;
                break;
            case col_date:
                row.date = value;
                break;
            case col_user:
                row.user = value;
                break;
            case col_cleanup:
                row.cleanup = value;
                break;
            case col_description:
                row.description = value;
                break;
            case col_userdata:
                row.userdata = value;
                break;
            }
        }
        if (valid && number_seen && type_seen)
            rows.push_back(std::move(row));
    }
    if (!header)
        return std::nullopt;
    return rows;
}

std::optional<std::string_view> status_path(std::string_view line) {
    size_t blank = line.find(' ');
    if (blank == 0 || blank == std::string_view::npos || blank + 1 >= line.size())
        return std::nullopt;
    return line.substr(blank + 1);
}

bool status_line_matches(std::string_view line, std::string_view path, bool directory) {
    std::optional<std::string_view> p = status_path(line);
    if (!p)
        return false;
    if (directory) {
        // "/" and "/pool/share/" cover what lies below them as they stand.
        std::string_view dir = path;
        while (dir.size() > 1 && dir.back() == '/')
            dir.remove_suffix(1);
        if (*p == dir)
            return true;
        if (dir == "/")
            return p->front() == '/';
        return p->size() > dir.size() && p->substr(0, dir.size()) == dir && (*p)[dir.size()] == '/';
    }
    return *p == path && (line.front() == '+' || line.front() == 'c');
}

std::optional<std::string> blank_config_name(std::string_view settings, std::string_view name) {
    static constexpr std::string_view key = "SNAPPER_CONFIGS=";
    if (name.empty())
        return std::nullopt;
    size_t at = 0;
    while (at < settings.size()) {
        size_t eol = settings.find('\n', at);
        if (eol == std::string_view::npos)
            eol = settings.size();
        if (settings.substr(at, key.size()) == key) {
            auto separator = [](char c) { return c == ' ' || c == '"' || c == '\t'; };
            size_t i = at + key.size();
            while (i < eol) {
                if (separator(settings[i])) {
                    ++i;
                    continue;
                }
                size_t end = i;
                while (end < eol && !separator(settings[end]))
                    ++end;
                if (settings.substr(i, end - i) == name) {
                    std::string out(settings);
                    out.replace(i, end - i, end - i, ' ');
                    return out;
                }
                i = end;
            }
        }
        at = eol + 1;
    }
    return std::nullopt;
}

bool valid_config_name(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == ".." || name.size() > 255)
        return false;
    for (char c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

std::string userdata_of(std::string_view name) {
    return "snapshot=" + std::string(name);
}

int run_snapper(const std::vector<std::string> &args, std::string *out, std::string *err) {
    if (args.size() > 8)
        return EINVAL;
    const char *a[9] = {};
    for (size_t i = 0; i < args.size(); ++i)
        a[i] = args[i].c_str();
    Fd mem(memfd_create("snapper-output", MFD_CLOEXEC));
    if (!mem)
        return errno == ENOMEM ? ENOMEM : ENOEXEC;
    char errbuf[1024] = "";
    // The caller's environment in the C locale: table titles and messages as read here, whatever the
    // caller's language.
    static char lc_all[] = "LC_ALL=C";
    std::vector<char *> envp;
    for (char **e = environ; e && *e; ++e)
        if (std::strncmp(*e, "LC_ALL=", 7) != 0)
            envp.push_back(*e);
    envp.push_back(lc_all);
    envp.push_back(nullptr);
    int status = execvpe_cmd(snapper_program, mem.get(), errbuf, sizeof errbuf, envp.data(), a[0], a[1], a[2],
                             a[3], a[4], a[5], a[6], a[7], static_cast<char *>(nullptr));
    if (err)
        *err = errbuf;
    if (status < 0 || status == KV_RUN_NOT_STARTABLE)
        return ENOEXEC;
    struct stat st;
    if (fstat(mem.get(), &st) != 0 || st.st_size < 0 || static_cast<size_t>(st.st_size) > max_output)
        return ENOMEM;
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out->size()) {
        ssize_t n = pread(mem.get(), out->data() + got, out->size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return ENOEXEC;
        got += static_cast<size_t>(n);
    }
    if (status != 0) {
        // snapper's word for a configuration it does not have.
        if (std::strstr(errbuf, "Unknown config") || std::strstr(errbuf, "not found"))
            return ENOENT;
        return status;
    }
    return 0;
}

int list_configs(std::vector<Config> *configs) {
    std::string out;
    int r = run_snapper({"--table-style", "11", "list-configs"}, &out);
    if (r != 0)
        return r;
    *configs = parse_configs(out);
    return 0;
}

int config_of(std::string_view subvolume, std::string *name) {
    std::vector<Config> configs;
    int r = list_configs(&configs);
    if (r != 0)
        return r;
    for (const Config &c : configs)
        if (c.subvolume == subvolume) {
            *name = c.name;
            return 0;
        }
    return ENOENT;
}

int list_rows(const std::string &config, std::vector<Row> *rows) {
    std::string out;
    int r = run_snapper({"-c", config, "--table-style", "0", "--iso", "list"}, &out);
    if (r != 0)
        return r;
    std::optional<std::vector<Row>> parsed = parse_list(out);
    if (!parsed)
        return ENOEXEC;
    *rows = std::move(*parsed);
    return 0;
}

int number_by_name(std::string_view subvolume, std::string_view name, int *number) {
    std::string config;
    if (config_of(subvolume, &config) != 0)
        return ENOENT;
    std::vector<Row> rows;
    if (list_rows(config, &rows) != 0)
        return ENOENT;
    std::string wanted = userdata_of(name);
    for (const Row &row : rows)
        if (row.userdata == wanted) {
            if (row.number == 0)
                break;
            *number = row.number;
            return 0;
        }
    return ENOENT;
}

} // namespace kv::snapper

namespace {

using namespace kv::snapper;

char *copy_of(const std::string &s) {
    return strdup(s.c_str());
}

// A record of the C interface for one row; nullptr when memory runs out.
snapper_snapshot *record_of(const Row &row) {
    auto *s = static_cast<snapper_snapshot *>(calloc(1, sizeof(snapper_snapshot)));
    if (!s)
        return nullptr;
    s->type = row.type;
    s->number = row.number;
    s->pre_number = row.pre_number;
    s->date = copy_of(row.date);
    s->user = copy_of(row.user);
    s->cleanup = copy_of(row.cleanup);
    s->description = copy_of(row.description);
    s->userdata = copy_of(row.userdata);
    if (!s->date || !s->user || !s->cleanup || !s->description || !s->userdata) {
        s->next = nullptr;
        snapper_free_snapshot(s);
        return nullptr;
    }
    return s;
}

void free_configs(snapper_config *configs, unsigned count) {
    for (unsigned i = 0; configs && i < count; ++i) {
        free(configs[i].name);
        free(configs[i].subvolume);
    }
    free(configs);
}

// The configuration whose subvolume holds PATH: the one of the path itself, else the one of the nearest
// subvolume above it.
int config_holding(const std::string &path, std::string *name, std::string *subvolume) {
    std::vector<Config> configs;
    int r = list_configs(&configs);
    if (r != 0)
        return r;
    const Config *best = nullptr;
    for (const Config &c : configs) {
        const std::string &s = c.subvolume;
        bool holds = path == s || (path.size() > s.size() && path.compare(0, s.size(), s) == 0 &&
                                   (path[s.size()] == '/' || s == "/"));
        if (holds && (!best || s.size() > best->subvolume.size()))
            best = &c;
    }
    if (!best)
        return ENOENT;
    *name = best->name;
    *subvolume = best->subvolume;
    return 0;
}

int status_lines(const std::string &config, unsigned long from, unsigned long to,
                 std::vector<std::string> *lines) {
    char range[48];
    if (!kv::format_to(range, sizeof range, "%lu..%lu", from, to))
        return EINVAL;
    std::string out;
    int r = run_snapper({"-c", config, "status", range}, &out);
    if (r != 0)
        return r;
    lines->clear();
    for (std::string_view line : lines_of(out))
        lines->emplace_back(line);
    return 0;
}

} // namespace

extern "C" {

KAVARI_API int snapper_get_configs(struct snapper_config **configs, unsigned int *count) {
    if (!configs || !count)
        return EINVAL;
    *count = 0;
    try {
        std::vector<Config> list;
        int r = list_configs(&list);
        if (r != 0)
            return r;
        auto *array =
            static_cast<snapper_config *>(calloc(list.size() ? list.size() : 1, sizeof(snapper_config)));
        if (!array)
            return ENOMEM;
        for (size_t i = 0; i < list.size(); ++i) {
            array[i].name = copy_of(list[i].name);
            array[i].subvolume = copy_of(list[i].subvolume);
            if (!array[i].name || !array[i].subvolume) {
                free_configs(array, static_cast<unsigned>(i + 1));
                return ENOMEM;
            }
        }
        *configs = array;
        *count = static_cast<unsigned>(list.size());
        return 0;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

KAVARI_API int snapper_get_config_name(const char *subvolume, char **name) {
    if (!subvolume || !name)
        return EINVAL;
    *name = nullptr;
    try {
        std::string found;
        int r = config_of(subvolume, &found);
        if (r != 0)
            return r;
        *name = copy_of(found);
        return *name ? 0 : ENOMEM;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

KAVARI_API int snapper_get_list(const char *config, struct snapper_snapshot **list, unsigned int *count) {
    if (!config || !list || !count)
        return EINVAL;
    *count = 0;
    try {
        std::vector<Row> rows;
        int r = list_rows(config, &rows);
        if (r != 0)
            return r;
        if (rows.empty())
            return 0;
        snapper_snapshot *head = nullptr, **tail = &head;
        for (const Row &row : rows) {
            snapper_snapshot *s = record_of(row);
            if (!s) {
                *list = head;
                return ENOMEM;
            }
            *tail = s;
            tail = &s->next;
            ++*count;
        }
        *list = head;
        return 0;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

KAVARI_API int snapper_get_status(const char *config, unsigned long from, unsigned long to, char ***lines,
                                  unsigned int *count) {
    if (!config || !count || !lines)
        return EINVAL;
    *count = 0;
    try {
        std::vector<std::string> got;
        int r = status_lines(config, from, to, &got);
        if (r != 0)
            return r;
        auto **array = static_cast<char **>(calloc(got.size() + 1, sizeof(char *)));
        if (!array)
            return ENOMEM;
        for (size_t i = 0; i < got.size(); ++i) {
            array[i] = copy_of(got[i]);
            if (!array[i]) {
                for (size_t j = 0; j < i; ++j)
                    free(array[j]);
                free(array);
                return ENOMEM;
            }
        }
        *lines = array;
        *count = static_cast<unsigned>(got.size());
        return 0;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

KAVARI_API int snapper_get_file_versions(const char *path, int **numbers, unsigned int *count) {
    if (!path || !numbers || !count)
        return EINVAL;
    *count = 0;
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    bool directory = S_ISDIR(st.st_mode);
    try {
        std::string config, subvolume;
        int r = config_holding(path, &config, &subvolume);
        if (r != 0)
            return r;
        std::vector<Row> rows;
        r = list_rows(config, &rows);
        if (r != 0)
            return r;
        std::vector<int> found;
        std::vector<std::string> lines;
        for (size_t i = 0; i < rows.size() && r == 0; ++i) {
            if (rows[i].number == 0)
                continue;
            unsigned long from = static_cast<unsigned long>(rows[i].number);
            unsigned long to = i + 1 < rows.size() ? static_cast<unsigned long>(rows[i + 1].number) : 0;
            r = status_lines(config, from, to, &lines);
            if (r != 0)
                break;
            for (const std::string &line : lines)
                if (status_line_matches(line, path, directory)) {
                    found.push_back(rows[i].number);
                    break;
                }
        }
        int *array = static_cast<int *>(malloc((found.size() ? found.size() : 1) * sizeof(int)));
        if (!array)
            return ENOMEM;
        for (size_t i = 0; i < found.size(); ++i)
            array[i] = found[i];
        *numbers = array;
        *count = static_cast<unsigned>(found.size());
        return r;
    } catch (const std::bad_alloc &) {
        *count = 0;
        return ENOMEM;
    }
}

KAVARI_API int snapper_get_full_list(struct snapper_list **list) {
    if (!list)
        return EINVAL;
    *list = nullptr;
    try {
        std::vector<Config> configs;
        int r = list_configs(&configs);
        if (r != 0)
            return r;
        snapper_list **tail = list;
        for (const Config &c : configs) {
            snapper_snapshot *snaps = nullptr;
            unsigned n = 0;
            r = snapper_get_list(c.name.c_str(), &snaps, &n);
            if (r != 0) {
                snapper_free_snapshot(snaps);
                return r;
            }
            auto *node = static_cast<snapper_list *>(calloc(1, sizeof(snapper_list)));
            auto *cfg = static_cast<snapper_config *>(calloc(1, sizeof(snapper_config)));
            if (node && cfg) {
                cfg->name = copy_of(c.name);
                cfg->subvolume = copy_of(c.subvolume);
            }
            if (!node || !cfg || !cfg->name || !cfg->subvolume) {
                if (cfg)
                    free_configs(cfg, 1);
                free(node);
                snapper_free_snapshot(snaps);
                return ENOMEM;
            }
            node->config = cfg;
            node->snapshots = snaps;
            *tail = node;
            tail = &node->next;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

KAVARI_API int snapper_get_snapshot_number(const char *subvolume, const char *name, int *number) {
    if (!subvolume || !name || !number)
        return EINVAL;
    try {
        return number_by_name(subvolume, name, number);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

KAVARI_API int snapper_get_snapshot_path(const char *subvolume, const char *name, char **path) {
    if (!subvolume || !name || !path)
        return EINVAL;
    *path = nullptr;
    int number = 0;
    if (snapper_get_snapshot_number(subvolume, name, &number) != 0)
        return ENOENT;
    if (asprintf(path, "%s/.snapshots/%d/snapshot", subvolume, number) < 0) {
        *path = nullptr;
        return ENOMEM;
    }
    return 0;
}

KAVARI_API void snapper_free_snapshot(struct snapper_snapshot *list) {
    while (list) {
        snapper_snapshot *next = list->next;
        free(list->date);
        free(list->user);
        free(list->cleanup);
        free(list->description);
        free(list->userdata);
        free(list);
        list = next;
    }
}

KAVARI_API void snapper_free_list(struct snapper_list *list) {
    while (list) {
        snapper_list *next = list->next;
        if (list->config)
            free_configs(list->config, 1);
        snapper_free_snapshot(list->snapshots);
        free(list);
        list = next;
    }
}

KAVARI_API int snapshot_get_path(const char *subvolume, const char *name, char **path) {
    if (!subvolume || !name || !path)
        return -EINVAL;
    int r = snapper_get_snapshot_path(subvolume, name, path);
    if (r != 0)
        *path = nullptr;
    return r;
}

} // extern "C"
