// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil iscsi SUBJECT VERB ...: the LIO target's backstores, targets, portals, LUNs, access lists, CHAP
// credentials and switches, changed through the library; and "iscsi show", what the kernel serves.
//
// CHAP secrets never appear on the command line, where every user of the machine could read them: they are
// read from standard input.
#include "iscsi.hpp"
#include "commands.hpp"
#include "kavari.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace kvutil::iscsi {
namespace {

constexpr char help[] =
    "Usage: kvutil iscsi SUBJECT VERB [ARGS...] [OPTIONS]\n\n"
    "The kernel's LIO target: fileio backstores, iSCSI targets and their portal groups, portals,\n"
    "LUNs and initiator access lists.\n\n"
    "  show [--json]                                what the target serves (see iscsi show --help)\n"
    "  backstore create HBA FILE SERIAL [--size BYTES] [--caching TYPE] [--thin] [--block-size BYTES]\n"
    "                                               a backstore fileio_N on FILE (size: the file's own)\n"
    "  backstore resize HBA BYTES                   a new size (the backing file is not changed)\n"
    "  backstore delete HBA                         remove a backstore no LUN links to (refused while\n"
    "                                               one does)\n"
    "  target create IQN [--tag N]                  a target and its portal group\n"
    "  target enable|disable IQN [--tag N]          switch the portal group on or off\n"
    "  target delete IQN                            remove a target with all its groups\n"
    "  portal add|del IQN ADDRESS [--port P] [--tag N]\n"
    "                                               a portal, IPv4 or IPv6 (port 3260 unless given)\n"
    "  portal set IQN [ADDRESS...] [--port P] [--tag N]\n"
    "                                               exactly these addresses (others removed)\n"
    "  lun add IQN LUN LINK HBA [--tag N]           LUN number LUN linked (by the name LINK) to HBA\n"
    "  lun del IQN LUN [--tag N]                    remove a LUN\n"
    "  acl add IQN INITIATOR [LUN...] [--tag N]     an access list, mapping each LUN n as mapped LUN n\n"
    "  acl del IQN INITIATOR [--tag N]              remove an access list\n"
    "  chap set|mutual IQN INITIATOR USER [--tag N] the CHAP credentials the initiator presents (set)\n"
    "                                               or the target presents (mutual); the secret is the\n"
    "                                               first line of standard input, an empty one clears it\n"
    "  auth on|off IQN [--tag N]                    require authentication or not\n"
    "  demo on|off IQN [--tag N]                    admit any initiator without an access list\n"
    "  teardown                                     remove every target, then every backstore\n\n"
    "Portals, LUNs and access lists go only onto a portal group that exists; target create makes it\n"
    "and refuses one that exists already.\n"
    "The portal group tag is 1 unless --tag is given. Caching types: 1 writes reach the file before\n"
    "they complete (the default), 2 buffered without a write cache shown to initiators, 3 buffered.\n"
    "Exit status: 0 done, 1 the change failed, 2 a usage error.\n";

// The options a verb may take; a value option takes the word after it.
struct Options {
    int tag = 1;
    int port = 3260;
    int caching = 1;
    int block_size = 512;
    const char *size = nullptr;
    bool thin = false;
    bool json = false; // print what was made as kvutil iscsi show --json shows it
};

enum Allow : unsigned { TAG = 1, PORT = 2, BACKSTORE = 4 };

bool parse_number(const char *s, long long min, long long max, long long *out) {
    std::string_view v(s);
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), *out);
    return ec == std::errc() && end == v.data() + v.size() && !v.empty() && *out >= min && *out <= max;
}

// What a verb was given: its words (IQN, names, numbers) and options.
struct Call {
    std::string name; // "iscsi SUBJECT VERB", for messages
    std::vector<const char *> words;
    Options opt;
    std::string object = {}; // what the verb changes, for messages: "backstore fileio_0", "target IQN"
};

