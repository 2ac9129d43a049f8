// SPDX-License-Identifier: LGPL-2.1-or-later
// RAII owners for the descriptors and streams the library opens.  Every descriptor is released on every path;
// none outlives the call that opened it.
#pragma once

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <unistd.h>
#include <utility>

namespace kv {

// Owns one file descriptor; closes it on destruction keeping errno intact.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Owns one stdio stream.
class File {
  public:
    File() = default;
    explicit File(FILE *f) : f_(f) {}
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    File(File &&o) noexcept : f_(o.release()) {}
    File &operator=(File &&o) noexcept {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~File() { reset(); }

    FILE *get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    FILE *release() { return std::exchange(f_, nullptr); }
    void reset(FILE *f = nullptr) {
        if (f_) {
            int saved = errno;
            ::fclose(f_);
            errno = saved;
        }
        f_ = f;
    }
    // Closes now and reports fclose's result (0, or EOF with errno set).
    int close() { return f_ ? ::fclose(std::exchange(f_, nullptr)) : 0; }

  private:
    FILE *f_ = nullptr;
};

// Owns one directory stream.
class Dir {
  public:
    Dir() = default;
    explicit Dir(DIR *d) : d_(d) {}
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
    Dir(Dir &&o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
    ~Dir() {
        if (d_) {
            int saved = errno;
            ::closedir(d_);
            errno = saved;
        }
    }

    DIR *get() const { return d_; }
    explicit operator bool() const { return d_ != nullptr; }

  private:
    DIR *d_ = nullptr;
};

} // namespace kv
