// SPDX-License-Identifier: LGPL-2.1-or-later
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
    // Opens the device read-only, non-blocking and close-on-exec (sg_cmds_open_device itself sets no
    // close-on-exec); check with operator bool.
    //
    // Read-only because udev watches every disk: when a descriptor opened for writing is closed, it re-reads
    // the disk and sends change events for it and its partitions, and the md rules then assemble whatever
    // arrays those hold, arrays an administrator may have stopped on purpose. Asking a disk must not do that.
    // Nothing is lost by it: the kernel lets a caller with CAP_SYS_RAWIO send any command block through SG_IO
    // on a read-only descriptor, SMART ENABLE OPERATIONS, a self-test start or STANDBY IMMEDIATE included.
    explicit SgDevice(const char *path)
        : fd_(sg_cmds_open_flags(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0)) {}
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