// Splits argv (from the word after the verb on) into words and options; the exit status when it ends here.
std::optional<int> parse(int argc, char **argv, unsigned allow, Call &call) {
    for (int i = 0; i < argc; ++i) {
        const char *a = argv[i];
        if (a[0] != '-' || a[1] == '\0') {
            call.words.push_back(a);
            continue;
        }
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
            std::fputs(help, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (!std::strcmp(a, "--json")) {
            call.opt.json = true;
            continue;
        }
        if ((allow & BACKSTORE) && !std::strcmp(a, "--thin")) {
            call.opt.thin = true;
            continue;
        }
        struct Value {
            const char *name;
            unsigned allowed;
            long long min, max;
            int *out;
        } values[] = {{"--tag", TAG, 1, 255, &call.opt.tag},
                      {"--port", PORT, 1, 65534, &call.opt.port},
                      {"--caching", BACKSTORE, 0, 1 << 30, &call.opt.caching},
                      {"--block-size", BACKSTORE, 512, 1 << 20, &call.opt.block_size}};
        const Value *v = nullptr;
        for (const Value &x : values)
            if ((allow & x.allowed) && !std::strcmp(a, x.name))
                v = &x;
        bool size = (allow & BACKSTORE) && !std::strcmp(a, "--size");
        if (!v && !size)
            return usage_error("%s: unknown argument '%s' (see kvutil iscsi --help)", call.name.c_str(), a);
        if (++i == argc)
            return usage_error("%s: %s takes a value", call.name.c_str(), a);
        if (size) {
            call.opt.size = argv[i];
            continue;
        }
        long long n;
        if (!parse_number(argv[i], v->min, v->max, &n))
            return usage_error("%s: %s takes a number from %lld to %lld, not '%s'", call.name.c_str(), a,
                               v->min, v->max, argv[i]);
        *v->out = static_cast<int>(n);
    }
    return std::nullopt;
}

// The library's result as the command's exit status, with a message naming what failed and why.
int done(const Call &call, int result) {
    if (result == 0)
        return 0;
    const std::string what = call.object.empty() ? std::string() : call.object + ": ";
    if (result == -ENODEV)
        std::fprintf(stderr, "kvutil: %s: no %s\n", call.name.c_str(),
                     call.object.empty() ? "such object in the LIO target" : call.object.c_str());
    else if (result < -1)
        std::fprintf(stderr, "kvutil: %s: %s%s\n", call.name.c_str(), what.c_str(), std::strerror(-result));
    else
        std::fprintf(stderr, "kvutil: %s: %sthe kernel's LIO target refused the change\n", call.name.c_str(),
                     what.c_str());
    // The words were checked before: a value the kernel still finds invalid is one it takes no such.
    return result == -EINVAL ? invalid_operand : 1;
}

// An iSCSI qualified name as targets and initiators carry it: "iqn.", then letters, digits, '.', '-' and ':'
// (at most 223 bytes); initiators may also be named "eui." or "naa." and hex digits.
bool iscsi_name(std::string_view name, bool initiator) {
    const bool iqn = name.rfind("iqn.", 0) == 0;
    if (!iqn && !(initiator && (name.rfind("eui.", 0) == 0 || name.rfind("naa.", 0) == 0)))
        return false;
    if (name.size() <= 4 || name.size() > 223 || name.find("..") != std::string_view::npos)
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':')
            return false;
    return true;
}

// A backstore name: fileio_0 to fileio_255.
bool backstore_name(std::string_view name) {
    long long n;
    return name.rfind("fileio_", 0) == 0 && name.size() > 7 && (name.size() == 8 || name[7] != '0') &&
           parse_number(std::string(name.substr(7)).c_str(), 0, 255, &n);
}

// A portal address: IPv4, or IPv6 with or without brackets.
bool portal_address(std::string_view text) {
    std::string a(text);
    if (a.size() > 2 && a.front() == '[' && a.back() == ']')
        a = a.substr(1, a.size() - 2);
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, a.c_str(), buf) == 1 || inet_pton(AF_INET6, a.c_str(), buf) == 1;
}

