// SPDX-License-Identifier: LGPL-2.1-or-later
// What the VM scenario programs share: running a shell command line and reading what it printed, small
// text helpers, and the kernel name behind a device path.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vmscenario {

struct Result {
    int status;
    std::string out;
};

// The shell command that waits for udev, asked twice when the first request fails: the guest's udevd has once
// dropped a settle request's connection ("Failed to wait for daemon to reply: Broken pipe") while it worked
// through events, and a second request then waits as it should.
inline const std::string settle =
    "{ /sbin/udevadm settle --timeout=60 || /sbin/udevadm settle --timeout=60; }";

// A shell command line of the test itself with its output (stdout and stderr); status -1 when it died.
inline Result run(const std::string &cmd) {
    Result r{-1, {}};
    FILE *p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    return s.substr(b);
}

inline std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool exists(const std::string &path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// The guest's SATA disks in bay order (KV_DISKS), the first COUNT of them; fewer than COUNT gives an empty
// list.
inline std::vector<std::string> bay_disks(size_t count) {
    const char *v = std::getenv("KV_DISKS");
    std::istringstream in(v ? v : "");
    std::vector<std::string> disks;
    for (std::string d; in >> d;)
        disks.push_back(d);
    if (disks.size() < count)
        return {};
    disks.resize(count);
    return disks;
}

// One step of laying out a scenario's machine: the first step that fails keeps its command and output in
// ERROR, and every later step is skipped, so a test reports the cause rather than what followed from it.
inline bool setup_step(std::string &error, const std::string &cmd) {
    if (!error.empty())
        return false;
    Result r = run(cmd);
    if (r.status != 0)
        error = "`" + cmd + "` exited with " + std::to_string(r.status) + ": " + r.out;
    return r.status == 0;
}

// A system file kept before a scenario changes it (false when there is none) ...
inline bool keep(const std::string &path, std::string &text) {
    if (!exists(path))
        return false;
    text = slurp(path);
    return true;
}

// ... and put back afterwards, or removed when there was none.
inline void put_back(const std::string &path, bool had, const std::string &text) {
    if (had)
        std::ofstream(path, std::ios::trunc) << text;
    else
        ::unlink(path.c_str());
}

// The kernel name behind a device path (/dev/md/vmdata-0 -> md127).
inline std::string kname(const std::string &path) {
    char *real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return {};
    std::string s(real);
    std::free(real);
    return s.substr(s.rfind('/') + 1);
}

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

inline std::string words(const std::string &cmd) {
    std::string out;
    for (const std::string &l : lines_of(run(cmd).out))
        out += (out.empty() ? "" : " ") + trim(l);
    return out;
}

// The names in a directory (a member list under /sys/block/X/slaves, say) as a set: the kernel's names of
// disks follow probe order, which differs from boot to boot, so members are compared without their order.
inline std::set<std::string> dir_set(const std::string &path) {
    std::set<std::string> names;
    DIR *dir = ::opendir(path.c_str());
    if (!dir)
        return names;
    while (const struct dirent *e = ::readdir(dir))
        if (std::string n = e->d_name; n != "." && n != "..")
            names.insert(n);
    ::closedir(dir);
    return names;
}

// The entry of a NULL-terminated record list (disks, arrays, pools) with that name, or NULL.
template <typename T>
T *named(T **list, const std::string &name) {
    for (T **p = list; p && *p; ++p)
        if (name == (*p)->name)
            return *p;
    return nullptr;
}

// The names of a NULL-terminated record list, in list order.
template <typename T>
std::vector<std::string> names(T **list) {
    std::vector<std::string> n;
    for (T **p = list; p && *p; ++p)
        n.emplace_back((*p)->name);
    return n;
}

// An md attribute of an array (md127, "level"), without its line end.
inline std::string md_attr(const std::string &md, const std::string &attr) {
    return trim(slurp("/sys/block/" + md + "/md/" + attr));
}

} // namespace vmscenario
