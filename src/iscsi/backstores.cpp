// SPDX-License-Identifier: LGPL-2.1-or-later
// File-backed backstores of the LIO core: one hba directory "fileio_N" per backstore, holding one storage
// object named buffered_fileio whose control text names the backing file and its size.
#include "iscsi/tree.hpp"

#include "common/files.hpp"
#include "common/strings.hpp"
#include "kavari.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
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
    // Bytes as unsigned values: char is signed on x86 and unsigned on ARM, and a byte of a UTF-8 name is
    // neither a comma nor a control character on either.
    return p.size() <= max_backing_path && std::none_of(p.begin(), p.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte == ',' || byte < 0x20 || byte == 0x7f;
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

// The LUN of any fabric ("FABRIC/WWN/tpgt_N/lun_M") whose link leads into the hba directory HBA_DIR; the
// kernel lets no linked storage object go.  The kernel writes its links relative to their directory.
std::optional<std::string> lun_linking(const std::string &hba_dir) {
    const std::string root = std::filesystem::path(core_tree).parent_path();
    for (const std::string &fabric : list_entries(root).value_or(std::vector<std::string>{})) {
        if (fabric == "core")
            continue;
        std::string fabric_dir = root + "/" + fabric;
        for (const std::string &wwn : list_entries(fabric_dir).value_or(std::vector<std::string>{})) {
            std::string wwn_dir = fabric_dir + "/" + wwn;
            for (const std::string &tpg : list_entries(wwn_dir).value_or(std::vector<std::string>{})) {
                if (tpg.rfind("tpgt_", 0) != 0)
                    continue;
                std::string luns = wwn_dir + "/" + tpg + "/lun";
                for (const std::string &lun : list_entries(luns).value_or(std::vector<std::string>{})) {
                    if (lun.rfind("lun_", 0) != 0)
                        continue;
                    std::string lun_dir = luns + "/" + lun;
                    for (const std::string &e : list_entries(lun_dir).value_or(std::vector<std::string>{})) {
                        std::error_code ec;
                        std::filesystem::path to = std::filesystem::read_symlink(lun_dir + "/" + e, ec);
                        if (ec)
                            continue;
                        std::string at = (std::filesystem::path(lun_dir) / to).lexically_normal();
                        if (at == hba_dir || at.rfind(hba_dir + "/", 0) == 0)
                            return fabric + "/" + wwn + "/" + tpg + "/" + lun;
                    }
                }
            }
        }
    }
    return std::nullopt;
}

} // namespace

extern "C" {

int tcm_create_dev(const char *hba, const char *file, uint64_t size, const char *serial, int caching,
                   int thin, int block_size) {
    if (!valid_entry_name(hba) || !valid_backing_path(file) || !valid_serial(serial) || size == 0)
        return report(-EINVAL, "tcm_create_dev: invalid arguments");
    if (!is_dir(core_tree))
        return report(-ENODEV, "tcm_create_dev: the kernel offers no LIO core (%s)", core_tree);
    std::string object = object_path(hba);
    // A configured storage object is a served backstore and takes no second control text: the kernel would
    // apply the new name and size to it, still serving its old file, before it refused to enable it again.
    if (read_number(object + "/enable").value_or(0) == 1)
        return report(-EEXIST, "tcm_create_dev: backstore %s exists already and is left as it is", hba);
    // Making the hba directory makes the hba, making buffered_fileio in it makes the storage object.
    if (make_dir(object.data(), 0755) != 0)
        return report(-1, "tcm_create_dev: %s could not be made: %s", object.c_str(), strerror(errno));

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
        return report(-EINVAL, "tcm_create_dev: %s: the control text is too long", hba);
    if (n == 64) {
        control[n] = '\n';
        control[n + 1] = '\0';
    }
    // A step that fails ends the creation; the partly configured backstore stays for tcm_del_dev.
    auto step_failed = [hba](int r, const char *what) {
        return report(r, "tcm_create_dev: %s: %s could not be written; the partly configured backstore stays",
                      hba, what);
    };
    if (int r = write_sysfs_string((object + "/control").c_str(), control); r != 0)
        return step_failed(r, "control");
    if (int r = write_number(object + "/enable", 1); r != 0)
        return step_failed(r, "enable");
    if (int r = write_sysfs_string((object + "/wwn/vpd_unit_serial").c_str(), serial); r != 0)
        return step_failed(r, "wwn/vpd_unit_serial");
    if (caching == 2) {
        // Write-through: the initiator sees no volatile cache and no forced-unit-access emulation.
        int r = write_number(object + "/attrib/emulate_fua_write", 0) |
                write_number(object + "/attrib/emulate_write_cache", 0);
        if (r != 0)
            return step_failed(r, "attrib/emulate_fua_write and attrib/emulate_write_cache");
    }
    if (thin)
        if (int r = write_number(object + "/attrib/emulate_tpu", 1); r != 0)
            return step_failed(r, "attrib/emulate_tpu");
    if (prepare_target_dirs(serial) != 0)
        return report(-1, "tcm_create_dev: %s: the target's state directories could not be made", hba);
    return 0;
}

int tcm_set_dev_size(const char *hba, uint64_t size) {
    if (!valid_entry_name(hba) || size == 0)
        return report(-EINVAL, "tcm_set_dev_size: invalid arguments");
    if (!is_dir(core_tree) || !is_dir(object_path(hba)))
        return report(-ENODEV, "tcm_set_dev_size: no backstore %s", hba);
    char control[64];
    if (!kv::format_to(control, sizeof control, "fd_dev_size=%llu", static_cast<unsigned long long>(size)))
        return report(-EINVAL, "tcm_set_dev_size: %s: the control text is too long", hba);
    if (int r = write_sysfs_string((object_path(hba) + "/control").c_str(), control); r != 0)
        return report(r, "tcm_set_dev_size: %s: the new size could not be written", hba);
    return 0;
}

int tcm_del_dev(const char *hba) {
    if (!valid_entry_name(hba))
        return report(-EINVAL, "tcm_del_dev: invalid arguments");
    std::string dir = std::string(core_tree) + "/" + hba;
    if (!is_dir(core_tree) || !is_dir(dir))
        return report(-ENODEV, "tcm_del_dev: no backstore %s", hba);
    // The kernel lets a storage object go only once no LUN links to it; the caller unmaps first.
    if (std::optional<std::string> lun = lun_linking(dir))
        return report(-EBUSY, "tcm_del_dev: backstore %s is linked by LUN %s and stays", hba, lun->c_str());
    std::string object = object_path(hba);
    for (const std::string &d : {object, dir})
        if (rmdir(d.c_str()) != 0 && errno != ENOENT) {
            int e = errno;
            return report(-e, "tcm_del_dev: %s could not be removed (%s); backstore %s stays", d.c_str(),
                          strerror(e), hba);
        }
    return 0;
}

int hba_exists(const char *hba) {
    if (!valid_entry_name(hba))
        return 0;
    return access((std::string(core_tree) + "/" + hba).c_str(), F_OK) == 0;
}

int lio_get_backstore_index(const char *text) {
    if (!text)
        return -EINVAL;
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
    return -ENOENT;
}

} // extern "C"