// Checks the names and addresses among the verb's words before anything is asked of the library, and
// notes what the verb changes; the exit status when a word is invalid.
std::optional<int> check_words(const std::string &subject, const std::string &verb, Call &c) {
    const auto &w = c.words;
    auto bad = [&](const char *word, const char *rule) {
        return usage_error("%s: '%s' is not %s", c.name.c_str(), word, rule);
    };
    constexpr const char *iqn_rule = "a target name (an IQN: \"iqn.\" and letters, digits, '.', '-', ':')";
    if (subject == "backstore") {
        if (!w.empty() && !backstore_name(w[0]))
            return usage_error("%s: '%s': backstore names are fileio_0 to fileio_255", c.name.c_str(), w[0]);
        if (!w.empty())
            c.object = std::string("backstore ") + w[0];
        return std::nullopt;
    }
    if (w.empty())
        return std::nullopt;
    if (!iscsi_name(w[0], false))
        return bad(w[0], iqn_rule);
    c.object = std::string("target ") + w[0];
    if (subject != "target" || verb != "delete")
        c.object += ", portal group " + std::to_string(c.opt.tag);
    if (subject == "portal")
        for (size_t i = 1; i < w.size() && (verb == "set" || i == 1); ++i)
            if (!portal_address(w[i]))
                return bad(w[i], "an IPv4 or IPv6 address");
    if ((subject == "acl" || subject == "chap") && w.size() > 1 && !iscsi_name(w[1], true))
        return bad(w[1], "an initiator name (an IQN, or \"eui.\" or \"naa.\" and hex digits)");
    if (subject == "lun" && verb == "add" && w.size() > 3 && !backstore_name(w[3]))
        return usage_error("%s: '%s': backstore names are fileio_0 to fileio_255", c.name.c_str(), w[3]);
    return std::nullopt;
}

// Two spellings of one portal address: the same IPv4 or IPv6 address, brackets or not.
bool same_address(std::string_view given, const std::string &shown) {
    auto bytes = [](std::string_view text) {
        std::string a(text);
        if (a.size() > 2 && a.front() == '[' && a.back() == ']')
            a = a.substr(1, a.size() - 2);
        std::string out(sizeof(struct in6_addr) + 1, '\0');
        if (inet_pton(AF_INET, a.c_str(), out.data() + 1) == 1)
            out[0] = 4;
        else if (inet_pton(AF_INET6, a.c_str(), out.data() + 1) == 1)
            out[0] = 6;
        else
            out = a;
        return out;
    };
    return bytes(given) == bytes(shown);
}

const kvutil::iscsi::Group *find_group(const Tree &t, const char *iqn, int tag) {
    for (const Target &target : t.targets)
        if (target.name == iqn)
            for (const kvutil::iscsi::Group &g : target.groups)
                if (g.tag == tag)
                    return &g;
    return nullptr;
}

