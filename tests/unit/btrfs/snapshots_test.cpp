// SPDX-License-Identifier: LGPL-2.1-or-later
// Snapshot listing: the readers of snapper's tables on output recorded from Debian's snapper 0.10.4 (and the
// older column order), and the listing operations against a fake snapper answering with those recordings:
// exact argument vectors, records, error codes.
#include "btrfs/snapshots.hpp"
#include "kavari.h"
#include "sandbox.hpp"
#include "snapper_fixture.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kv::snapper::parse_list;
using kv::snapper::Row;
using snapperfake::calls_of;
using snapperfake::recorded;

using Args = std::vector<std::string>;

// What every layout of the recorded table holds (list.out: snapshots 0 to 6 of configuration 0).
void expect_recorded_rows(const std::vector<Row> &rows, const std::string &layout) {
    ASSERT_EQ(rows.size(), 7u) << layout;
    struct {
        int number, type, pre;
        const char *date, *description, *userdata;
    } want[] = {
        {0, SNAPSHOT_SINGLE, 0, "", "current", ""},
        {1, SNAPSHOT_SINGLE, 0, "2026-12-24 16:49:10", "", "snapshot=monday"},
        {2, SNAPSHOT_SINGLE, 0, "2026-12-24 16:49:10", "", "snapshot=tues day"},
        {3, SNAPSHOT_SINGLE, 0, "2026-12-24 16:49:11", "", "snapshot=$(touch /tmp/pwned);*"},
        {4, SNAPSHOT_SINGLE, 0, "2026-12-24 16:49:13", "", "snapshot=x | y"},
        {5, SNAPSHOT_PRE, 0, "2026-12-24 16:49:13", "", "snapshot=before"},
        {6, SNAPSHOT_POST, 5, "2026-12-24 16:49:14", "after | all", ""},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(layout + " row " + std::to_string(i));
        EXPECT_EQ(rows[i].number, want[i].number);
        EXPECT_EQ(rows[i].type, want[i].type);
        EXPECT_EQ(rows[i].pre_number, want[i].pre);
        EXPECT_EQ(rows[i].date, want[i].date);
        EXPECT_EQ(rows[i].user, "root");
        EXPECT_EQ(rows[i].cleanup, "");
        EXPECT_EQ(rows[i].description, want[i].description);
        EXPECT_EQ(rows[i].userdata, want[i].userdata);
    }
}

TEST(SnapperTables, ListIsReadByItsHeaderInEveryLayout) {
    // 0.10.4 puts the number first and adds "Used Space" when quotas are on; older snapper started with the
    // type.  A "|" inside a cell's text (the description of row 6, the userdata of row 4) stays in its cell:
    // the cells are split where the header has its separators.
    for (const char *layout : {"list.out", "list-quota.out", "old-layout-list.out"}) {
        auto rows = parse_list(recorded(layout));
        ASSERT_TRUE(rows.has_value()) << layout;
        expect_recorded_rows(*rows, layout);
    }
    auto only_current = parse_list(recorded("list-empty.out"));
    ASSERT_TRUE(only_current.has_value());
    ASSERT_EQ(only_current->size(), 1u);
    EXPECT_EQ((*only_current)[0].description, "current");

    // Text that is no table (an error message), a header alone, rows that are no rows.
    EXPECT_FALSE(parse_list("Unknown config.\n").has_value());
    EXPECT_FALSE(parse_list("").has_value());
    auto odd = parse_list(" # | Type | Userdata\n---+------+---\nx  | single | a\n-1 | single | b\n"
                          "99999999999 | single | c\n7 | single\n8 | pre | d | extra\n");
    ASSERT_TRUE(odd.has_value());
    ASSERT_EQ(odd->size(), 2u) << "non-numbers, negatives and numbers past int are no rows";
    EXPECT_EQ((*odd)[0].number, 7);
    EXPECT_EQ((*odd)[0].userdata, "") << "a short row: the missing cells are empty";
    EXPECT_EQ((*odd)[1].type, SNAPSHOT_PRE);
    EXPECT_EQ((*odd)[1].userdata, "d | extra");

    // Only single, pre and post are snapshot types: a row of any other type (a newer snapper's, a garbled
    // cell) is no row, rather than a single snapshot.
    auto types = parse_list(" # | Type   | Pre # | Userdata\n---+--------+-------+---------\n"
                            "1  | single |       | snapshot=a\n2  | pre    |       | snapshot=b\n"
                            "3  | post   | 2     | snapshot=c\n4  | other  |       | snapshot=d\n"
                            "5  |        |       | snapshot=e\n6  | Single |       | snapshot=f\n"
                            "7  | posting|       | snapshot=g\n8  | pre x  |       | snapshot=h\n");
    ASSERT_TRUE(types.has_value());
    ASSERT_EQ(types->size(), 3u);
    for (size_t i = 0; i < types->size(); ++i) {
        EXPECT_EQ((*types)[i].number, int(i) + 1);
        EXPECT_EQ((*types)[i].type, int(i)) << "single 0, pre 1, post 2";
    }

    // Cells are padded by characters: a two-byte "\u00dc" before a "|" in the text keeps the row aligned.
    auto wide = parse_list(" # | Type   | Description | Userdata\n---+--------+-------------+---------\n"
                           "1  | single | \u00dcbung | a   | snapshot=\u00f6\n");
    ASSERT_TRUE(wide.has_value());
    ASSERT_EQ(wide->size(), 1u);
    EXPECT_EQ((*wide)[0].description, "\u00dcbung | a");
    EXPECT_EQ((*wide)[0].userdata, "snapshot=\u00f6");
}

