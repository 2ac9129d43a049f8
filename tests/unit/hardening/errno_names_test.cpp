// SPDX-License-Identifier: LGPL-2.1-or-later
// Error numbers are written by name in the library's sources: a negative number other than -1 (the plain
// failure) where a result is returned, compared or passed on, or errno set to or compared with a number, is
// a literal errno (or one of the interface's own result codes, which kavari.h names). The one place a
// number may stand is the definition of a named code in a header (constexpr NAME = -N;). The scan reads
// every source under src/ and tools/kvutil/ with comments, string and character literals taken out.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The text with comments, string literals and character literals blanked; line breaks stay so that line
// numbers still match.
std::string code_only(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n')
                ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            size_t end = text.find("*/", i + 2);
            end = end == std::string::npos ? text.size() : end + 2;
            for (; i < end; ++i)
                if (text[i] == '\n')
                    out += '\n';
            out += ' ';
        } else if (c == '"' || c == '\'') {
            // A raw string's body is skipped up to its closing delimiter.
            if (c == '"' && i > 0 && text[i - 1] == 'R') {
                size_t open = text.find('(', i);
                std::string close = ")" + text.substr(i + 1, open - i - 1) + "\"";
                size_t end = text.find(close, open);
                end = end == std::string::npos ? text.size() : end + close.size();
                for (; i < end; ++i)
                    if (text[i] == '\n')
                        out += '\n';
                out += "\"\"";
                continue;
            }
            ++i;
            while (i < text.size() && text[i] != c && text[i] != '\n') {
                if (text[i] == '\\')
                    ++i;
                ++i;
            }
            ++i;
            out += "\"\"";
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

bool ident_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The word that ends just before position AT (after blanks), or "".
std::string word_before(const std::string &line, size_t at) {
    size_t end = at;
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t'))
        --end;
    size_t start = end;
    while (start > 0 && ident_char(line[start - 1]))
        --start;
    return line.substr(start, end - start);
}

// A named code defined in a header: "constexpr int write_open_failed = -2;".
bool names_a_code(const std::string &line) {
    static const std::regex definition(
        R"(^\s*(inline\s+)?constexpr\s+[A-Za-z_][\w:]*\s+[A-Za-z_]\w*\s*=\s*-[0-9]+\s*;)");
    return std::regex_search(line, definition);
}

// What in one line of code is a literal error number: each finding is the literal as written.
std::vector<std::string> literal_errnos(const std::string &line, bool header) {
    std::vector<std::string> found;
    if (header && names_a_code(line))
        return found;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '-' || i + 1 >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i + 1])))
            continue;
        // A unary minus: after an operator or an opening bracket, or after return or case; a subtraction
        // follows an operand.
        size_t p = i;
        while (p > 0 && (line[p - 1] == ' ' || line[p - 1] == '\t'))
            --p;
        char before = p > 0 ? line[p - 1] : '\0';
        if (ident_char(before) || before == ')' || before == ']' || before == '-') {
            std::string w = word_before(line, p);
            if (w != "return" && w != "case" && w != "co_return")
                continue;
        }
        size_t end = i + 1;
        while (end < line.size() && (ident_char(line[end]) || line[end] == '.'))
            ++end;
        std::string number = line.substr(i + 1, end - i - 1);
        bool decimal = number.find_first_not_of("0123456789") == std::string::npos;
        if (!decimal || number == "0" || number == "1")
            continue; // a fraction, a hexadecimal or suffixed constant, or the plain failure -1
        found.push_back("-" + number);
    }
    // errno set to or compared with a number other than 0.
    for (size_t at = line.find("errno"); at != std::string::npos; at = line.find("errno", at + 5)) {
        if ((at > 0 && ident_char(line[at - 1])) || (at + 5 < line.size() && ident_char(line[at + 5])))
            continue;
        size_t p = at + 5;
        while (p < line.size() && line[p] == ' ')
            ++p;
        if (line.compare(p, 2, "==") == 0 || line.compare(p, 2, "!=") == 0)
            p += 2;
        else if (p < line.size() && line[p] == '=')
            p += 1;
        else
            continue;
        while (p < line.size() && line[p] == ' ')
            ++p;
        size_t end = p;
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])))
            ++end;
        if (end > p && !(end == p + 1 && line[p] == '0'))
            found.push_back(line.substr(at, end - at));
    }
    return found;
}

