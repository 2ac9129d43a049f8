// SPDX-License-Identifier: LGPL-2.1-or-later
// Tables of kvutil's listings with the columns chosen by -o, in lsblk's grammar: a comma-separated list of
// column names in any case ("-o name,size"), or the default columns with more added ("-o +serial").
#pragma once

#include "commands.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvutil {

template <typename Row>
struct Column {
    const char *name; // upper case, as the header shows it
    std::function<std::string(const Row &)> value;
};

// The columns a -o list names, in its order; nullopt after reporting a usage error (an unknown or empty
// name) on standard error for the command CMD.  An empty or missing list gives the defaults.
template <typename Row>
std::optional<std::vector<const Column<Row> *>> choose_columns(const char *cmd, const char *list,
                                                               const std::vector<Column<Row>> &all,
                                                               const std::vector<std::string> &defaults) {
    auto find = [&](std::string_view name) -> const Column<Row> * {
        for (const Column<Row> &c : all) {
            std::string_view n = c.name;
            if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                    return std::toupper(static_cast<unsigned char>(a)) ==
                           std::toupper(static_cast<unsigned char>(b));
                }))
                return &c;
        }
        return nullptr;
    };
    std::vector<const Column<Row> *> chosen;
    std::string_view text = list ? list : "";
    if (text.empty() || text.front() == '+') {
        for (const std::string &d : defaults)
            chosen.push_back(find(d));
        if (!text.empty())
            text.remove_prefix(1);
        else
            return chosen;
    }
    while (true) {
        size_t comma = text.find(',');
        std::string_view name = text.substr(0, comma);
        const Column<Row> *c = find(name);
        if (!c) {
            std::string names;
            for (const Column<Row> &a : all) {
                std::string n = a.name;
                std::transform(n.begin(), n.end(), n.begin(),
                               [](unsigned char ch) { return std::tolower(ch); });
                names += (names.empty() ? "" : " ") + n;
            }
            usage_error("%s: unknown column '%.*s' (columns: %s)", cmd, static_cast<int>(name.size()),
                        name.data(), names.c_str());
            return std::nullopt;
        }
        chosen.push_back(c);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return chosen;
}

// The rows under a header line, each column as wide as its widest cell, the last one not padded.
template <typename Row>
void print_table(const std::vector<const Column<Row> *> &columns, const std::vector<Row> &rows,
                 const char *indent = "") {
    std::vector<std::vector<std::string>> cells(rows.size() + 1);
    std::vector<size_t> width(columns.size(), 0);
    for (size_t c = 0; c < columns.size(); ++c) {
        cells[0].push_back(columns[c]->name);
        for (size_t r = 0; r < rows.size(); ++r)
            cells[r + 1].push_back(columns[c]->value(rows[r]));
        for (const auto &line : cells)
            width[c] = std::max(width[c], line[c].size());
    }
    for (const auto &line : cells) {
        std::string out = indent;
        for (size_t c = 0; c < line.size(); ++c) {
            out += line[c];
            if (c + 1 < line.size())
                out += std::string(width[c] - line[c].size() + 1, ' ');
        }
        std::printf("%s\n", out.c_str());
    }
}

} // namespace kvutil