TEST(SnapperTables, ConfigListAndStatusLines) {
    auto configs = kv::snapper::parse_configs(recorded("list-configs.out"));
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].name, "0");
    EXPECT_EQ(configs[0].subvolume, "/pool1/share1");
    EXPECT_EQ(configs[1].name, "share2");
    EXPECT_EQ(configs[1].subvolume, "/pool1/my share") << "a blank inside the path stays";
    EXPECT_TRUE(kv::snapper::parse_configs(recorded("list-configs-empty.out")).empty());

    struct {
        const char *line;
        const char *path; // nullptr: no path
    } paths[] = {
        {"c..... /pool1/share1/a.txt", "/pool1/share1/a.txt"},
        {"+.... /pool1/share1/old five", "/pool1/share1/old five"}, // older snapper: five characters
        {".p.... /pool1/my share/x", "/pool1/my share/x"},
        {"c.....", nullptr},
        {"", nullptr},
        {" /leading", nullptr},
    };
    for (const auto &p : paths) {
        auto got = kv::snapper::status_path(p.line);
        EXPECT_EQ(got.has_value(), p.path != nullptr) << p.line;
        if (got && p.path) {
            EXPECT_EQ(*got, p.path);
        }
    }
    struct {
        const char *line, *path;
        bool directory, match;
    } matches[] = {
        {"c..... /pool1/share1/a.txt", "/pool1/share1/a.txt", false, true},
        {"+..... /pool1/share1/a.txt", "/pool1/share1/a.txt", false, true},
        {".p.... /pool1/share1/a.txt", "/pool1/share1/a.txt", false, false}, // permissions only
        {"-..... /pool1/share1/a.txt", "/pool1/share1/a.txt", false, false},
        {"c..... /pool1/share1/a.txt.bak", "/pool1/share1/a.txt", false, false},
        {"+..... /pool1/share1/docs/new.txt", "/pool1/share1/docs", true, true},
        {"-..... /pool1/share1/docs", "/pool1/share1/docs", true, true},
        {".p.... /pool1/share1/docs/x", "/pool1/share1/docs/", true, true},
        {"c..... /pool1/share1/docsx/y", "/pool1/share1/docs", true, false},
        {"c..... /pool1/share1/doc", "/pool1/share1/docs", true, false},
    };
    for (const auto &m : matches)
        EXPECT_EQ(kv::snapper::status_line_matches(m.line, m.path, m.directory), m.match)
            << m.line << " " << m.path;
}

class FakeSnapper : public ::testing::Test {
  protected:
    void SetUp() override { snapperfake::install(); }
};

