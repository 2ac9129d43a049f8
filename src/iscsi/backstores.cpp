// File-backed backstores of the LIO core: one hba directory "fileio_N" per backstore, holding one storage
// object named buffered_fileio whose control text names the backing file and its size.
#include "iscsi/tree.hpp"

#include "common/files.hpp"
#include "common/strings.hpp"
#include "kavari.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

using namespace kv::lio;

// The kernel keeps the backing file's name in a 256-byte field and cuts longer names silently, which would
// serve another file; a comma or a control character would end the name inside the control text and turn
// the rest of the path into further control tokens.
constexpr size_t max_backing_path = 255;

bool valid_backing_path(const char *path) {
    if (!path || !*path)
        return false;
    std::string_view p(path);
    return p.size() <= max_backing_path && std::none_of(p.begin(), p.end(), [](char c) {
               return c == ',' || (c >= 0 && c < 0x20) || c == 0x7f;
           });
}

// The unit serial names a directory "/var/target/alua/tpgs_SERIAL" as well, so it must be one path
// component of printable characters.
bool valid_serial(const char *serial) {
    if (!serial || !*serial)
        return false;
    std::string_view s(serial);
    return s.size() < 254 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '/'; });
}

std::string object_path(const char *hba) {
    return std::string(core_tree) + "/" + hba + "/buffered_fileio";
}

// The directories the target keeps its ALUA and persistent-reservation state in, and the lock and crash
// directories of its service.
int prepare_target_dirs(const char *serial) {
    std::string dirs[] = {std::string("/var/target/alua/tpgs_") + serial, "/var/target/pr", "/var/crash",
                          "/var/lock/subsys"};
    for (std::string &d : dirs)
        if (!is_dir(d) && make_dir(d.data(), 0755) != 0)
            return -1;
    return 0;
}

// Finds TEXT in the info text as a whole word: the backing file "/vol/a.img" is not found in the info of a
// backstore on "/vol/a.img2" or "/x/vol/a.img".
bool holds_word(std::string_view info, std::string_view text) {
    for (size_t pos = info.find(text); pos != std::string_view::npos; pos = info.find(text, pos + 1)) {
        size_t end = pos + text.size();
        if ((pos == 0 || kv::is_space(info[pos - 1])) && (end == info.size() || kv::is_space(info[end])))
            return true;
    }
    return false;
}

} // namespace

extern "C" {

int tcm_create_dev(const char *hba, const char *file, uint64_t size, const char *serial, int caching,
                   int thin, int block_size) {
    if (!valid_entry_name(hba) || !valid_backing_path(file) || !valid_serial(serial) || size == 0)
        return -22;
    if (!is_dir(core_tree))
        return -19;
    std::string object = object_path(hba);
    // Making the hba directory makes the hba, making buffered_fileio in it makes the storage object.
    if (make_dir(object.data(), 0755) != 0)
        return -1;

    // Caching type 1 is the kernel's default, writes reaching the file before they complete (O_DSYNC).  The
    // kernel takes only fd_buffered_io=1 and refuses an explicit 0 (after it has already applied the name
    // and size), so that mode is asked for by leaving the token out.
    char control[512];
    int n = caching == 1
                ? snprintf(control, sizeof control, "fd_dev_name=%s,fd_dev_size=%llu,fd_block_size=%d", file,
                           static_cast<unsigned long long>(size), block_size)
                : snprintf(control, sizeof control,
                           "fd_dev_name=%s,fd_dev_size=%llu,fd_buffered_io=%d,fd_block_size=%d", file,
                           static_cast<unsigned long long>(size), 1, block_size);
    if (n < 0 || static_cast<size_t>(n) >= sizeof control - 1)
        return -22;
    if (n == 64) {
        control[n] = '\n';
        control[n + 1] = '\0';
    }
    if (int r = write_sysfs_string((object + "/control").c_str(), control); r != 0)
        return r;
    if (int r = write_number(object + "/enable", 1); r != 0)
        return r;
    if (int r = write_sysfs_string((object + "/wwn/vpd_unit_serial").c_str(), serial); r != 0)
        return r;
    if (caching == 2) {
        // Write-through: the initiator sees no volatile cache and no forced-unit-access emulation.
        int r = write_number(object + "/attrib/emulate_fua_write", 0) |
                write_number(object + "/attrib/emulate_write_cache", 0);
        if (r != 0)
            return r;
    }
    if (thin)
        if (int r = write_number(object + "/attrib/emulate_tpu", 1); r != 0)
            return r;
    return prepare_target_dirs(serial);
}

int tcm_set_dev_size(const char *hba, uint64_t size) {
    if (!valid_entry_name(hba) || size == 0)
        return -22;
    if (!is_dir(core_tree) || !is_dir(std::string(core_tree) + "/" + hba))
        return -19;
    char control[64];
    snprintf(control, sizeof control, "fd_dev_size=%llu", static_cast<unsigned long long>(size));
    return write_sysfs_string((object_path(hba) + "/control").c_str(), control);
}

int tcm_del_dev(const char *hba) {
    if (!valid_entry_name(hba))
        return -22;
    std::string dir = std::string(core_tree) + "/" + hba;
    if (!is_dir(core_tree) || !is_dir(dir))
        return -19;
    // The kernel lets a storage object go only once no LUN links to it; the caller unmaps first.
    rmdir(object_path(hba).c_str());
    rmdir(dir.c_str());
    return 0;
}

int hba_exists(const char *hba) {
    if (!valid_entry_name(hba))
        return 0;
    return access((std::string(core_tree) + "/" + hba).c_str(), F_OK) == 0;
}

int lio_get_backstore_index(const char *text) {
    if (!text)
        return -22;
    // Any text holds the empty text, an unreadable info file (read as empty) too.
    if (!*text)
        return 0;
    for (int i = 0; i <= max_number; ++i) {
        std::string info =
            kv::read_text(std::string(core_tree) + "/fileio_" + std::to_string(i) + "/buffered_fileio/info",
                          4095)
                .value_or("");
        if (holds_word(info, text))
            return i;
    }
    return -2;
}

} // extern "C"
