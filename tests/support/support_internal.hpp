// SPDX-License-Identifier: LGPL-2.1-or-later
// Pieces of the sandbox support library shared between its own files.
#pragma once

namespace kvtest {

// Binds the datagram socket at /dev/log and starts the thread that drains it into memory.
void start_syslog_capture();

} // namespace kvtest
