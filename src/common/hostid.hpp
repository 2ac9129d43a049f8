// The machine's host identifier as the storage names carry it.
#pragma once

#include <cstdint>
#include <unistd.h>

namespace kv {

// gethostid() cut to the 32 bits the identifier has.  gethostid returns a long that is sign-extended on
// 64-bit machines, so an identifier with its top bit set would print as 16 hexadecimal digits with "%08lx";
// md home hosts, btrfs labels and fstab keys carry it as exactly eight digits ("%08x" of this value), which
// is the form discovery reads back.
inline uint32_t host_id() noexcept {
    return static_cast<uint32_t>(gethostid());
}

} // namespace kv