TEST_F(FakeSnapper, ConfigsComeFromListConfigsAndAreMatchedExactly) {
    snapper_config *configs = nullptr;
    unsigned count = 99;
    ASSERT_EQ(snapper_get_configs(&configs, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(configs[1].name, "share2");
    EXPECT_STREQ(configs[1].subvolume, "/pool1/my share");
    for (unsigned i = 0; i < count; ++i) {
        free(configs[i].name);
        free(configs[i].subvolume);
    }
    free(configs);
    EXPECT_EQ(calls_of("snapper"), (std::vector<Args>{{"--table-style", "11", "list-configs"}}));

    char *name = reinterpret_cast<char *>(1);
    ASSERT_EQ(snapper_get_config_name("/pool1/my share", &name), 0);
    EXPECT_STREQ(name, "share2");
    free(name);
    name = reinterpret_cast<char *>(1);
    EXPECT_EQ(snapper_get_config_name("/pool1/share1/", &name), 2) << "no normalisation of a trailing slash";
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(snapper_get_config_name(nullptr, &name), 22);
    EXPECT_EQ(snapper_get_configs(nullptr, &count), 22);
}

TEST_F(FakeSnapper, ListGivesEveryRowInOrderAndFailuresAreNotEmptyLists) {
    snapper_snapshot *list = nullptr;
    unsigned count = 0;
    ASSERT_EQ(snapper_get_list("0", &list, &count), 0);
    EXPECT_EQ(count, 7u);
    int expected = 0;
    for (snapper_snapshot *s = list; s; s = s->next, ++expected)
        EXPECT_EQ(s->number, expected);
    EXPECT_EQ(expected, 7);
    EXPECT_STREQ(list->next->next->userdata, "snapshot=tues day");
    snapper_free_snapshot(list);
    EXPECT_EQ(calls_of("snapper").back(), (Args{"-c", "0", "--table-style", "0", "--iso", "list"}));

    // An unknown configuration is "not found"; a listing that breaks off is the tool's failure, never a
    // shorter list.
    list = reinterpret_cast<snapper_snapshot *>(8);
    count = 5;
    EXPECT_EQ(snapper_get_list("nosuch", &list, &count), 2);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list, reinterpret_cast<snapper_snapshot *>(8));
    kvtest::Answer broken = snapperfake::answer_of(snapperfake::list_args("0"), "list");
    broken.out = broken.out.substr(0, broken.out.find("\n3 "));
    broken.err = "Failure (error.something).\n";
    broken.status = 1;
    kvtest::answer("snapper", broken);
    EXPECT_EQ(snapper_get_list("0", &list, &count), 1);
    EXPECT_EQ(list, reinterpret_cast<snapper_snapshot *>(8));

    // snapper that cannot be run at all.
    kvtest::remove_path("/usr/bin/snapper");
    EXPECT_EQ(snapper_get_list("0", &list, &count), 8);
    unsigned n = 0;
    snapper_config *configs = nullptr;
    EXPECT_EQ(snapper_get_configs(&configs, &n), 8);
    EXPECT_EQ(snapper_get_list(nullptr, &list, &count), 22);
}

TEST_F(FakeSnapper, StatusLinesAreKeptWholeAndRangesAreNotTruncated) {
    kvtest::answer("snapper", snapperfake::answer_of({"-c", "0", "status", "1..2"}, "status-1-2"));
    char **lines = nullptr;
    unsigned count = 0;
    ASSERT_EQ(snapper_get_status("0", 1, 2, &lines, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(lines[0], "c..... /pool1/share1/a.txt");
    EXPECT_STREQ(lines[1], "+..... /pool1/share1/docs/new.txt");
    for (unsigned i = 0; i < count; ++i)
        free(lines[i]);
    free(lines);

    kvtest::clear_calls();
    kvtest::answer("snapper", snapperfake::answer_of({"-c", "0", "status"}, "status-bad"));
    // The largest number the interface takes (32 bits on armhf, 64 on amd64 and arm64) goes out whole.
    EXPECT_EQ(snapper_get_status("0", ULONG_MAX, 0, &lines, &count), 2) << "snapper: Snapshot not found";
    EXPECT_EQ(calls_of("snapper"),
              (std::vector<Args>{{"-c", "0", "status", std::to_string(ULONG_MAX) + "..0"}}));
    EXPECT_EQ(snapper_get_status(nullptr, 1, 2, &lines, &count), 22);
}

// The status answers of configuration 0 between its neighbouring snapshots: 1..2 and 2..3 and 3..0 as
// recorded, nothing changed between the others.
void answer_status_pairs() {
    for (const char *range : {"3..4", "4..5", "5..6"})
        kvtest::answer("snapper", {{"-c", "0", "status", range}, "", "", 0, {}});
    kvtest::answer("snapper", snapperfake::answer_of({"-c", "0", "status", "1..2"}, "status-1-2"));
    kvtest::answer("snapper", snapperfake::answer_of({"-c", "0", "status", "2..3"}, "status-2-3"));
    kvtest::answer("snapper", snapperfake::answer_of({"-c", "0", "status", "6..0"}, "status-3-0"));
}

TEST_F(FakeSnapper, FileVersionsCompareNeighboursUpToTheLiveSubvolume) {
    kvtest::make_dirs("/pool1/share1/docs");
    kvtest::write_file("/pool1/share1/a.txt", "three\n");
    answer_status_pairs();
    struct {
        const char *path;
        std::vector<int> versions;
    } cases[] = {
        {"/pool1/share1", {1, 2, 6}},    // every pair that changed anything
        {"/pool1/share1/docs", {1, 2}},  // new.txt made, report.txt removed
        {"/pool1/share1/a.txt", {1, 6}}, // content changed; the permission change of 2..3 is no version
    };
    for (const auto &c : cases) {
        kvtest::clear_calls();
        int *numbers = nullptr;
        unsigned count = 99;
        ASSERT_EQ(snapper_get_file_versions(c.path, &numbers, &count), 0) << c.path;
        EXPECT_EQ(std::vector<int>(numbers, numbers + count), c.versions) << c.path;
        free(numbers);
        std::vector<Args> want = {snapperfake::list_configs_args, snapperfake::list_args("0")};
        for (const char *range : {"1..2", "2..3", "3..4", "4..5", "5..6", "6..0"})
            want.push_back({"-c", "0", "status", range});
        EXPECT_EQ(calls_of("snapper"), want) << c.path;
    }

    // A configuration holding only the live row gives nothing and compares nothing.
    kvtest::make_dirs("/pool1/my share");
    kvtest::clear_calls();
    int *numbers = nullptr;
    unsigned count = 9;
    ASSERT_EQ(snapper_get_file_versions("/pool1/my share", &numbers, &count), 0);
    EXPECT_EQ(count, 0u);
    free(numbers);
    EXPECT_EQ(calls_of("snapper").size(), 2u);

    // No such path; a path no configuration covers; a comparison that fails ends the walk with its code.
    EXPECT_EQ(snapper_get_file_versions("/pool1/share1/missing", &numbers, &count), -1);
    kvtest::make_dirs("/elsewhere");
    EXPECT_EQ(snapper_get_file_versions("/elsewhere", &numbers, &count), 2);
    kvtest::answer("snapper", {{"-c", "0", "status", "2..3"}, "", "Snapshot '3' not found.\n", 1, {}});
    numbers = nullptr;
    EXPECT_EQ(snapper_get_file_versions("/pool1/share1", &numbers, &count), 2);
    EXPECT_EQ(std::vector<int>(numbers, numbers + count), (std::vector<int>{1}))
        << "found before the failure";
    free(numbers);
}

TEST_F(FakeSnapper, NamedSnapshotsAreFoundByExactUserdata) {
    struct {
        const char *name;
        int number; // 0: not found
    } cases[] = {
        {"monday", 1}, {"tues day", 2}, {"$(touch /tmp/pwned);*", 3},
        {"x | y", 4},                                // a "|" inside the last column
        {"before", 5}, {"mon", 0},      {"tues", 0}, // "snapshot=tues" followed by more text is another name
        {"", 0},                                     // row 0 has empty userdata but is no snapshot
    };
    for (const auto &c : cases) {
        int number = -7;
        EXPECT_EQ(snapper_get_snapshot_number("/pool1/share1", c.name, &number), c.number ? 0 : 2) << c.name;
        EXPECT_EQ(number, c.number ? c.number : -7) << c.name;
    }
    int number = 0;
    EXPECT_EQ(snapper_get_snapshot_number("/pool1/nosuch", "monday", &number), 2);
    EXPECT_EQ(snapper_get_snapshot_number("/pool1/share1", nullptr, &number), 22);

    char *path = nullptr;
    ASSERT_EQ(snapper_get_snapshot_path("/pool1/share1", "tues day", &path), 0);
    EXPECT_STREQ(path, "/pool1/share1/.snapshots/2/snapshot");
    free(path);
    path = reinterpret_cast<char *>(4);
    EXPECT_EQ(snapshot_get_path("/pool1/share1", nullptr, &path), -22);
    EXPECT_EQ(path, reinterpret_cast<char *>(4)) << "a NULL name leaves the output untouched";
    EXPECT_EQ(snapshot_get_path("/pool1/share1", "nosuch", &path), 2);
    EXPECT_EQ(path, nullptr);
    ASSERT_EQ(snapshot_get_path("/pool1/share1", "monday", &path), 0);
    EXPECT_STREQ(path, "/pool1/share1/.snapshots/1/snapshot");
    free(path);
}

TEST_F(FakeSnapper, FullListHoldsEveryConfigurationAndKeepsNodesMadeBeforeAnError) {
    snapper_list *list = nullptr;
    ASSERT_EQ(snapper_get_full_list(&list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->config->name, "0");
    unsigned n0 = 0;
    for (snapper_snapshot *s = list->snapshots; s; s = s->next)
        ++n0;
    EXPECT_EQ(n0, 7u);
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->next->config->subvolume, "/pool1/my share");
    EXPECT_EQ(list->next->snapshots->number, 0);
    EXPECT_EQ(list->next->next, nullptr);
    snapper_free_list(list);

    kvtest::answer("snapper", snapperfake::answer_of(snapperfake::list_args("share2"), "list-unknown"));
    list = nullptr;
    EXPECT_EQ(snapper_get_full_list(&list), 2);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->config->name, "0");
    EXPECT_EQ(list->next, nullptr);
    snapper_free_list(list);
    EXPECT_EQ(snapper_get_full_list(nullptr), 22);
}

} // namespace
