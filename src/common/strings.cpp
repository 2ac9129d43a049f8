// SPDX-License-Identifier: LGPL-2.1-or-later
// In-place trimming, bounded copying and formatting into fixed-size buffers, and text cleaning for syslog and
// XML.
#include "common/strings.hpp"

#include "kavari.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kv {

// An empty or all-space text ends as an empty view, since both loops test for empty before they
// look at a character. The result points into the caller's text and is not NUL-terminated.
std::string_view strip(std::string_view s) noexcept {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string shell_quote(std::string_view text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

bool format_to(char *buf, size_t size, const char *fmt, ...) noexcept {
    if (!buf || size == 0)
        return false;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buf[0] = '\0';
        return false;
    }
    return true;
}

} // namespace kv

namespace {

// Characters that XML text must carry as entities; the first match wins.
struct XmlEntity {
    char c;
    const char *name;
};
constexpr XmlEntity xml_entities[] = {{'&', "amp"}, {'<', "lt"}, {'>', "gt"}, {'"', "quot"}, {'\'', "apos"}};

const XmlEntity *xml_entity(char c) {
    for (const auto &e : xml_entities)
        if (e.c == c)
            return &e;
    return nullptr;
}

// Cuts trailing white space, down to and including the first character.
size_t cut_trailing_space(char *s) {
    size_t len = strlen(s);
    while (len > 0 && kv::is_space(s[len - 1]))
        --len;
    s[len] = '\0';
    return len;
}

} // namespace

extern "C" {

// Leading white space stays; stringtrim and compact_string remove both ends.
char *trim(char *s) {
    if (s)
        cut_trailing_space(s);
    return s;
}

char *stringtrim(char *s) {
    if (!s)
        return nullptr;
    std::string_view t = kv::strip(s);
    // Source and target overlap in the same buffer, so memcpy would not do here.
    memmove(s, t.data(), t.size());
    s[t.size()] = '\0';
    return s;
}

int compact_string(char *s) {
    if (!s)
        return 0;
    size_t len = cut_trailing_space(s);
    size_t lead = 0;
    while (lead < len && kv::is_space(s[lead]))
        ++lead;
    // The extra byte moves the terminator along: "  ab " is cut to length 4 with lead 2, so 3
    // bytes move and 2 is returned.
    memmove(s, s + lead, len - lead + 1);
    return static_cast<int>(len - lead);
}

char *strtolower(char *s) {
    for (char *p = s; p && *p; ++p)
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
    return s;
}

char *strncpyt(char *dst, const char *src, size_t size) {
    if (!dst || size == 0)
        return dst;
    // strncpy leaves no terminator when src has size or more characters, hence the forced one in
    // the last byte. A null src gives an empty string.
    strncpy(dst, src ? src : "", size);
    dst[size - 1] = '\0';
    return dst;
}

// Here size is the whole buffer of dst, unlike strncat's count. With size 8 and "abcde" in dst, at
// most 2 characters are added.
char *strncat_safe(char *dst, const char *src, size_t size) {
    if (!dst || !src || size == 0)
        return nullptr;
    size_t len = strnlen(dst, size);
    if (len >= size - 1)
        return dst;
    size_t n = strnlen(src, size - len - 1);
    memcpy(dst + len, src, n);
    dst[len + n] = '\0';
    return dst;
}

int strcatf(char *buf, size_t *pos, size_t size, const char *fmt, ...) {
    if (!buf || !pos || !fmt || *pos >= size)
        return 0;
    size_t room = size - *pos;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *pos, room, fmt, ap);
    va_end(ap);
    if (n < 0)
        return n;
    // A truncated text fills the buffer, so later calls write nothing.
    *pos = static_cast<size_t>(n) <= room ? *pos + static_cast<size_t>(n) : size;
    // This is the untruncated length, so it can exceed what was stored: with room 4, "abcd" stores
    // "abc", returns 4 and moves *pos to size.
    return n;
}

char *syslog_sterilize(char *s) {
    for (char *p = s; p && *p; ++p)
        if (*p == '\n')
            *p = ';';
    return s;
}

char *escape_for_xml(const char *s) {
    if (!s)
        return nullptr;
    size_t len = 0;
    bool escaped = false;
    for (const char *p = s; *p; ++p) {
        const XmlEntity *e = xml_entity(*p);
        // The 2 counts the ampersand and semicolon: '<' becomes 4 characters. This pass must count
        // exactly what the second one writes.
        len += e ? strlen(e->name) + 2 : 1;
        escaped = escaped || e;
    }
    // Either way the caller gets a heap copy to free.
    if (!escaped)
        return strdup(s);
    char *out = static_cast<char *>(malloc(len + 1));
    if (!out)
        return nullptr;
    char *o = out;
    for (const char *p = s; *p; ++p) {
        if (const XmlEntity *e = xml_entity(*p)) {
            size_t n = strlen(e->name);
            *o++ = '&';
            memcpy(o, e->name, n);
            o += n;
            *o++ = ';';
        } else {
            *o++ = *p;
        }
    }
    *o = '\0';
    return out;
}

float celcius_to_farenheit(float celsius) {
    return celsius * 9.0f / 5.0f + 32.0f;
}

} // extern "C"
