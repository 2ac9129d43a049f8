// SPDX-License-Identifier: LGPL-2.1-or-later
// kvutil carries the library's objects inside (see CMakeLists.txt), so the syslog functions defined here are
// the ones the library calls: each message still goes to the system log through the C library's vsyslog,
// and with -v it is also shown on standard error.  The library logs its plan, each step, every command it
// runs with how it ended ("ran: COMMAND (exit status N)", and a script line by line), and the output a failed
// command left ("output: ..."), so that -v shows what it ran and what the tools said.
//
// <syslog.h> is not included: built with _FORTIFY_SOURCE it makes syslog an inline function of its own that
// calls __syslog_chk, which is therefore defined here as well.
#include "library_log.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// The C library's own names, the fortified ones reserved as all such names are.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void vsyslog(int priority, const char *format, va_list ap);
// The C library's own names, reserved to it, which is why they are declared and defined here.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
void __vsyslog_chk(int priority, int flag, const char *format, va_list ap);
void syslog(int priority, const char *format, ...);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
void __syslog_chk(int priority, int flag, const char *format, ...);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace kvutil {
namespace {

bool shown = false;

// The message on standard error, one line; errno stays what the caller left for %m and for itself.
void show(const char *format, va_list ap) {
    if (!shown)
        return;
    const int saved = errno;
    char text[2048];
    va_list copy;
    va_copy(copy, ap);
    std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == '\n')
        text[--n] = '\0';
    std::fprintf(stderr, "kvutil: log: %s\n", text);
    errno = saved;
}

} // namespace

void show_library_log(bool on) {
    shown = on;
}

} // namespace kvutil

extern "C" void syslog(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    kvutil::show(format, ap);
    vsyslog(priority, format, ap);
    va_end(ap);
}

extern "C" void __syslog_chk(int priority, int flag, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    kvutil::show(format, ap);
    __vsyslog_chk(priority, flag, format, ap);
    va_end(ap);
}
