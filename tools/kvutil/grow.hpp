// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil's pool growth operations (expand, extend, add-parity, add-array, tier-expand), entered from the pool
// command.
#pragma once

#include "commands.hpp"

#include <vector>

namespace kvutil {

// The growth operations as verbs of the pool command.
std::vector<Verb> growth_verbs();

// The help lines of the growth operations, for the pool command's help text.
extern const char growth_help[];

// Runs "pool SUB ..." when SUB is a growth operation (argv[0] is "pool SUB"); -1 when it is not one.
int run_pool_growth(const char *sub, int argc, char **argv);

} // namespace kvutil
