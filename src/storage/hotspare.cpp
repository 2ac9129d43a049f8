// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading the global hot-spare mark straight from the disk.  blkid reports a marked disk with the type
// "quentra_global_hotspare" only where its library carries a prober for the mark; a stock libblkid has
// none and reports no type at all, so discovery looks at the bytes itself.
#include "storage/hotspare.hpp"

#include "common/files.hpp"
#include "common/handle.hpp"
#include "common/names.hpp"
#include "common/strings.hpp"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace kv {

bool has_hot_spare_mark(const char *name) noexcept {
    if (!name || !valid_disk_name(name))
        return false;
    char path[48];
    if (!format_to(path, sizeof path, "/dev/%s", name))
        return false;
    Fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        note_read_fault(errno, ReadKind::device);
        return false;
    }
    char buf[hot_spare_mark_size];
    ssize_t n = ::pread(fd.get(), buf, sizeof buf, hot_spare_mark_offset);
    if (n < 0)
        note_read_fault(errno, ReadKind::device);
    return n == static_cast<ssize_t>(sizeof buf) && std::memcmp(buf, hot_spare_mark, sizeof buf) == 0;
}

} // namespace kv