// The result of a change that made an object.  With --json, the object as kvutil iscsi show --json shows
// it, read back from the kernel's tree: FIND picks it out, and an object the tree does not show is a failure.
template <typename Find>
int made(const Call &c, int result, Find find) {
    if (result != 0 || !c.opt.json)
        return done(c, result);
    std::optional<Tree> tree = read_tree();
    std::optional<nlohmann::json> object = tree ? find(*tree) : std::nullopt;
    if (!object) {
        std::fprintf(stderr, "kvutil: %s: %s was made but the LIO target does not show it\n", c.name.c_str(),
                     c.object.c_str());
        return 1;
    }
    std::fputs(object->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int wrong_words(const Call &call) {
    return usage_error("%s: wrong number of arguments (see kvutil iscsi --help)", call.name.c_str());
}

// A number operand (LUN numbers, sizes) or a usage error.
std::optional<long long> operand(const Call &call, const char *word, const char *what, long long min,
                                 long long max) {
    long long n;
    if (parse_number(word, min, max, &n))
        return n;
    usage_error("%s: %s must be a number from %lld to %lld, not '%s'", call.name.c_str(), what, min, max,
                word);
    return std::nullopt;
}

constexpr long long max_size = 1LL << 62;

bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

enum class Group { unchecked, no_target, missing, present };

// Whether the target and its portal group are there; unchecked for a name the library refuses anyway (it
// says so itself).
Group group_state(const Call &c, const char *iqn) {
    if (std::strncmp(iqn, "iqn.", 4) != 0 || std::strchr(iqn, '/') || std::strstr(iqn, ".."))
        return Group::unchecked;
    std::string dir = std::string(target_tree) + "/iscsi/" + iqn;
    if (!is_dir(dir))
        return Group::no_target;
    return is_dir(dir + "/tpgt_" + std::to_string(c.opt.tag)) ? Group::present : Group::missing;
}

// The library makes a missing target and portal group on the way to a LUN or portal; kvutil puts LUNs and
// portals only onto a group that is there, so that a mistyped name is reported rather than served.
std::optional<int> unknown_group(const Call &c, const char *iqn) {
    switch (group_state(c, iqn)) {
    case Group::no_target:
        std::fprintf(stderr, "kvutil: %s: no target %s (make it with kvutil iscsi target create)\n",
                     c.name.c_str(), iqn);
        return 1;
    case Group::missing:
        std::fprintf(stderr,
                     "kvutil: %s: target %s has no portal group %d (make it with kvutil iscsi target create "
                     "--tag %d)\n",
                     c.name.c_str(), iqn, c.opt.tag, c.opt.tag);
        return 1;
    default:
        return std::nullopt;
    }
}

int backstore(const std::string &verb, Call &c) {
    const auto &w = c.words;
    if (verb == "create") {
        if (w.size() != 3)
            return wrong_words(c);
        unsigned long long size;
        if (c.opt.size) {
            std::optional<long long> n = operand(c, c.opt.size, "--size", 1, max_size);
            if (!n)
                return 2;
            size = static_cast<unsigned long long>(*n);
        } else {
            struct stat st;
            const char *problem = stat(w[1], &st) != 0   ? std::strerror(errno)
                                  : !S_ISREG(st.st_mode) ? "not a regular file"
                                                         : nullptr;
            if (problem) {
                std::fprintf(stderr, "kvutil: %s: %s: %s\n", c.name.c_str(), w[1], problem);
                return 1;
            }
            size = static_cast<unsigned long long>(st.st_size);
        }
        return made(c, tcm_create_dev(w[0], w[1], size, w[2], c.opt.caching, c.opt.thin, c.opt.block_size),
                    [&](const Tree &t) -> std::optional<nlohmann::json> {
                        for (const Backstore &b : t.backstores)
                            if (b.hba == w[0])
                                return backstore_json(b);
                        return std::nullopt;
                    });
    }
    if (verb == "resize") {
        if (w.size() != 2)
            return wrong_words(c);
        std::optional<long long> n = operand(c, w[1], "the size", 1, max_size);
        return n ? done(c, tcm_set_dev_size(w[0], static_cast<uint64_t>(*n))) : 2;
    }
    if (verb == "delete") {
        if (w.size() != 1)
            return wrong_words(c);
        int r = tcm_del_dev(w[0]);
        if (r == -EBUSY) {
            std::fprintf(stderr, "kvutil: %s: backstore %s is linked by a LUN (remove the LUN first)\n",
                         c.name.c_str(), w[0]);
            return 1;
        }
        return done(c, r);
    }
    return -1;
}

int target(const std::string &verb, Call &c) {
    const auto &w = c.words;
    if (w.size() != 1)
        return verb == "create" || verb == "enable" || verb == "disable" || verb == "delete" ? wrong_words(c)
                                                                                             : -1;
    if (verb == "create") {
        // As targetcli does, a target (here: its portal group) that is there already is not made again.
        if (group_state(c, w[0]) == Group::present) {
            std::fprintf(stderr, "kvutil: %s: target %s with portal group %d exists already\n",
                         c.name.c_str(), w[0], c.opt.tag);
            return 1;
        }
        return made(c, lio_add_target(w[0], c.opt.tag), [&](const Tree &t) -> std::optional<nlohmann::json> {
            for (const Target &target : t.targets)
                if (target.name == w[0])
                    return target_json(target);
            return std::nullopt;
        });
    }
    if (verb == "enable" || verb == "disable")
        return done(c, lio_enable_tpg(w[0], c.opt.tag, verb == "enable"));
    if (verb == "delete")
        return done(c, lio_del_iqn(w[0]));
    return -1;
}

int portal(const std::string &verb, Call &c) {
    const auto &w = c.words;
    if (verb == "add" || verb == "del") {
        if (w.size() != 2)
            return wrong_words(c);
        if (verb == "add")
            if (std::optional<int> end = unknown_group(c, w[0]))
                return *end;
        if (verb == "del")
            return done(c, lio_del_np(w[0], c.opt.tag, w[1], c.opt.port));
        return made(c, lio_add_np(w[0], c.opt.tag, w[1], c.opt.port),
                    [&](const Tree &t) -> std::optional<nlohmann::json> {
                        if (const auto *g = find_group(t, w[0], c.opt.tag))
                            for (const Portal &p : g->portals)
                                if (p.port == c.opt.port && same_address(w[1], p.address))
                                    return portal_json(p);
                        return std::nullopt;
                    });
    }
    if (verb == "set") {
        if (w.empty())
            return wrong_words(c);
        if (std::optional<int> end = unknown_group(c, w[0]))
            return *end;
        return done(
            c, lio_update_nps(w[0], c.opt.tag, static_cast<int>(w.size() - 1), w.data() + 1, c.opt.port));
    }
    return -1;
}

int lun(const std::string &verb, Call &c) {
    const auto &w = c.words;
    if (verb == "add") {
        if (w.size() != 4)
            return wrong_words(c);
        std::optional<long long> n = operand(c, w[1], "the LUN", 0, 255);
        if (!n)
            return 2;
        if (std::optional<int> end = unknown_group(c, w[0]))
            return *end;
        int r = lio_add_lun(w[0], c.opt.tag, static_cast<int>(*n), w[2], w[3]);
        if (r == -EEXIST)
            std::fprintf(stderr, "kvutil: %s: portal group %d of %s has LUN %lld already\n", c.name.c_str(),
                         c.opt.tag, w[0], *n);
        else if (r == -ENODEV)
            std::fprintf(stderr, "kvutil: %s: no backstore %s\n", c.name.c_str(), w[3]);
        else
            return made(c, r, [&](const Tree &t) -> std::optional<nlohmann::json> {
                if (const auto *g = find_group(t, w[0], c.opt.tag))
                    for (const Lun &l : g->luns)
                        if (l.number == *n)
                            return lun_json(l);
                return std::nullopt;
            });
        return 1;
    }
    if (verb == "del") {
        if (w.size() != 2)
            return wrong_words(c);
        std::optional<long long> n = operand(c, w[1], "the LUN", 0, 255);
        return n ? done(c, lio_del_port(w[0], c.opt.tag, static_cast<int>(*n))) : 2;
    }
    return -1;
}

int acl(const std::string &verb, Call &c) {
    const auto &w = c.words;
    if (verb == "add") {
        if (w.size() < 2)
            return wrong_words(c);
        std::vector<int> luns;
        for (size_t i = 2; i < w.size(); ++i) {
            std::optional<long long> n = operand(c, w[i], "a LUN", 0, 255);
            if (!n)
                return 2;
            luns.push_back(static_cast<int>(*n));
        }
        // Every mapping is checked before the list is made, so that a refused one leaves no half list.
        if (std::optional<int> end = unknown_group(c, w[0]))
            return *end;
        for (int n : luns) {
            if (!lun_exists(w[0], c.opt.tag, n)) {
                std::fprintf(stderr, "kvutil: %s: portal group %d of %s has no LUN %d\n", c.name.c_str(),
                             c.opt.tag, w[0], n);
                return 1;
            }
            if (lun_acl_exists(w[0], c.opt.tag, n, w[1])) {
                std::fprintf(stderr, "kvutil: %s: the access list of %s maps LUN %d already\n",
                             c.name.c_str(), w[1], n);
                return 1;
            }
        }
        if (int r = lio_add_node_acl(w[0], c.opt.tag, w[1]); r != 0)
            return done(c, r);
        for (int n : luns)
            if (int r = lio_add_lun_acl(w[0], c.opt.tag, w[1], n, n); r != 0)
                return done(c, r);
        return made(c, 0, [&](const Tree &t) -> std::optional<nlohmann::json> {
            if (const auto *g = find_group(t, w[0], c.opt.tag))
                for (const Acl &a : g->acls)
                    if (a.initiator == w[1])
                        return acl_json(a);
            return std::nullopt;
        });
    }
    if (verb == "del")
        return w.size() == 2 ? done(c, lio_del_node_acl(w[0], c.opt.tag, w[1])) : wrong_words(c);
    return -1;
}

// The first line of standard input, without its line end; nullopt when it is longer than the kernel takes.
std::optional<std::string> read_secret() {
    // The kernel keeps CHAP secrets in 256-byte fields.
    char line[258];
    if (!std::fgets(line, sizeof line, stdin))
        return std::string();
    size_t n = std::strlen(line);
    bool whole = n > 0 && line[n - 1] == '\n';
    if (whole)
        line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r')
        line[--n] = '\0';
    std::string secret(line, n);
    std::memset(line, 0, sizeof line);
    if (!whole && !std::feof(stdin))
        return std::nullopt;
    if (secret.size() > 255)
        return std::nullopt;
    return secret;
}

int chap(const std::string &verb, Call &c) {
    if (verb != "set" && verb != "mutual")
        return -1;
    const auto &w = c.words;
    if (w.size() != 3)
        return wrong_words(c);
    if (!*w[2])
        return usage_error("%s: the user name must not be empty", c.name.c_str());
    std::optional<std::string> secret = read_secret();
    if (!secret) {
        std::fprintf(stderr, "kvutil: %s: the secret on standard input is longer than 255 characters\n",
                     c.name.c_str());
        return 1;
    }
    int r = verb == "set" ? lio_set_chap_auth(w[0], c.opt.tag, w[1], w[2], secret->c_str())
                          : lio_set_mutual_chap_auth(w[0], c.opt.tag, w[1], w[2], secret->c_str());
    std::fill(secret->begin(), secret->end(), '\0');
    return done(c, r);
}

int switches(const std::string &subject, const std::string &verb, Call &c) {
    if (verb != "on" && verb != "off")
        return -1;
    if (c.words.size() != 1)
        return wrong_words(c);
    int on = verb == "on";
    return done(c, subject == "auth" ? lio_enable_auth(c.words[0], c.opt.tag, on)
                                     : lio_enable_demo_mode(c.words[0], c.opt.tag, on));
}

int run_iscsi(int argc, char **argv) {
    if (argc < 2)
        return usage_error("iscsi: a subject is needed (see kvutil iscsi --help)");
    std::string subject = argv[1];
    if (subject == "--help" || subject == "-h" || subject == "help") {
        std::fputs(help, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (subject == "show") {
        std::string name = "iscsi show";
        std::vector<char *> args(argv + 1, argv + argc);
        args[0] = name.data();
        return run_show(static_cast<int>(args.size()), args.data());
    }
    if (subject == "teardown") {
        Call c{"iscsi teardown", {}, {}};
        if (std::optional<int> end = parse(argc - 2, argv + 2, 0, c))
            return *end;
        if (!c.words.empty())
            return wrong_words(c);
        lio_disable_all();
        return 0;
    }
    struct Subject {
        const char *name;
        unsigned allow;
    } subjects[] = {{"backstore", BACKSTORE},
                    {"target", TAG},
                    {"portal", TAG | PORT},
                    {"lun", TAG},
                    {"acl", TAG},
                    {"chap", TAG},
                    {"auth", TAG},
                    {"demo", TAG}};
    const Subject *s = nullptr;
    for (const Subject &x : subjects)
        if (subject == x.name)
            s = &x;
    if (!s)
        return usage_error("iscsi: unknown subject '%s' (see kvutil iscsi --help)", subject.c_str());
    if (argc < 3)
        return usage_error("iscsi %s: a verb is needed (see kvutil iscsi --help)", subject.c_str());
    std::string verb = argv[2];
    Call c{"iscsi " + subject + " " + verb, {}, {}};
    if (std::optional<int> end = parse(argc - 3, argv + 3, s->allow, c))
        return *end;
    if (std::optional<int> end = check_words(subject, verb, c))
        return *end;
    int r;
    if (subject == "backstore")
        r = backstore(verb, c);
    else if (subject == "target")
        r = target(verb, c);
    else if (subject == "portal")
        r = portal(verb, c);
    else if (subject == "lun")
        r = lun(verb, c);
    else if (subject == "acl")
        r = acl(verb, c);
    else if (subject == "chap")
        r = chap(verb, c);
    else
        r = switches(subject, verb, c);
    if (r < 0)
        return usage_error("iscsi %s: unknown verb '%s' (see kvutil iscsi --help)", subject.c_str(),
                           verb.c_str());
    return r;
}

// Each verb's own help.
constexpr char backstore_create_help[] =
    "Usage: kvutil iscsi backstore create HBA FILE SERIAL [--size BYTES] [--caching TYPE] [--thin] "
    "[--block-size BYTES] [--json]\n\n"
    "Makes the backstore HBA (fileio_0 to fileio_255) on FILE with the unit serial number SERIAL.\n\n"
    "  --size BYTES        its size (the file's own unless given)\n"
    "  --caching TYPE      1 writes reach the file before they complete (the default), 2 buffered\n"
    "                      without a write cache shown to initiators, 3 buffered\n"
    "  --thin              thin provisioning: unmap frees the file's blocks\n"
    "  --block-size BYTES  the logical block size (512 unless given)\n"
    "  --json              print the new backstore as kvutil iscsi show --json shows it\n";
constexpr char backstore_resize_help[] =
    "Usage: kvutil iscsi backstore resize HBA BYTES\n\n"
    "Gives the backstore HBA a new size of BYTES; the backing file is not changed.\n";
constexpr char backstore_delete_help[] = "Usage: kvutil iscsi backstore delete HBA\n\n"
                                         "Removes the backstore HBA; refused while a LUN links to it.\n";
constexpr char target_create_help[] =
    "Usage: kvutil iscsi target create IQN [--tag N] [--json]\n\n"
    "Makes the target IQN and its portal group; refused when that group exists already.\n\n"
    "  --tag N  the portal group (1 to 255, 1 unless given)\n"
    "  --json   print the target as kvutil iscsi show --json shows it\n";
constexpr char target_enable_help[] = "Usage: kvutil iscsi target enable IQN [--tag N]\n\n"
                                      "Switches the portal group on.\n\n"
                                      "  --tag N  the portal group (1 to 255, 1 unless given)\n";
constexpr char target_disable_help[] = "Usage: kvutil iscsi target disable IQN [--tag N]\n\n"
                                       "Switches the portal group off.\n\n"
                                       "  --tag N  the portal group (1 to 255, 1 unless given)\n";
constexpr char target_delete_help[] =
    "Usage: kvutil iscsi target delete IQN\n\n"
    "Removes the target IQN with all its portal groups, LUNs and access lists.\n";
constexpr char portal_add_help[] =
    "Usage: kvutil iscsi portal add IQN ADDRESS [--port P] [--tag N] [--json]\n\n"
    "Adds a portal on ADDRESS (IPv4 or IPv6) to the portal group.\n\n"
    "  --port P  the TCP port (3260 unless given)\n"
    "  --tag N  the portal group (1 to 255, 1 unless given)\n"
    "  --json   print the new portal as kvutil iscsi show --json shows it\n";
constexpr char portal_del_help[] = "Usage: kvutil iscsi portal del IQN ADDRESS [--port P] [--tag N]\n\n"
                                   "Removes the portal on ADDRESS from the portal group.\n\n"
                                   "  --port P  the TCP port (3260 unless given)\n"
                                   "  --tag N  the portal group (1 to 255, 1 unless given)\n";
constexpr char portal_set_help[] =
    "Usage: kvutil iscsi portal set IQN [ADDRESS...] [--port P] [--tag N]\n\n"
    "Leaves the portal group with portals on exactly these addresses; others are removed.\n\n"
    "  --port P  the TCP port (3260 unless given)\n"
    "  --tag N  the portal group (1 to 255, 1 unless given)\n";
constexpr char lun_add_help[] =
    "Usage: kvutil iscsi lun add IQN LUN LINK HBA [--tag N] [--json]\n\n"
    "Adds LUN number LUN (0 to 255) to the portal group, linked by the name LINK to the backstore HBA.\n\n"
    "  --tag N  the portal group (1 to 255, 1 unless given)\n"
    "  --json   print the new LUN as kvutil iscsi show --json shows it\n";
constexpr char lun_del_help[] = "Usage: kvutil iscsi lun del IQN LUN [--tag N]\n\n"
                                "Removes LUN number LUN from the portal group.\n\n"
                                "  --tag N  the portal group (1 to 255, 1 unless given)\n";
constexpr char acl_add_help[] =
    "Usage: kvutil iscsi acl add IQN INITIATOR [LUN...] [--tag N] [--json]\n\n"
    "Adds an access list for INITIATOR, mapping each LUN n given as mapped LUN n.\n\n"
    "  --tag N  the portal group (1 to 255, 1 unless given)\n"
    "  --json   print the new access list as kvutil iscsi show --json shows it\n";
constexpr char acl_del_help[] = "Usage: kvutil iscsi acl del IQN INITIATOR [--tag N]\n\n"
                                "Removes the access list of INITIATOR.\n\n"
                                "  --tag N  the portal group (1 to 255, 1 unless given)\n";
constexpr char chap_set_help[] =
    "Usage: kvutil iscsi chap set IQN INITIATOR USER [--tag N]\n\n"
    "Sets the CHAP user and secret the initiator presents; the secret is the first line of standard\n"
    "input, an empty one clears it.\n\n"
    "  --tag N  the portal group (1 to 255, 1 unless given)\n";
constexpr char chap_mutual_help[] =
    "Usage: kvutil iscsi chap mutual IQN INITIATOR USER [--tag N]\n\n"
    "Sets the CHAP user and secret the target presents to the initiator (mutual CHAP); the secret is\n"
    "the first line of standard input, an empty one clears it.\n\n"
    "  --tag N  the portal group (1 to 255, 1 unless given)\n";
constexpr char auth_on_help[] = "Usage: kvutil iscsi auth on IQN [--tag N]\n\n"
                                "Requires authentication on the portal group.\n\n"
                                "  --tag N  the portal group (1 to 255, 1 unless given)\n";
constexpr char auth_off_help[] = "Usage: kvutil iscsi auth off IQN [--tag N]\n\n"
                                 "Stops requiring authentication on the portal group.\n\n"
                                 "  --tag N  the portal group (1 to 255, 1 unless given)\n";
constexpr char demo_on_help[] = "Usage: kvutil iscsi demo on IQN [--tag N]\n\n"
                                "Admits any initiator without an access list.\n\n"
                                "  --tag N  the portal group (1 to 255, 1 unless given)\n";
constexpr char demo_off_help[] = "Usage: kvutil iscsi demo off IQN [--tag N]\n\n"
                                 "Admits only initiators with an access list.\n\n"
                                 "  --tag N  the portal group (1 to 255, 1 unless given)\n";
constexpr char teardown_help[] = "Usage: kvutil iscsi teardown\n\n"
                                 "Removes every target, then every backstore.\n";

std::vector<Verb> verbs() {
    return {
        {"show", "[--json]", "what the target serves"},
        {"backstore create", "HBA FILE SERIAL [--size BYTES] [--caching TYPE] [--thin] [--block-size BYTES]",
         "a fileio backstore on a file", backstore_create_help},
        {"backstore resize", "HBA BYTES", "a new size (the backing file is not changed)",
         backstore_resize_help},
        {"backstore delete", "HBA", "remove a backstore no LUN links to", backstore_delete_help},
        {"target create", "IQN [--tag N]", "a target and its portal group", target_create_help},
        {"target enable", "IQN [--tag N]", "switch a portal group on", target_enable_help},
        {"target disable", "IQN [--tag N]", "switch a portal group off", target_disable_help},
        {"target delete", "IQN", "remove a target with all its groups", target_delete_help},
        {"portal add", "IQN ADDRESS [--port P] [--tag N]", "a portal, IPv4 or IPv6", portal_add_help},
        {"portal del", "IQN ADDRESS [--port P] [--tag N]", "remove a portal", portal_del_help},
        {"portal set", "IQN [ADDRESS...] [--port P] [--tag N]", "exactly these portals (others removed)",
         portal_set_help},
        {"lun add", "IQN LUN LINK HBA [--tag N]", "a LUN linked to a backstore", lun_add_help},
        {"lun del", "IQN LUN [--tag N]", "remove a LUN", lun_del_help},
        {"acl add", "IQN INITIATOR [LUN...] [--tag N]", "an access list", acl_add_help},
        {"acl del", "IQN INITIATOR [--tag N]", "remove an access list", acl_del_help},
        {"chap set", "IQN INITIATOR USER [--tag N]", "CHAP credentials the initiator presents",
         chap_set_help},
        {"chap mutual", "IQN INITIATOR USER [--tag N]", "CHAP credentials the target presents",
         chap_mutual_help},
        {"auth on", "IQN [--tag N]", "require authentication", auth_on_help},
        {"auth off", "IQN [--tag N]", "do not require authentication", auth_off_help},
        {"demo on", "IQN [--tag N]", "admit any initiator without an access list", demo_on_help},
        {"demo off", "IQN [--tag N]", "admit only initiators with an access list", demo_off_help},
        {"teardown", "", "remove every target, then every backstore", teardown_help},
    };
}

const Register iscsi_cmd({"iscsi", "SUBJECT VERB ...",
                          "the LIO target's backstores, targets, portals, LUNs, ACLs", run_iscsi, verbs()});

} // namespace
} // namespace kvutil::iscsi
