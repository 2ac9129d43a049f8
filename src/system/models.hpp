// SPDX-License-Identifier: LGPL-2.1-or-later
// The product names that identify a hardware model: marketing model names, variant SKUs and boot-loader
// board names, each with the system type it stands for.
#pragma once

#include <span>

namespace kv {

// Which source a name is matched against, and how.
enum class ModelSource {
    sku,               // the boot loader's "sku" value equals the text (ignoring case)
    sku_prefix,        // the "sku" value begins with the text (ignoring case)
    model,             // the boot loader's "model" value equals the text exactly
    model_rev_below_3, // as model, when the boot loader's "system_rev" is 0, 1 or 2
    model_rev_3,       // as model, when "system_rev" is 3
    board,             // the board value of the kernel command line equals the text (ignoring case)
};

struct ModelName {
    ModelSource source;
    const char *text;
    unsigned type;
};

// All names, in matching order.
std::span<const ModelName> model_names() noexcept;

} // namespace kv
