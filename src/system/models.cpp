// SPDX-License-Identifier: LGPL-2.1-or-later
// The one list of product names that identify the hardware models.  The texts are this library's own list,
// invented in the style of the product line rather than taken from any shipped product.  Each row pairs one
// text with the system type it stands for; the source column says which boot value or command-line value it
// is matched against.
#include "system/models.hpp"

namespace kv {

namespace {

using enum ModelSource;

constexpr ModelName names[] = {
    // Variant SKUs of models that share a board with another type.
    {sku, "KV-M4E", 30},
    {sku_prefix, "KVA6-", 31},
    {sku_prefix, "KVB6-", 31},
    {sku, "KV-R12ZE", 45},

    // Marketing model names as the boot loader reports them.
    {model, "Kavari N6100", 1},
    {model, "Kavari N6100R", 1},
    {model, "Kavari N6110", 1},
    {model, "Kavari N6200", 4},
    {model, "Kavari N4100", 3},
    {model, "Kavari N4100R", 3},
    {model, "Kavari N4110", 3},
    {model, "Kavari N2100", 2},
    {model, "Kavari N2110", 2},
    {model, "Kavari N4300", 7},
    {model, "Kavari R12100", 8},
    {model_rev_below_3, "Kavari R12200", 9},
    {model_rev_3, "Kavari R12200", 10},
    {model, "Kavari N4050", 5},
    {model, "Kavari S2", 15},
    {model, "Kavari S4", 16},
    {model, "Kavari S6", 17},
    {model, "Kavari X6", 18},
    {model, "Kavari X6E", 18},
    {model, "Kavari X6P", 29},
    {model, "Kavari H2", 19},
    {model, "Kavari H2L", 19},
    {model, "Kavari H4", 20},
    {model, "Kavari H4L", 20},
    {model, "Kavari H4A", 22},
    {model, "Kavari H2A", 21},
    {model, "Kavari N4600", 6},
    {model, "Kavari E2", 23},
    {model, "Kavari E2S", 24},
    {model, "Kavari E2T", 25},
    {model, "Kavari E4", 26},
    {model, "Kavari M4", 30},
    {model, "Kavari R12X", 27},
    {model, "Kavari R12XE", 27},
    {model, "Kavari R12XT", 28},
    {model, "Kavari R12Z", 45},

    // Board names that early boot loaders of the E2 pass on the kernel command line.
    {board, "kv-e2a", 23},
    {board, "kv-e2b", 23},
};

} // namespace

std::span<const ModelName> model_names() noexcept {
    return names;
}

} // namespace kv
