// SPDX-License-Identifier: LGPL-2.1-or-later
// Closes of the files in a directory (or of one file), seen the way udev sees the disks it watches: through
// inotify, where a descriptor that was opened for writing closes with IN_CLOSE_WRITE and any other with
// IN_CLOSE_NOWRITE. udev answers the first kind on a disk with change events (and md assembly), so a test of
// a path that only asks a disk expects the second kind only.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

namespace kvtest {

class CloseWatch {
  public:
    struct Closes {
        int write = 0, nowrite = 0;
    };

    explicit CloseWatch(const std::string &path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || inotify_add_watch(fd_, path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
            ADD_FAILURE() << "cannot watch " << path << ": " << std::strerror(errno);
    }
    CloseWatch(const CloseWatch &) = delete;
    CloseWatch &operator=(const CloseWatch &) = delete;
    ~CloseWatch() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // The closes since the last call, by file name inside the watched directory ("" for a watched file).
    std::map<std::string, Closes> take() {
        std::map<std::string, Closes> seen;
        alignas(inotify_event) char buf[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
                Closes &c = seen[ev->len ? std::string(ev->name) : std::string()];
                if (ev->mask & IN_CLOSE_WRITE)
                    ++c.write;
                if (ev->mask & IN_CLOSE_NOWRITE)
                    ++c.nowrite;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        return seen;
    }

  private:
    int fd_;
};

} // namespace kvtest
