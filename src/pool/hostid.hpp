// SPDX-License-Identifier: LGPL-2.1-or-later
// The machine's host identifier as this library writes it into md home hosts, file-system labels and fstab
// keys.
#pragma once

#include <cstdint>
#include <unistd.h>

namespace kv {

// gethostid() as the 32-bit value it stands for.  The C call returns a long that is sign-extended on 64-bit
// machines, so an identifier with its top bit set printed as a long gives 16 digits, which discovery
// ("%8x") cannot read back.  Print the result with "%08x".
inline uint32_t machine_host_id() noexcept {
    return static_cast<uint32_t>(::gethostid());
}

} // namespace kv
