// SPDX-License-Identifier: LGPL-2.1-or-later
// kv-fake-tool: the one program that stands in for every external tool in the sandbox.
//
// Each call appends a record (sequence number, basename, stdin, argv) to the journal, then looks for the
// newest scripted answer whose arguments are a prefix of its own, writes the answer's files, prints its
// output and exits with its status (or ends by the signal a negative status names). Without a matching answer
// it exits 0 silently.
#include "codec.hpp"
#include "fake_paths.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Prints the current errno, so a caller must reach it before another library call can replace the
// value of the one that failed.
[[noreturn]] void fail(const std::string &what) {
    fprintf(stderr, "kv-fake-tool: %s: %s\n", what.c_str(), strerror(errno));
    exit(125);
}

// Collects bytes until end of input. An interrupted read is tried again; any other error ends the
// loop like end of input, with what has arrived so far.
std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.append(buf, size_t(n));
    }
}

// A write may take only part of the data, so the loop resumes at done. An error ends it without a
// report to the caller.
void write_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// Creates each directory above the last component: /a/b/c makes /a and /a/b. Results are ignored
// because the directories usually exist already; a real failure shows up when the caller opens the
// file.
void make_parents(const std::string &path) {
    for (size_t pos = 1; pos < path.size(); ++pos)
        if (path[pos] == '/')
            mkdir(path.substr(0, pos).c_str(), 0755);
}

// The lock is held from the read to the write, so two simultaneous calls can't take the same
// number. A new, empty file parses as 0, which makes the first number 1.
unsigned long next_sequence() {
    make_parents(kvtest::paths::seq_file);
    int fd = open(kvtest::paths::seq_file, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        fail(std::string("open ") + kvtest::paths::seq_file);
    flock(fd, LOCK_EX);
    unsigned long seq = strtoul(read_all(fd).c_str(), nullptr, 10) + 1;
    std::string text = std::to_string(seq);
    // pwrite targets offset 0 because read_all has moved the file position to the end; ftruncate
    // then cuts the file to the new text's length.
    if (pwrite(fd, text.data(), text.size(), 0) != ssize_t(text.size()) ||
        ftruncate(fd, off_t(text.size())) < 0)
        fail(std::string("write ") + kvtest::paths::seq_file);
    close(fd);
    return seq;
}

// Doesn't create the directory itself, so next_sequence must have run first. The lock keeps a
// record whole even if write_all needs several writes. Records may still land out of numeric
// order, since numbering and appending lock separately.
void journal(const std::vector<std::string> &fields) {
    int fd = open(kvtest::paths::journal, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        fail(std::string("open ") + kvtest::paths::journal);
    flock(fd, LOCK_EX);
    write_all(fd, kvtest::codec::encode(fields));
    close(fd);
}

} // namespace

int main(int argc, char **argv) {
    std::string tool = argv[0] ? argv[0] : "kv-fake-tool";
    if (auto slash = tool.rfind('/'); slash != std::string::npos)
        tool = tool.substr(slash + 1);
    std::vector<std::string> args(argv + 1, argv + argc);

    const unsigned long seq = next_sequence();
    std::string input;
    if (fcntl(0, F_GETFD) >= 0 && !isatty(0))
        input = read_all(0);

    std::vector<std::string> record = {"call", std::to_string(seq), tool, input, tool};
    record.insert(record.end(), args.begin(), args.end());
    journal(record);

    std::string dir = std::string(kvtest::paths::answers) + "/" + tool;
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.rbegin(), names.rend());
    for (const auto &name : names) {
        int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        std::string text = read_all(fd);
        close(fd);
        size_t pos = 0;
        auto a = kvtest::codec::decode(text, pos);
        if (!a || a->size() < 5 || (*a)[0] != "answer")
            continue;
        size_t nargs = std::stoul((*a)[4]);
        if (a->size() < 5 + nargs || nargs > args.size() ||
            !std::equal(a->begin() + 5, a->begin() + 5 + long(nargs), args.begin()))
            continue;
        for (size_t i = 5 + nargs; i + 1 < a->size(); i += 2) {
            const std::string &path = (*a)[i];
            make_parents(path);
            int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0)
                fail("write " + path);
            write_all(out, (*a)[i + 1]);
            close(out);
        }
        write_all(1, (*a)[1]);
        write_all(2, (*a)[2]);
        int status = std::stoi((*a)[3]);
        if (status < 0) {
            // A tool killed while it runs.
            signal(-status, SIG_DFL);
            raise(-status);
        }
        return status;
    }
    return 0;
}
