// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil iscsi show [--json]: the LIO target's backstores, targets, portal groups, portals, LUNs, access
// lists and sessions, read from configfs.  CHAP secrets are never shown, only whether one is set.
#include "commands.hpp"
#include "iscsi.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace kvutil::iscsi {
namespace {

namespace fs = std::filesystem;

// A configfs value without the newline the kernel adds; nullopt when unreadable.  Attribute files hold at
// most a page.
std::optional<std::string> read_value(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string v(4096, '\0');
    in.read(v.data(), static_cast<std::streamsize>(v.size()));
    if (in.bad())
        return std::nullopt;
    v.resize(static_cast<size_t>(in.gcount()));
    while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
        v.pop_back();
    return v;
}

template <typename T>
std::optional<T> number(std::string_view s) {
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::optional<long> read_number(const fs::path &path) {
    std::optional<std::string> v = read_value(path);
    return v ? number<long>(*v) : std::nullopt;
}

// The number N of an entry named PREFIX + N.
std::optional<int> numbered(const std::string &name, std::string_view prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    return number<int>(std::string_view(name).substr(prefix.size()));
}

struct Entry {
    std::string name;
    fs::file_status status; // of the entry itself, links not followed
};

// The entries of a directory, sorted by name; empty when it cannot be read.
std::vector<Entry> entries(const fs::path &dir) {
    std::vector<Entry> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back({it->path().filename(), it->symlink_status(ec)});
    std::sort(out.begin(), out.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    return out;
}

std::string link_target(const fs::path &link) {
    std::error_code ec;
    fs::path p = fs::read_symlink(link, ec);
    return ec ? std::string() : p.string();
}

// "HBA/OBJECT" of a link to a storage object, whether the kernel shows it relative or absolute.
std::string object_of(const std::string &target) {
    fs::path p(target);
    return p.parent_path().filename().string() + "/" + p.filename().string();
}

void read_backstore(const fs::path &hba, const std::string &object, Tree &tree) {
    fs::path so = hba / object;
    Backstore b{hba.filename(), object, {}, {}, {}, {}, {}, {}, {}, {}};
    // "... File: PATH  Size: BYTES  Mode: MODE Async: N"; the path is what comes before the last size field.
    std::string info = read_value(so / "info").value_or("");
    size_t file = info.find("File: "), size = info.rfind("  Size: ");
    if (file != std::string::npos && size != std::string::npos && size >= file + 6) {
        b.file = info.substr(file + 6, size - file - 6);
        std::string_view rest = std::string_view(info).substr(size + 8);
        b.size = number<uint64_t>(rest.substr(0, rest.find(' ')));
    }
    if (size_t mode = info.find("Mode: "); mode != std::string::npos) {
        std::string_view rest = std::string_view(info).substr(mode + 6);
        b.mode = std::string(rest.substr(0, rest.find_first_of(" \n")));
    }
    constexpr std::string_view serial_label = "T10 VPD Unit Serial Number: ";
    std::string serial = read_value(so / "wwn/vpd_unit_serial").value_or("");
    b.serial = serial.rfind(serial_label, 0) == 0 ? serial.substr(serial_label.size()) : serial;
    b.enabled = read_number(so / "enable");
    b.write_cache = read_number(so / "attrib/emulate_write_cache");
    b.fua_write = read_number(so / "attrib/emulate_fua_write");
    b.thin = read_number(so / "attrib/emulate_tpu");
    tree.backstores.push_back(std::move(b));
}

template <typename T>
void by_number(std::vector<T> &v) {
    std::sort(v.begin(), v.end(), [](const T &a, const T &b) { return a.number < b.number; });
}

Acl read_acl(const fs::path &dir) {
    Acl a;
    a.initiator = dir.filename();
    a.user = read_value(dir / "auth/userid").value_or("");
    a.mutual_user = read_value(dir / "auth/userid_mutual").value_or("");
    // Only whether a secret is there leaves this function; the kernel shows a cleared one as empty.
    auto set = [](std::optional<std::string> v) { return v && !v->empty() && *v != "NULL"; };
    a.secret_set = set(read_value(dir / "auth/password"));
    a.mutual_secret_set = set(read_value(dir / "auth/password_mutual"));
    for (const Entry &e : entries(dir)) {
        std::optional<int> n = numbered(e.name, "lun_");
        if (!n || !fs::is_directory(e.status))
            continue;
        MappedLun m{*n, std::nullopt};
        for (const Entry &l : entries(dir / e.name))
            if (fs::is_symlink(l.status))
                m.lun = numbered(fs::path(link_target(dir / e.name / l.name)).filename(), "lun_");
        a.mapped.push_back(m);
    }
    by_number(a.mapped);
    return a;
}

Group read_group(const fs::path &dir, int tag) {
    Group g{tag,
            read_number(dir / "enable"),
            read_number(dir / "attrib/authentication"),
            read_number(dir / "attrib/generate_node_acls"),
            read_number(dir / "attrib/demo_mode_write_protect"),
            read_number(dir / "param/MaxConnections"),
            {},
            {},
            {}};
    for (const Entry &e : entries(dir / "np")) {
        // "ADDR:PORT", or "[ADDR]:PORT" for IPv6.
        size_t colon = e.name.rfind(':');
        std::optional<int> port = colon == std::string::npos
                                      ? std::nullopt
                                      : number<int>(std::string_view(e.name).substr(colon + 1));
        if (!port || !fs::is_directory(e.status))
            continue;
        std::string address = e.name.substr(0, colon);
        if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
            address = address.substr(1, address.size() - 2);
        g.portals.push_back({address, *port});
    }
    for (const Entry &e : entries(dir / "lun")) {
        std::optional<int> n = numbered(e.name, "lun_");
        if (!n || !fs::is_directory(e.status))
            continue;
        Lun l{*n, {}, {}};
        for (const Entry &x : entries(dir / "lun" / e.name))
            if (fs::is_symlink(x.status)) {
                l.link = x.name;
                l.backstore = object_of(link_target(dir / "lun" / e.name / x.name));
            }
        g.luns.push_back(l);
    }
    by_number(g.luns);
    for (const Entry &e : entries(dir / "acls"))
        if (fs::is_directory(e.status))
            g.acls.push_back(read_acl(dir / "acls" / e.name));
    return g;
}

Target read_target(const fs::path &dir) {
    Target t{dir.filename(), read_number(dir / "fabric_statistics/iscsi_instance/sessions"), {}};
    for (const Entry &e : entries(dir))
        if (std::optional<int> tag = numbered(e.name, "tpgt_"); tag && fs::is_directory(e.status))
            t.groups.push_back(read_group(dir / e.name, *tag));
    std::sort(t.groups.begin(), t.groups.end(), [](const Group &a, const Group &b) { return a.tag < b.tag; });
    return t;
}

// Text for a terminal: control characters shown as '?'.
std::string printable(std::string s) {
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return s;
}

std::string on_off(const std::optional<long> &v) {
    return v ? (*v ? "on" : "off") : "-";
}

std::string or_dash(const std::optional<long> &v) {
    return v ? std::to_string(*v) : "-";
}

std::string portal_name(const Portal &p) {
    std::string a = printable(p.address);
    return (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(p.port);
}

void print_text(const Tree &tree) {
    std::printf("backstores\n");
    for (const Backstore &b : tree.backstores)
        std::printf(
            "  %-28s %s  size %s  mode %s  serial %s  write cache %s  fua %s  thin %s  %s\n",
            printable(b.hba + "/" + b.object).c_str(), b.file.empty() ? "-" : printable(b.file).c_str(),
            b.size ? std::to_string(*b.size).c_str() : "-", b.mode.empty() ? "-" : printable(b.mode).c_str(),
            b.serial.empty() ? "-" : printable(b.serial).c_str(), on_off(b.write_cache).c_str(),
            on_off(b.fua_write).c_str(), on_off(b.thin).c_str(),
            b.enabled.value_or(0) == 1 ? "enabled" : "disabled");
    std::printf("targets\n");
    for (const Target &t : tree.targets) {
        std::printf("  %s  sessions %s\n", printable(t.name).c_str(), or_dash(t.sessions).c_str());
        for (const Group &g : t.groups) {
            std::printf(
                "    tpgt_%d  %s  authentication %s  demo mode %s  write protect %s  max connections %s\n",
                g.tag, g.enabled.value_or(0) == 1 ? "enabled" : "disabled", on_off(g.authentication).c_str(),
                on_off(g.demo_mode).c_str(), on_off(g.write_protect).c_str(),
                or_dash(g.max_connections).c_str());
            for (const Portal &p : g.portals)
                std::printf("      portal %s\n", portal_name(p).c_str());
            for (const Lun &l : g.luns)
                std::printf("      lun_%-3d %s -> %s\n", l.number,
                            l.link.empty() ? "-" : printable(l.link).c_str(),
                            l.backstore.empty() ? "-" : printable(l.backstore).c_str());
            for (const Acl &a : g.acls) {
                std::printf("      acl %s  chap %s (secret %s)  mutual chap %s (secret %s)\n",
                            printable(a.initiator).c_str(), a.user.empty() ? "-" : printable(a.user).c_str(),
                            a.secret_set ? "set" : "not set",
                            a.mutual_user.empty() ? "-" : printable(a.mutual_user).c_str(),
                            a.mutual_secret_set ? "set" : "not set");
                for (const MappedLun &m : a.mapped)
                    std::printf("        mapped lun_%d -> %s\n", m.number,
                                m.lun ? ("lun_" + std::to_string(*m.lun)).c_str() : "-");
            }
        }
    }
}

template <typename T>
nlohmann::json or_null(const std::optional<T> &v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json flag(const std::optional<long> &v) {
    return v ? nlohmann::json(*v != 0) : nlohmann::json(nullptr);
}

nlohmann::json to_json(const Tree &tree) {
    nlohmann::json out = {{"backstores", nlohmann::json::array()}, {"targets", nlohmann::json::array()}};
    for (const Backstore &b : tree.backstores)
        out["backstores"].push_back(backstore_json(b));
    for (const Target &t : tree.targets)
        out["targets"].push_back(target_json(t));
    return out;
}

constexpr char help[] =
    "Usage: kvutil iscsi show [--json]\n\n"
    "Shows what the kernel's LIO target serves: the fileio backstores (backing file, size, caching\n"
    "mode, unit serial, write cache, forced unit access and thin provisioning emulation), and for\n"
    "each iSCSI target its session count and portal groups, with their switches, portals, LUNs and\n"
    "initiator access lists (CHAP user names, whether a secret is set, mapped LUNs). Secrets are\n"
    "never shown.\n";

} // namespace

nlohmann::json backstore_json(const Backstore &b) {
    return {{"hba", b.hba},
            {"object", b.object},
            {"file", b.file},
            {"size", or_null(b.size)},
            {"mode", b.mode},
            {"serial", b.serial},
            {"enabled", flag(b.enabled)},
            {"write_cache", flag(b.write_cache)},
            {"fua_write", flag(b.fua_write)},
            {"thin", flag(b.thin)}};
}

nlohmann::json portal_json(const Portal &p) {
    return {{"address", p.address}, {"port", p.port}};
}

nlohmann::json lun_json(const Lun &l) {
    return {{"lun", l.number}, {"link", l.link}, {"backstore", l.backstore}};
}

nlohmann::json acl_json(const Acl &a) {
    nlohmann::json mapped = nlohmann::json::array();
    for (const MappedLun &m : a.mapped)
        mapped.push_back({{"mapped_lun", m.number}, {"lun", or_null(m.lun)}});
    return {{"initiator", a.initiator},
            {"chap", {{"user", a.user}, {"secret_set", a.secret_set}}},
            {"mutual_chap", {{"user", a.mutual_user}, {"secret_set", a.mutual_secret_set}}},
            {"mapped_luns", mapped}};
}

nlohmann::json group_json(const Group &g) {
    nlohmann::json portals = nlohmann::json::array(), luns = nlohmann::json::array(),
                   acls = nlohmann::json::array();
    for (const Portal &p : g.portals)
        portals.push_back(portal_json(p));
    for (const Lun &l : g.luns)
        luns.push_back(lun_json(l));
    for (const Acl &a : g.acls)
        acls.push_back(acl_json(a));
    return {{"tag", g.tag},
            {"enabled", flag(g.enabled)},
            {"authentication", flag(g.authentication)},
            {"demo_mode", flag(g.demo_mode)},
            {"write_protect", flag(g.write_protect)},
            {"max_connections", or_null(g.max_connections)},
            {"portals", portals},
            {"luns", luns},
            {"acls", acls}};
}

nlohmann::json target_json(const Target &t) {
    nlohmann::json groups = nlohmann::json::array();
    for (const Group &g : t.groups)
        groups.push_back(group_json(g));
    return {{"name", t.name}, {"sessions", or_null(t.sessions)}, {"groups", groups}};
}

std::optional<Tree> read_tree() {
    fs::path root(target_tree);
    std::error_code ec;
    if (!fs::is_directory(root / "core", ec))
        return std::nullopt;
    Tree tree;
    for (const Entry &hba : entries(root / "core")) {
        if (!numbered(hba.name, "fileio_") || !fs::is_directory(hba.status))
            continue;
        for (const Entry &so : entries(root / "core" / hba.name))
            if (fs::is_directory(so.status))
                read_backstore(root / "core" / hba.name, so.name, tree);
    }
    std::sort(tree.backstores.begin(), tree.backstores.end(), [](const Backstore &a, const Backstore &b) {
        return *numbered(a.hba, "fileio_") < *numbered(b.hba, "fileio_");
    });
    // The iSCSI tree holds the targets and the discovery credentials.
    for (const Entry &t : entries(root / "iscsi"))
        if (fs::is_directory(t.status) && t.name != "discovery_auth")
            tree.targets.push_back(read_target(root / "iscsi" / t.name));
    return tree;
}

int run_show(int argc, char **argv) {
    bool json = false;
    if (std::optional<int> done = parse_args(argc, argv, {{"--json", &json}}, help))
        return *done;
    std::optional<Tree> tree = read_tree();
    if (!tree) {
        std::fprintf(stderr, "kvutil: iscsi show: the kernel offers no LIO target (%s/core)\n", target_tree);
        return 1;
    }
    if (json)
        std::printf("%s\n",
                    to_json(*tree).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    else
        print_text(*tree);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace kvutil::iscsi
