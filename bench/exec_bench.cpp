// SPDX-License-Identifier: LGPL-2.1-or-later
// Cost of starting a program from a large caller: exec_cmd against posix_spawnp + waitpid of the same
// program, and a plain fork + exec for comparison, all from a process that has 2 GiB of touched memory.
//
// Usage: exec_bench [runs] [program]   (defaults: 300 runs of "true")
#include "bench.hpp"
#include "kavari.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double micros_per_run(int runs, auto &&one) {
    auto t0 = Clock::now();
    for (int i = 0; i < runs; ++i)
        if (!one()) {
            std::fprintf(stderr, "run %d failed\n", i);
            std::exit(1);
        }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / runs;
}

} // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 300;
    const char *prog = argc > 2 ? argv[2] : "true";
    if (runs <= 0)
        runs = 300;

    // A large daemon: 2 GiB resident, or 1 GiB where a 32-bit address space cannot hold 2.
    const size_t size = sizeof(void *) >= 8 ? size_t{2} << 30 : size_t{1} << 30;
    void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    std::memset(mem, 0x5a, size); // every page present, as in a large daemon

    char *spawn_argv[] = {const_cast<char *>(prog), nullptr};
    auto via_exec_cmd = [&] { return exec_cmd(prog, nullptr, nullptr, 0, nullptr, 0, nullptr) == 0; };
    auto via_posix_spawn = [&] {
        pid_t pid;
        if (posix_spawnp(&pid, prog, nullptr, nullptr, spawn_argv, environ) != 0)
            return false;
        int st;
        return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    };
    auto via_fork = [&] {
        pid_t pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            execvp(prog, spawn_argv);
            _exit(100);
        }
        int st;
        return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    };

    // Warm up the page cache and the dynamic loader's paths.
    micros_per_run(10, via_exec_cmd);
    micros_per_run(10, via_posix_spawn);

    double e = micros_per_run(runs, via_exec_cmd);
    double s = micros_per_run(runs, via_posix_spawn);
    double f = micros_per_run(std::max(runs / 10, 1), via_fork);
    std::printf("caller memory 2 GiB touched, %d runs of %s\n", runs, prog);
    std::printf("exec_cmd             %9.1f us/run\n", e);
    std::printf("posix_spawnp+waitpid %9.1f us/run\n", s);
    std::printf("fork+execvp+waitpid  %9.1f us/run (%d runs)\n", f, std::max(runs / 10, 1));
    std::printf("ratio exec_cmd/posix_spawnp %.2f (goal <= 1.2)\n", e / s);
    bench::ratio("exec_cmd from a 2 GiB process", "posix_spawnp + waitpid", e / s, "<= 1.2");
    munmap(mem, size);
    return 0;
}
