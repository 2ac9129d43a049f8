// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the fake tool and the test side meet, under the sandbox's state directory.
#pragma once

namespace kvtest::paths {

// The journal: one record per call, appended under flock; a call's sequence number comes from seq_file.
inline constexpr const char *journal = "/run/kvtest/journal";
inline constexpr const char *seq_file = "/run/kvtest/journal.seq";
// Scripted answers: answers/<tool>/<number>, each one record; higher numbers are tried first.
inline constexpr const char *answers = "/run/kvtest/answers";

// Answer record fields: "answer", out, err, status, number of args, args..., then (path, content) pairs.
// Journal record fields: "call", sequence number, tool basename, stdin, argv[0], argv[1], ...

} // namespace kvtest::paths
