// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil systype and kvutil sysinfo: human and JSON output, JSON strings escaped so that any text read from
// the machine still gives valid JSON.
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

using kvtest::write_file;

namespace {

// Runs kvutil systype and kvutil sysinfo through the shell against machine files written
// beforehand, and compares the printed text with what those files should give. Each test first
// writes the files its result depends on, or leaves them out to get the fallback, and then calls
// the program in human or JSON form. The sysinfo tests start from the same furnished machine and
// add their own boot information. The escaping test hands the JSON to Python, so that an
// independent parser judges it.
int kvutil(const std::string &args, std::string *out) {
    // The arguments are joined unquoted, so the shell splits them into words and also acts on a
    // redirection such as 2>&1 in them.
    return kvtest::run_shell(std::string(kvtest::kvutil_program) + " " + args, out);
}

// Both forms show the same values, but flags are hexadecimal for people and decimal in JSON:
// 0x1042 is 4096 + 66 = 4162.
TEST(KvutilSystype, HumanAndJson) {
    write_file("/run/.systype", "T20");
    std::string out;
    EXPECT_EQ(kvutil("systype", &out), 0);
    EXPECT_EQ(out, "type:  20\ncode:  T20\nknown: yes\nbays:  4\nclass: 0\nflags: 0x1042\n");
    EXPECT_EQ(kvutil("systype --json", &out), 0);
    EXPECT_EQ(out, "{\"type\":20,\"code\":\"T20\",\"known\":true,\"bays\":4,\"class\":0,\"flags\":4162}\n");
}

// Needs /run/.systype to be absent at the start, because the code must come from systype= on the
// kernel command line. The run is then expected to have written that code to the file, without a
// newline.
TEST(KvutilSystype, DetectsAndCaches) {
    write_file("/proc/cmdline", "console=ttyS0 systype=KVM\n");
    std::string out;
    EXPECT_EQ(kvutil("systype --json", &out), 0);
    EXPECT_EQ(out, "{\"type\":253,\"code\":\"KVM\",\"known\":true,\"bays\":12,\"class\":0,\"flags\":1}\n");
    EXPECT_EQ(kvtest::read_file_if("/run/.systype"), "KVM");
}

// An unrecognized machine is an answer and not a failure: the exit status stays 0 and known turns
// false.
TEST(KvutilSystype, Unknown) {
    std::string out;
    EXPECT_EQ(kvutil("systype --json", &out), 0);
    EXPECT_EQ(out,
              "{\"type\":0,\"code\":\"UNKNOWN\",\"known\":false,\"bays\":12,\"class\":0,\"flags\":128}\n");
    EXPECT_EQ(kvutil("systype", &out), 0);
    EXPECT_NE(out.find("code:  UNKNOWN\nknown: no\n"), std::string::npos) << out;
}

// On a machine that is no known model no bay is mapped: the commands that list the disks in the bays say so
// on standard error and keep their output and exit status for scripts; on a known model without disks they do
// not.
TEST(KvutilSystype, UnknownMachineMapsNoBays) {
    const std::string note = "the system type of this machine is unknown, so no bays are mapped\n";
    struct Case {
        const char *command, *options;
        const char *output; // standard output, where it is fixed
    } cases[] = {
        {"disks", "", nullptr}, {"disks", " --json", "[]\n"}, {"scan", "", ""}, {"scan", " --json", nullptr}};
    for (const Case &c : cases) {
        std::string args = std::string(c.command) + c.options, out;
        EXPECT_EQ(kvutil(args + " 2>/tmp/err", &out), 0) << args;
        EXPECT_EQ(kvtest::read_file_if("/tmp/err"), "kvutil: " + std::string(c.command) + ": " + note)
            << args;
        if (c.output) {
            EXPECT_EQ(out, c.output) << args;
        }
    }

    write_file("/run/.systype", "T20");
    for (const char *command : {"disks", "scan"}) {
        std::string err;
        EXPECT_EQ(kvutil(std::string(command) + " 2>&1 >/dev/null", &err), 0) << command;
        EXPECT_EQ(err, "") << command;
    }
}

// The argument loop both commands share: help on standard output, usage errors with exit status 2.
TEST(KvutilSystype, Arguments) {
    // The third row shows that help is still honoured after a valid option, and the last that the
    // message names the offending argument, not the first one.
    struct Case {
        const char *args;
        int status;
        const char *text; // help: how the output begins; usage error: the whole output
    } cases[] = {
        {"systype --help", 0, "Usage: kvutil systype [--json]\n\n"},
        {"sysinfo -h", 0, "Usage: kvutil sysinfo [--json]\n\n"},
        {"systype --json --help", 0, "Usage: kvutil systype [--json]\n\n"},
        {"systype --xml", 2, "kvutil: systype: unknown argument '--xml' (see kvutil systype --help)\n"},
        {"sysinfo extra", 2, "kvutil: sysinfo: unknown argument 'extra' (see kvutil sysinfo --help)\n"},
        {"sysinfo --json -", 2, "kvutil: sysinfo: unknown argument '-' (see kvutil sysinfo --help)\n"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(kvutil(std::string(c.args) + " 2>&1", &out), c.status) << c.args;
        // rfind with position 0 can match only at the very start, so it tests for a prefix; the
        // rest of the help text may change freely.
        if (c.status == 0)
            EXPECT_EQ(out.rfind(c.text, 0), 0u) << c.args << ":\n" << out;
        else
            EXPECT_EQ(out, c.text) << c.args;
    }
}

void furnish_machine() {
    // The length 7 leaves out the terminating zero. The call needs the privilege to set the host
    // name, and without it the assertion ends this helper before the files are written.
    ASSERT_EQ(sethostname("nas-two", 7), 0);
    write_file("/run/.systype", "T16");
    // The part before "!!" is expected back as the firmware name, KavariOS, and the version= field
    // as the firmware version, 5.2.1.
    write_file("/etc/os_version", "KavariOS!!version=5.2.1,time=20240611,\n");
    write_file("/sys/class/dmi/id/product_uuid", "1b4e28ba-2fa1-11d2-883f-0016d3cca427\n");
}

// The system revision is in neither the boot information nor DMI: a reading that failed shows as unknown.
TEST(KvutilSysinfo, Human) {
    furnish_machine();
    write_file("/proc/sys/dev/boot/info",
               "vendor: Kavari\nmodel: Kavari S4\nserial: KVS4-0001\nboard_rev: 2\n");
    std::string out;
    EXPECT_EQ(kvutil("sysinfo", &out), 0);
    for (const char *line :
         {"type:             16 (T16)\n", "known:            yes\n", "vendor:           Kavari\n",
          "model:            Kavari\n", "model number:     S4\n", "serial:           KVS4-0001\n",
          "board revision:   2\n", "system revision:  unknown\n", "bays:             4\n",
          "class:            2\n", "flags:            0x0802\n", "host name:        nas-two\n",
          "firmware version: 5.2.1\n", "uuid:             1b4e28ba-2fa1-11d2-883f-0016d3cca427\n",
          "object id:        .1.3.6.1.4.1.41717.100.16.4\n", "boot read-only:   no\n"})
        EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "in:\n" << out;
}

// Quotes, backslashes, control characters and bytes that are not UTF-8 in the machine's texts.
TEST(KvutilSysinfo, JsonEscapesAnyText) {
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3 to check the JSON with";
    furnish_machine();
    write_file("/proc/sys/dev/boot/info", "vendor: Ka\"va\\ri\n"
                                          "model: M\x01x\xff\xc3\xa9 S4\n"
                                          "serial: S\tN\x7f\n"
                                          "system_rev: 3\n");
    write_file("/dev/boot_reason", "read_only");
    write_file(
        "/tmp/check.py",
        "import json, sys\n"
        "d = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
        "for k in ('type', 'code', 'known', 'vendor', 'model', 'model_number', 'serial', 'board_revision',\n"
        "          'system_revision', 'hostname', 'firmware_name', 'uuid', 'object_id', 'boot_readonly'):\n"
        "    print(k, ascii(d[k]))\n"
        "print('ram', d['ram_bytes'] > 0 and d['ram_bytes'] % 1048576 == 0)\n");
    std::string out;
    EXPECT_EQ(kvtest::run_shell(std::string(kvtest::kvutil_program) +
                                    " sysinfo --json | /usr/bin/python3 /tmp/check.py",
                                &out),
              0);
    EXPECT_EQ(out, "type 16\n"
                   "code 'T16'\n"
                   "known True\n"
                   "vendor 'Ka\"va\\\\ri'\n"
                   "model 'M\\x01x\\ufffd\\xe9'\n"
                   "model_number 'S4'\n"
                   "serial 'S\\tN\\x7f'\n"
                   "board_revision None\n"
                   "system_revision 3\n"
                   "hostname 'nas-two'\n"
                   "firmware_name 'KavariOS'\n"
                   "uuid '1b4e28ba-2fa1-11d2-883f-0016d3cca427'\n"
                   "object_id '.1.3.6.1.4.1.41717.100.16.4'\n"
                   "boot_readonly True\n"
                   "ram True\n");
}

} // namespace
