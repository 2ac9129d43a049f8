// SPDX-License-Identifier: LGPL-2.1-or-later
// What the library logs, shown on kvutil's standard error with -v.
#pragma once

namespace kvutil {

// From now on every message the library sends to the system log is also written to standard error
// ("kvutil: log: MESSAGE") when on is set; the system log gets it either way.
void show_library_log(bool on);

} // namespace kvutil
