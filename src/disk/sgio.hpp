// A device opened through the SCSI generic library (sg3_utils), closed when the owner goes.
#pragma once

#include <scsi/sg_cmds_basic.h>

#include <utility>

namespace kv {

// Owns a descriptor from sg_cmds_open_device; closes it with sg_cmds_close_device.
class SgDevice {
  public:
    SgDevice() = default;
    // Opens the device read-write (read-only when asked); check with operator bool.
    explicit SgDevice(const char *path, bool read_only = false)
        : fd_(sg_cmds_open_device(path, read_only, 0)) {}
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
