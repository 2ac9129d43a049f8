// SPDX-License-Identifier: LGPL-2.1-or-later
// Shell-variable settings files: reading a variable, and rewriting /etc/default/services with a backup, safe
// temporary files and values that cannot change what sourcing the file does.
#include "kavari.h"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using kvtest::path_exists;
using kvtest::read_file;
using kvtest::read_file_if;
using kvtest::write_file;

namespace {

// Checks how shell-variable files are read and rewritten, using fixed absolute paths. A test seeds
// a file with write_file, calls the library, then compares the returned text, the whole file and
// often the backup. Strings from the getters go through take, which frees them and keeps null
// apart from empty. Several rewriting tests end with expect_no_leftovers, which looks for stray
// temporary files. The tests rely on a clean start: MissingFile, for one, expects the settings
// file to be absent.
constexpr const char services[] = "/etc/default/services";
constexpr const char backup[] = "/etc/panelry/backups/services";

// Takes ownership of a malloc'ed string and frees it after copying, so a getter can be called
// inside an expectation without leaking. Null becomes nullopt, which compares unequal to "".
std::optional<std::string> take(char *s) {
    if (!s)
        return std::nullopt;
    std::string v = s;
    free(s);
    return v;
}

// Names come in readdir order, without the two dot entries. A directory that cannot be opened
// gives an empty list, so a missing directory counts as having no leftovers.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// No temporary file of a rewrite is left in /tmp or beside the settings file.
void expect_no_leftovers() {
    for (const std::string &name : entries("/tmp"))
        EXPECT_EQ(name.find("services"), std::string::npos) << "/tmp/" << name;
    // Here the settings file itself is the one permitted match, by its exact name; something like
    // "services.tmp" still fails.
    for (const std::string &name : entries("/etc/default"))
        EXPECT_TRUE(name.find("services") == std::string::npos || name == "services")
            << "/etc/default/" << name;
}

struct stat stat_of(const char *path) {
    // Zeroed first, because a failed stat only records a failure and the caller goes on to read
    // the fields.
    struct stat st {};
    EXPECT_EQ(stat(path, &st), 0) << path;
    return st;
}

// ---------------------------------------------------------------------------------------------------------------
// Reading

constexpr const char sample[] = "# switches of the services\n"
                                "AFP=1\n"
                                "AFP_PORT=548\n"
                                "TRAILING=on   \t\n"
                                "QUOTED=\"on\"\n"
                                "EMPTY=\n"
                                " INDENTED=1\n"
                                "DUP=first\n"
                                "DUP=second\n"
                                "CRLF=yes\r\n"
                                "LAST=end";

// The sample pairs each name with a trap: DUP yields its first value, AF must not match AFP, and
// an indented assignment is not found. Trailing blanks and the carriage return are dropped, but
// quotes stay part of the value.
TEST(ShellVar, Values) {
    write_file("/etc/sample.conf", sample);
    struct Case {
        const char *name;
        const char *value;
    } cases[] = {
        {"AFP", "1"},    {"AFP_PORT", "548"}, {"TRAILING", "on"}, {"QUOTED", "\"on\""},
        {"EMPTY", ""},   {"INDENTED", ""},    {"DUP", "first"},   {"CRLF", "yes"},
        {"LAST", "end"}, {"MISSING", ""},     {"AF", ""},         {"# switches of the services", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(take(get_shell_var("/etc/sample.conf", c.name)), c.value) << c.name;
    EXPECT_EQ(get_shell_var_as_int("/etc/sample.conf", "AFP_PORT"), 548);
    // The value starts with a quote character, not a digit, so it converts to 0, just like a
    // missing variable.
    EXPECT_EQ(get_shell_var_as_int("/etc/sample.conf", "QUOTED"), 0);
    EXPECT_EQ(get_shell_var_as_int("/etc/sample.conf", "MISSING"), 0);
}

TEST(ShellVar, MissingFile) {
    EXPECT_EQ(take(get_shell_var("/etc/no-such.conf", "AFP")), "");
    EXPECT_EQ(get_shell_var_as_int("/etc/no-such.conf", "AFP"), 0);
    EXPECT_EQ(take(get_shell_var(nullptr, "AFP")), "");
    // Unlike get_shell_var, which answers "" for a missing file, this getter answers null.
    EXPECT_EQ(take(get_panelry_services_setting("AFP")), std::nullopt);
}

// Lines of any length are read whole; a piece of a long line is never taken for an assignment.
TEST(ShellVar, LongLines) {
    std::string long_value(3000, 'v');
    // "# " and 2045 letters make 2047 characters, exactly what fgets puts in a 2048-byte buffer. A
    // reader working in such pieces would find "AFP=9" at the start of the second one.
    write_file("/etc/sample.conf", "# " + std::string(2045, 'c') + "AFP=9\nLONG=" + long_value + "\nAFP=1\n");
    EXPECT_EQ(take(get_shell_var("/etc/sample.conf", "AFP")), "1");
    EXPECT_EQ(take(get_shell_var("/etc/sample.conf", "LONG")), long_value);
}

TEST(ServicesSetting, EmptyIsNull) {
    write_file(services, sample);
    EXPECT_EQ(take(get_panelry_services_setting("AFP_PORT")), "548");
    EXPECT_EQ(take(get_panelry_services_setting("QUOTED")), "\"on\"");
    EXPECT_EQ(take(get_panelry_services_setting("EMPTY")), std::nullopt);
    EXPECT_EQ(take(get_panelry_services_setting("MISSING")), std::nullopt);
    EXPECT_EQ(take(get_shell_var(services, "EMPTY")), "");
}

// ---------------------------------------------------------------------------------------------------------------
// Rewriting

TEST(UpdateServices, ReplacesEveryAssignmentKeepsTheRest) {
    // AFP_PORT and #AFP contain the name but must survive, while the second, quoted AFP must
    // change along with the first.
    const std::string before = "# switches of the services\n"
                               "AFP=1\n"
                               "AFP_PORT=548\n"
                               "#AFP=commented\n"
                               "SMB=0\n"
                               "AFP=\"1\"\n";
    write_file(services, before, 0640);
    // The backup directory must not exist yet, so that the mode checked below is the one
    // update_services gave it.
    ASSERT_FALSE(path_exists("/etc/panelry/backups"));

    EXPECT_EQ(update_services("AFP", "0"), 1);
    EXPECT_EQ(read_file(services), "# switches of the services\n"
                                   "AFP=0\n"
                                   "AFP_PORT=548\n"
                                   "#AFP=commented\n"
                                   "SMB=0\n"
                                   "AFP=0\n");
    EXPECT_EQ(read_file(backup), before);
    struct stat st = stat_of(services);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 98u);
    EXPECT_EQ(st.st_gid, 98u);
    EXPECT_EQ(stat_of("/etc/panelry/backups").st_mode & 07777, 0775u);
    expect_no_leftovers();

    // The next change keeps the previous file as the backup.
    EXPECT_EQ(update_services("SMB", "1"), 1);
    EXPECT_EQ(take(get_panelry_services_setting("SMB")), "1");
    EXPECT_EQ(take(get_shell_var(backup, "SMB")), "0");
    // AFP is 0 here, not the original 1: the backup holds the result of the first update, not the
    // oldest file.
    EXPECT_EQ(take(get_shell_var(backup, "AFP")), "0");
}

// NEWER=1 shows that a variable whose name merely begins with NEW is not replaced; NEW gets its
// own line.
TEST(UpdateServices, AppendsNewVariable) {
    struct Case {
        const char *before, *after;
    } cases[] = {
        {"A=1\nB=2\n", "A=1\nB=2\nNEW=x\n"},
        {"A=1\nB=2", "A=1\nB=2\nNEW=x\n"}, // a last line without newline stays a line of its own
        {"", "NEW=x\n"},
        {"NEWER=1\n", "NEWER=1\nNEW=x\n"},
    };
    for (const Case &c : cases) {
        write_file(services, c.before);
        EXPECT_EQ(update_services("NEW", "x"), 1) << c.before;
        EXPECT_EQ(read_file(services), c.after) << c.before;
    }
    expect_no_leftovers();
}

// Long lines are copied whole; a piece of one is not taken for an assignment.
TEST(UpdateServices, LongLinesKept) {
    // The same trap for a 1024-byte buffer: 2 + 1021 = 1023 characters come before "AFP=9", so a
    // piecewise rewrite would change the tail of the comment.
    const std::string comment = "# " + std::string(1021, 'c') + "AFP=9\n";
    write_file(services, comment + "AFP=1\n");
    EXPECT_EQ(update_services("AFP", "2"), 1);
    EXPECT_EQ(read_file(services), comment + "AFP=2\n");
}

// An update does not create the settings file; it returns 0 and makes no backup either.
TEST(UpdateServices, MissingFile) {
    EXPECT_EQ(update_services("AFP", "1"), 0);
    EXPECT_FALSE(path_exists(services));
    EXPECT_FALSE(path_exists(backup));
    expect_no_leftovers();
}

// Sourcing the rewritten file assigns exactly the value (or, for a value already quoted without expansions,
// what the quotes stand for) and runs nothing.
TEST(UpdateServices, ValuesCannotChangeWhatTheFileDoes) {
    // Plain characters are written bare, and text already in quotes without expansions is kept as
    // it stands. The rest is wrapped in single quotes, each inner quote becoming '\'': it's turns
    // into 'it'\''s', which closes the string, adds an escaped quote and reopens it. 'a'b' has a
    // quote inside its outer pair, so it is wrapped as a whole.
    struct Case {
        const char *value;
        const char *line;    // as written after "V="
        const char *sourced; // $V after sourcing the file
    } cases[] = {
        {"on", "on", "on"},
        {"/usr/lib:x,y+z@h%1=2.3-4_5", "/usr/lib:x,y+z@h%1=2.3-4_5", "/usr/lib:x,y+z@h%1=2.3-4_5"},
        {"", "", ""},
        {"\"on\"", "\"on\"", "on"},
        {"'x y'", "'x y'", "x y"},
        {"two words", "'two words'", "two words"},
        {"$(touch /tmp/pwned)", "'$(touch /tmp/pwned)'", "$(touch /tmp/pwned)"},
        {"`touch /tmp/pwned`", "'`touch /tmp/pwned`'", "`touch /tmp/pwned`"},
        {"1; touch /tmp/pwned", "'1; touch /tmp/pwned'", "1; touch /tmp/pwned"},
        {"\"$(touch /tmp/pwned)\"", "'\"$(touch /tmp/pwned)\"'", "\"$(touch /tmp/pwned)\""},
        {"it's", "'it'\\''s'", "it's"},
        {"'; touch /tmp/pwned; '", "'; touch /tmp/pwned; '", "; touch /tmp/pwned; "},
        {"'a'b'", "''\\''a'\\''b'\\'''", "'a'b'"},
        {"~root", "'~root'", "~root"},
        {"a|b&c>/tmp/pwned", "'a|b&c>/tmp/pwned'", "a|b&c>/tmp/pwned"},
        {"x\\", "'x\\'", "x\\"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        write_file(services, "A=1\nV=old\n");
        ASSERT_EQ(update_services("V", c.value), 1);
        EXPECT_EQ(read_file(services), std::string("A=1\nV=") + c.line + "\n");
        std::string out;
        // A real shell is the judge here; the brackets make an empty value or outer blanks visible
        // in the output.
        EXPECT_EQ(kvtest::run_shell(". /etc/default/services && printf '[%s]' \"$V\"", &out), 0);
        EXPECT_EQ(out, std::string("[") + c.sourced + "]");
        EXPECT_FALSE(path_exists("/tmp/pwned"));
        // The getter does not undo quoting, so it is compared with the written form, not the
        // sourced one. value_or covers the empty value, which comes back as null.
        EXPECT_EQ(take(get_panelry_services_setting("V")).value_or(""), c.line);
    }
}

TEST(UpdateServices, RefusesBadNamesAndValues) {
    struct Case {
        const char *name, *value;
    } cases[] = {
        {"", "1"},      {"1AFP", "1"},   {"A B", "1"},      {"A=B", "1"},
        {"A;B", "1"},   {"A\nB", "1"},   {"\xc3\x84", "1"}, {"AFP", "1\nX=2"},
        {"AFP", "1\r"}, {"AFP", "a\tb"}, {nullptr, "1"},    {"AFP", nullptr},
    };
    const std::string before = "AFP=1\n";
    write_file(services, before, 0600);
    for (const Case &c : cases) {
        // Cleared so that an EINVAL left by the previous case cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(update_services(c.name, c.value), 0) << (c.name ? c.name : "(null)");
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(read_file(services), before);
    EXPECT_FALSE(path_exists(backup));
    // A successful rewrite hands the file to user 98, so uid 0 is a further sign that it was left
    // alone.
    EXPECT_EQ(stat_of(services).st_uid, 0u);
    expect_no_leftovers();
}

// A process of the settings' owner cannot create files in /etc/default: it rewrites the file in place.
TEST(UpdateServices, OwnerRewritesInPlace) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become user 98";
    write_file(services, "AFP=1\nSMB=0\n", 0664);
    ASSERT_EQ(chown(services, 98, 98), 0);
    // Created and handed over in advance so that the child, running as user 98, can write its
    // backup there.
    kvtest::make_dirs("/etc/panelry/backups");
    ASSERT_EQ(chown("/etc/panelry/backups", 98, 98), 0);
    // Writing in place keeps the inode, whereas renaming a new file over the old one would change
    // it.
    ino_t inode = stat_of(services).st_ino;

    // The identity change happens in a child because it cannot be undone; the parent stays root
    // for the remaining checks.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Groups go first and the user last, since giving up root also gives up the right to
        // change groups. Status 100 keeps a failure here apart from the 0 or 1 of update_services.
        if (setgroups(0, nullptr) != 0 || setresgid(98, 98, 98) != 0 || setresuid(98, 98, 98) != 0)
            _exit(100);
        // _exit keeps the child from running the test program's exit handlers or flushing its
        // inherited output buffers.
        _exit(update_services("AFP", "0"));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    EXPECT_EQ(read_file(services), "AFP=0\nSMB=0\n");
    struct stat st = stat_of(services);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(st.st_uid, 98u);
    EXPECT_EQ(read_file_if(backup), "AFP=1\nSMB=0\n");
    expect_no_leftovers();
}

// On a full file system no rewrite loses the old text, whoever runs it: the replacement by a new file (root)
// and the rewrite in place (the owner) both fail with 0 and leave the file as it was; once there is room the
// same change is made.
TEST(UpdateServices, FullFileSystemKeepsTheOldText) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system and become user 98";
    std::string old;
    for (int i = 0; i < 300; i++)
        old += "SETTING_" + std::to_string(i) + "=value-of-the-setting-" + std::to_string(i) + "\n";
    const std::string big(2 * old.size(), 'x');
    for (bool owner : {false, true}) {
        SCOPED_TRACE(owner ? "as user 98, in place" : "as root, by a new file");
        // Room for the old text, and not for one twice as long.
        umount2("/etc/default", MNT_DETACH);
        ASSERT_EQ(mount("tmpfs", "/etc/default", "tmpfs", 0, "size=64k,mode=0755"), 0) << strerror(errno);
        write_file(services, old, 0664);
        ASSERT_EQ(chown(services, 98, 98), 0);
        kvtest::make_dirs("/etc/panelry/backups");
        ASSERT_EQ(chown("/etc/panelry/backups", 98, 98), 0);
        {
            int fd = open("/etc/default/filler", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            const std::string block(4096, 'f');
            while (write(fd, block.data(), block.size()) > 0) {
            }
            EXPECT_EQ(errno, ENOSPC);
            close(fd);
        }
        auto update = [owner](const std::string &value) {
            pid_t pid = fork();
            if (pid == 0) {
                if (owner &&
                    (setgroups(0, nullptr) != 0 || setresgid(98, 98, 98) != 0 || setresuid(98, 98, 98) != 0))
                    _exit(100);
                _exit(update_services("BIG", value.c_str()));
            }
            int status = 0;
            if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
                return -1;
            return WEXITSTATUS(status);
        };
        EXPECT_EQ(update(big), 0);
        const std::string after = read_file(services);
        EXPECT_TRUE(after == old) << "the old text was lost: " << after.size() << " bytes, "
                                  << (after.compare(0, 9, "SETTING_0") == 0 ? "old head"
                                                                            : "not the old head");
        expect_no_leftovers();

        ASSERT_EQ(unlink("/etc/default/filler"), 0);
        EXPECT_EQ(update(big), 1);
        EXPECT_TRUE(read_file(services) == old + "BIG=" + big + "\n");
        EXPECT_EQ(stat_of(services).st_uid, 98u);
        expect_no_leftovers();
    }
    umount2("/etc/default", MNT_DETACH);
}

} // namespace
