// SPDX-License-Identifier: LGPL-2.1-or-later
// Internals of spool scripts and background jobs that tests and other concerns may look at.
#pragma once

#include <cstddef>

namespace kv {

// True once init_spool_cb has started the reaper thread.
bool spool_reaper_running() noexcept;

// Number of background jobs still listed (started and not yet handed to their callback).
size_t background_job_count() noexcept;

} // namespace kv
