// SPDX-License-Identifier: LGPL-2.1-or-later
// Mount table lines: every entry parsed, written back as the library writes entries, and parsed again must
// give the same fields.
#include "common/fstab.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text = kvfuzz::text(data, size);
    kvfuzz::for_each_line(text, [&](std::string_view line) {
        kv::FstabEntry e;
        // The round trip holds for entries the library writes: all of the first three fields there (a short
        // entry is written with the stand-ins "-" and "defaults"), and no NUL or carriage return, which no
        // mount table holds and the writer does not escape.
        auto writable = [](const kv::FstabEntry &x) {
            for (const std::string *f : {&x.spec, &x.dir, &x.type, &x.opts})
                if (f->find('\0') != std::string::npos || f->find('\r') != std::string::npos)
                    return false;
            return !x.spec.empty() && !x.dir.empty() && !x.type.empty();
        };
        if (kv::parse_fstab_line(line, e) && writable(e)) {
            std::string again = kv::format_fstab_entry(e);
            kv::FstabEntry back;
            // An entry without options is written with "defaults", which means the same.
            std::string opts = e.opts.empty() ? "defaults" : e.opts;
            if (!kv::parse_fstab_line(again, back) || back.spec != e.spec || back.dir != e.dir ||
                back.type != e.type || back.opts != opts || back.freq != e.freq || back.passno != e.passno)
                __builtin_trap();
        }
    });
    return 0;
}
