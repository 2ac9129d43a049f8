// A device opened through the SCSI generic library (sg3_utils), closed when the owner goes.
#pragma once

#include <fcntl.h>
#include <scsi/sg_cmds_basic.h>

#include <utility>

namespace kv {

// Owns a descriptor opened through sg3_utils; closes it with sg_cmds_close_device.
class SgDevice {
  public:
    SgDevice() = default;
    // Opens the device read-write (read-only when asked) with sg_cmds_open_device's flags plus close-on-exec,
    // which sg_cmds_open_device itself does not set; check with operator bool.
    explicit SgDevice(const char *path, bool read_only = false)
        : fd_(sg_cmds_open_flags(path, (read_only ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_CLOEXEC, 0)) {}
    // Opens the device with the given open(2) flags, such as O_RDWR | O_NONBLOCK | O_CLOEXEC; check with
    // operator bool.
    static SgDevice with_flags(const char *path, int flags) noexcept {
        SgDevice d;
        d.fd_ = sg_cmds_open_flags(path, flags, 0);
        return d;
    }
    SgDevice(const SgDevice &) = delete;
    SgDevice &operator=(const SgDevice &) = delete;
    SgDevice(SgDevice &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    SgDevice &operator=(SgDevice &&o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~SgDevice() { close(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0)
            sg_cmds_close_device(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
};

} // namespace kv