struct Case {
    const char *source;
    std::vector<std::string> expected;
    bool header = false;
};

TEST(ErrnoNames, TheScanFindsLiteralErrnosAndNothingElse) {
    const Case cases[] = {
        {"return -22;", {"-22"}},
        {"    return -2;", {"-2"}},
        {"return -EINVAL;", {}},
        {"return -1;", {}},
        {"case -5:", {"-5"}},
        {"if (r == -22 || r == -19)", {"-22", "-19"}},
        {"return read_int64_at(path).value_or(-22);", {"-22"}},
        {"return guarded(f, -12);", {"-12"}},
        {"constexpr int held = -16;", {"-16"}},
        {"constexpr int write_open_failed = -2; // the file could not be opened", {}, true},
        {"inline constexpr int no_port = -2;", {}, true},
        {"constexpr int a = -2, b = -3;", {"-2", "-3"}, true},
        {"constexpr int limit() { return -22; }", {"-22"}, true},
        {"    return -22;", {"-22"}, true},
        {"return ok ? 0 : -6;", {"-6"}},
        {"p.slot = e > 0 ? e - 1 : -1;", {}},
        {"int n = a - 2, m = b-3;", {}},
        {"v[i] = w[j -2];", {}},
        {"float f = -40.0f;", {}},
        {"x = -0x10;", {}},
        {"// return -22;", {}},
        {"return -22; /* -19 */", {"-22"}},
        {"log(\"exit -2\"); s = '-';", {}},
        {"errno = 16;", {"errno = 16"}},
        {"if (errno == 2)", {"errno == 2"}},
        {"errno = 0;", {}},
        {"if (errno != ENOENT)", {}},
        {"saved_errno = 5;", {}},
    };
    for (const Case &c : cases) {
        std::istringstream lines(code_only(c.source));
        std::vector<std::string> found;
        for (std::string line; std::getline(lines, line);)
            for (std::string &f : literal_errnos(line, c.header))
                found.push_back(f);
        EXPECT_EQ(found, c.expected) << c.source;
    }
}

TEST(ErrnoNames, CommentsAndLiteralsDoNotCount) {
    EXPECT_EQ(code_only("a /* x\n -22 */ b"), "a \n  b");
    EXPECT_EQ(code_only("s = \"a \\\" -2\"; t"), "s = \"\"; t");
    EXPECT_EQ(code_only("r = R\"(-22 \" )\"; u"), "r = R\"\"; u");
}

// Every finding in the C++ sources under DIR of the tree, as "path:line: literal".
std::vector<std::string> findings_under(const std::string &dir, size_t *files) {
    const std::filesystem::path root(KVTEST_SOURCE_DIR);
    std::vector<std::string> findings;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root / dir)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h"))
            continue;
        ++*files;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        std::istringstream lines(code_only(text.str()));
        const bool header = ext != ".cpp";
        int number = 0;
        for (std::string line; std::getline(lines, line);) {
            ++number;
            for (const std::string &f : literal_errnos(line, header))
                findings.push_back(entry.path().lexically_relative(root).string() + ":" +
                                   std::to_string(number) + ": " + f);
        }
    }
    return findings;
}

// The library and kvutil, which sees the library's results.
TEST(ErrnoNames, TheSourcesNameEveryErrno) {
    const struct {
        const char *dir;
        size_t at_least; // files: the tree is where the build says it is
    } trees[] = {{"src", 50}, {"tools/kvutil", 10}};
    for (const auto &t : trees) {
        ASSERT_TRUE(std::filesystem::is_directory(std::filesystem::path(KVTEST_SOURCE_DIR) / t.dir)) << t.dir;
        size_t files = 0;
        std::vector<std::string> findings = findings_under(t.dir, &files);
        EXPECT_GT(files, t.at_least) << t.dir;
        std::string report;
        for (const std::string &f : findings)
            report += f + "\n";
        EXPECT_TRUE(findings.empty()) << findings.size() << " literal error numbers; write them by name:\n"
                                      << report;
    }
}

} // namespace
