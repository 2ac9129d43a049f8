// SPDX-License-Identifier: LGPL-2.1-or-later
// Trimming, bounded copying and formatting, and text cleaning.
#include "common/strings.hpp"
#include "kavari.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Feeds small tables of inputs to the string helpers and compares the resulting text, the return
// value and, for the bounded copies, the byte just past the limit. Helpers that edit in place work
// on a local buffer that is refilled before each call, because the previous call has already
// changed it. Null pointers, empty text, exact fits and full buffers are covered alongside
// ordinary text.
struct TrimCase {
    const char *in;
    const char *trimmed; // trim: trailing white space only
    const char *both;    // stringtrim and compact_string: both ends
};

TEST(Strings, TrimFamily) {
    const TrimCase cases[] = {
        {"", "", ""},
        {"   ", "", ""},
        {"abc", "abc", "abc"},
        {"  x ", "  x", "x"},
        {"\t\n\v\f\r a b \r\n", "\t\n\v\f\r a b", "a b"},
        {"a\n", "a", "a"},
        {"\n", "", ""},
        // Only the POSIX white-space class counts, whatever the locale: a no-break space byte stays.
        {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char buf[64];
        strcpy(buf, c.in);
        EXPECT_EQ(trim(buf), buf);
        EXPECT_STREQ(buf, c.trimmed);

        strcpy(buf, c.in);
        // This compares pointers, so leading white space has to go by moving the text to the
        // front: "  x " leaves 'x' at buf[0].
        EXPECT_EQ(stringtrim(buf), buf);
        EXPECT_STREQ(buf, c.both);

        strcpy(buf, c.in);
        // Unlike the other two in-place helpers, this one returns the new length, which is 0 for
        // null.
        EXPECT_EQ(compact_string(buf), static_cast<int>(strlen(c.both)));
        EXPECT_STREQ(buf, c.both);

        EXPECT_EQ(kv::strip(c.in), c.both);
    }
    EXPECT_EQ(trim(nullptr), nullptr);
    EXPECT_EQ(stringtrim(nullptr), nullptr);
    EXPECT_EQ(compact_string(nullptr), 0);
}

TEST(Strings, LowerCaseAndSterilize) {
    char text[] = "MiXeD 123 \xc3\x84Z";
    EXPECT_EQ(strtolower(text), text);
    // Only ASCII letters change; the two bytes of the UTF-8 letter stay as they are.
    EXPECT_STREQ(text, "mixed 123 \xc3\x84z");
    EXPECT_EQ(strtolower(nullptr), nullptr);

    char out[] = "line one\nline two\n\nend";
    EXPECT_EQ(syslog_sterilize(out), out);
    EXPECT_STREQ(out, "line one;line two;;end");
}

struct CopyCase {
    const char *dst; // initial destination text (strncat_safe)
    const char *src;
    // Must stay below 16, because the loops read buf[size] in a 16-byte buffer.
    size_t size;
    const char *expect; // nullptr: the call returns NULL
};

TEST(Strings, BoundedCopyAndAppend) {
    const CopyCase copies[] = {
        {"", "abc", 10, "abc"},
        {"", "abcdef", 4, "abc"},
        // Exact fit of text and NUL, and one byte less.
        {"", "abc", 4, "abc"},
        {"", "abc", 3, "ab"},
        {"", "abc", 1, ""},
        {"", nullptr, 5, ""},
    };
    for (const auto &c : copies) {
        SCOPED_TRACE(c.src ? c.src : "(null)");
        char buf[16];
        // The filler makes a stray write visible: with size 4, "abcdef" may touch buf[0] to
        // buf[3], and buf[4] must still be 'Z'.
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(strncpyt(buf, c.src, c.size), buf);
        EXPECT_STREQ(buf, c.expect);
        EXPECT_EQ(buf[c.size], 'Z') << "wrote past the size";
    }

    // Here the size is that of the whole destination, not the room left: "ab" plus "cdef" at size
    // 5 gives "abcd" and the NUL.
    const CopyCase appends[] = {
        {"ab", "cd", 10, "abcd"}, {"ab", "cdef", 5, "abcd"},    {"abcd", "x", 5, "abcd"},
        {"ab", "cd", 5, "abcd"},  {"ab", "cd", 4, "abc"},       {"", "", 1, ""},
        {"ab", "cd", 0, nullptr}, {"ab", nullptr, 10, nullptr},
    };
    for (const auto &c : appends) {
        SCOPED_TRACE(std::string(c.dst) + "+" + (c.src ? c.src : "(null)"));
        char buf[16];
        memset(buf, 'Z', sizeof buf);
        strcpy(buf, c.dst);
        char *r = strncat_safe(buf, c.src, c.size);
        // A zero size or null source is refused with the destination unchanged, whereas a full
        // destination still returns buf.
        if (!c.expect) {
            EXPECT_EQ(r, nullptr);
            EXPECT_STREQ(buf, c.dst);
            continue;
        }
        EXPECT_EQ(r, buf);
        EXPECT_STREQ(buf, c.expect);
        EXPECT_EQ(buf[c.size], 'Z') << "wrote past the size";
    }
    EXPECT_EQ(strncat_safe(nullptr, "x", 4), nullptr);
}

TEST(Strings, StrcatfStopsQuietlyWhenFull) {
    char buf[10];
    size_t pos = 0;
    EXPECT_EQ(strcatf(buf, &pos, sizeof buf, "%d", 1234), 4);
    EXPECT_EQ(strcatf(buf, &pos, sizeof buf, "%s", "5678"), 4);
    EXPECT_EQ(pos, 8u);
    EXPECT_STREQ(buf, "12345678");

    // With 8 of 10 bytes used, only 'a' and the NUL fit. The return value is still the untruncated
    // length 4, and pos becomes the buffer size, 10, not the text length, 9.
    EXPECT_EQ(strcatf(buf, &pos, sizeof buf, "%s", "abcd"), 4);
    EXPECT_STREQ(buf, "12345678a");
    EXPECT_EQ(pos, 10u);

    // Once pos equals the size, further calls write nothing and return 0.
    EXPECT_EQ(strcatf(buf, &pos, sizeof buf, "%s", "more"), 0);
    EXPECT_STREQ(buf, "12345678a");
    EXPECT_EQ(pos, 10u);

    // A text of exactly the room left is cut by its last character and fills the buffer.
    pos = 7;
    EXPECT_EQ(strcatf(buf, &pos, sizeof buf, "xyz"), 3);
    EXPECT_STREQ(buf, "1234567xy");
    EXPECT_EQ(pos, 10u);
}

struct XmlCase {
    const char *in;
    const char *out;
};

// A text that does not fit is no text at all: a path or command line cut short would name something else.
TEST(Strings, FormatToRefusesWhatDoesNotFit) {
    struct Case {
        size_t size;
        const char *name;
        bool fits;
        const char *held;
    };
    const Case cases[] = {
        {16, "sda", true, "/dev/sda"}, {9, "sda", true, "/dev/sda"}, // exactly the text and its NUL
        {8, "sda", false, ""},                             // one byte short: "/dev/sd" would be another disk
        {9, "sdab", false, ""},        {1, "", false, ""}, // "/dev/" needs room too
    };
    for (const Case &c : cases) {
        char buf[32];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(kv::format_to(buf, c.size, "/dev/%s", c.name), c.fits) << c.size << " " << c.name;
        EXPECT_STREQ(buf, c.held) << c.size << " " << c.name;
        EXPECT_EQ(buf[c.size], 'x') << "wrote past the given size";
    }
    char untouched[4] = "abc";
    EXPECT_FALSE(kv::format_to(untouched, 0, "%s", "x"));
    EXPECT_STREQ(untouched, "abc");
}

// An ampersand is escaped even where it already begins an entity, so escaping a text twice changes
// it again.
TEST(Strings, EscapeForXml) {
    const XmlCase cases[] = {
        {"<", "&lt;"},
        {"'", "&apos;"},
        {"a&b\"c>d", "a&amp;b&quot;c&gt;d"},
        {"&amp;", "&amp;amp;"},
        {"plain text", "plain text"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // The result is a heap copy the caller must release with free; the smart pointer does so
        // even if an assertion leaves the test early.
        std::unique_ptr<char, decltype(&free)> r(escape_for_xml(c.in), free);
        ASSERT_NE(r, nullptr);
        EXPECT_NE(r.get(), c.in) << "must be a new copy";
        EXPECT_STREQ(r.get(), c.out);
    }
}

TEST(Strings, CelsiusToFahrenheit) {
    const std::pair<float, float> cases[] = {
        {100.0f, 212.0f}, {-40.0f, -40.0f}, {0.0f, 32.0f}, {37.0f, 98.6f}};
    for (const auto &[c, f] : cases)
        EXPECT_FLOAT_EQ(celcius_to_farenheit(c), f) << c;
}

} // namespace
