// SPDX-License-Identifier: LGPL-2.1-or-later
// libblkid and libsgutils2, loaded on their first use instead of with the library.  The device manager starts
// kvutil once for every disk at boot and on every hot-plug, and loading two shared libraries it mostly does
// not need was a good part of each start; a scan loads libblkid, a disk command loads libsgutils2, each once
// for the life of the process.
//
// The functions below carry the names of the library functions the rest of the code calls, so that those
// calls stay plain calls: they are hidden (the objects are built with hidden visibility and the version
// script keeps them local), so they bind only inside this library and never stand in for libblkid or
// libsgutils2 in the program that links it.  Each library is opened by its run-time name (SONAME, taken from
// the library found at build time) and every function is resolved at once; when that fails it is logged once,
// and every function of that library then fails as its own error convention says, with errno ELIBACC.
#include <blkid/blkid.h>
#include <scsi/sg_cmds_basic.h>
#include <scsi/sg_cmds_extra.h>
#include <scsi/sg_lib.h>

#include <cerrno>
#include <dlfcn.h>
#include <syslog.h>
#include <unistd.h>

#ifndef KAVARI_BLKID_SONAME
#error "KAVARI_BLKID_SONAME: the run-time name of libblkid, set by the build"
#endif
#ifndef KAVARI_SGUTILS_SONAME
#error "KAVARI_SGUTILS_SONAME: the run-time name of libsgutils2, set by the build"
#endif

namespace {

template <typename F>
bool resolve(void *lib, const char *name, F &f) noexcept {
    f = reinterpret_cast<F>(::dlsym(lib, name));
    return f != nullptr;
}

// Opens SONAME; nullptr (logged) when it cannot be opened.
void *open_library(const char *soname) noexcept {
    void *lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *why = ::dlerror();
        syslog(LOG_ERR, "cannot load %s: %s\n", soname, why ? why : "unknown error");
    }
    return lib;
}

void missing_function(const char *soname) noexcept {
    const char *why = ::dlerror();
    syslog(LOG_ERR, "cannot load %s: %s\n", soname, why ? why : "a function is missing");
}

struct Blkid {
    decltype(&::blkid_get_cache) get_cache;
    decltype(&::blkid_put_cache) put_cache;
    decltype(&::blkid_probe_all) probe_all;
    decltype(&::blkid_get_tag_value) get_tag_value;
    decltype(&::blkid_get_dev) get_dev;
    decltype(&::blkid_tag_iterate_begin) tag_iterate_begin;
    decltype(&::blkid_tag_next) tag_next;
    decltype(&::blkid_tag_iterate_end) tag_iterate_end;
};

// libblkid's functions, or nullptr with errno ELIBACC.
const Blkid *blkid() noexcept {
    static const Blkid *loaded = []() -> const Blkid * {
        static Blkid b;
        void *lib = open_library(KAVARI_BLKID_SONAME);
        if (!lib)
            return nullptr;
        if (!resolve(lib, "blkid_get_cache", b.get_cache) || !resolve(lib, "blkid_put_cache", b.put_cache) ||
            !resolve(lib, "blkid_probe_all", b.probe_all) ||
            !resolve(lib, "blkid_get_tag_value", b.get_tag_value) ||
            !resolve(lib, "blkid_get_dev", b.get_dev) ||
            !resolve(lib, "blkid_tag_iterate_begin", b.tag_iterate_begin) ||
            !resolve(lib, "blkid_tag_next", b.tag_next) ||
            !resolve(lib, "blkid_tag_iterate_end", b.tag_iterate_end)) {
            missing_function(KAVARI_BLKID_SONAME);
            return nullptr;
        }
        return &b;
    }();
    if (!loaded)
        errno = ELIBACC;
    return loaded;
}

struct Sgutils {
    decltype(&::sg_cmds_open_flags) open_flags;
    decltype(&::sg_cmds_close_device) close_device;
    decltype(&::sg_ll_ata_pt) ata_pt;
    decltype(&::sg_ll_log_sense) log_sense;
    decltype(&::sg_scsi_sense_desc_find) sense_desc_find;
};

// libsgutils2's functions, or nullptr with errno ELIBACC.
const Sgutils *sgutils() noexcept {
    static const Sgutils *loaded = []() -> const Sgutils * {
        static Sgutils s;
        void *lib = open_library(KAVARI_SGUTILS_SONAME);
        if (!lib)
            return nullptr;
        if (!resolve(lib, "sg_cmds_open_flags", s.open_flags) ||
            !resolve(lib, "sg_cmds_close_device", s.close_device) ||
            !resolve(lib, "sg_ll_ata_pt", s.ata_pt) || !resolve(lib, "sg_ll_log_sense", s.log_sense) ||
            !resolve(lib, "sg_scsi_sense_desc_find", s.sense_desc_find)) {
            missing_function(KAVARI_SGUTILS_SONAME);
            return nullptr;
        }
        return &s;
    }();
    if (!loaded)
        errno = ELIBACC;
    return loaded;
}

} // namespace

extern "C" {

// --- libblkid: negative results and null texts are its failures.

int blkid_get_cache(blkid_cache *cache, const char *filename) {
    if (const Blkid *b = blkid())
        return b->get_cache(cache, filename);
    return -ELIBACC;
}

void blkid_put_cache(blkid_cache cache) {
    // A cache exists only when the library was loaded.
    if (const Blkid *b = blkid())
        b->put_cache(cache);
}

int blkid_probe_all(blkid_cache cache) {
    if (const Blkid *b = blkid())
        return b->probe_all(cache);
    return -ELIBACC;
}

char *blkid_get_tag_value(blkid_cache cache, const char *tagname, const char *devname) {
    if (const Blkid *b = blkid())
        return b->get_tag_value(cache, tagname, devname);
    return nullptr;
}

blkid_dev blkid_get_dev(blkid_cache cache, const char *devname, int flags) {
    if (const Blkid *b = blkid())
        return b->get_dev(cache, devname, flags);
    return nullptr;
}

blkid_tag_iterate blkid_tag_iterate_begin(blkid_dev dev) {
    if (const Blkid *b = blkid())
        return b->tag_iterate_begin(dev);
    return nullptr;
}

int blkid_tag_next(blkid_tag_iterate iterate, const char **type, const char **value) {
    if (const Blkid *b = blkid())
        return b->tag_next(iterate, type, value);
    return -1;
}

void blkid_tag_iterate_end(blkid_tag_iterate iterate) {
    // An iterator exists only when the library was loaded.
    if (const Blkid *b = blkid())
        b->tag_iterate_end(iterate);
}

// --- libsgutils2: a negated errno for the device calls, SG_LIB_CAT_OTHER for a command that was not sent, a
// null pointer for the sense parser.

int sg_cmds_open_flags(const char *device_name, int flags, int verbose) {
    if (const Sgutils *s = sgutils())
        return s->open_flags(device_name, flags, verbose);
    return -ELIBACC;
}

int sg_cmds_close_device(int device_fd) {
    if (const Sgutils *s = sgutils())
        return s->close_device(device_fd);
    // Only reached for a descriptor that libsgutils2 did not open; it is closed all the same.
    return ::close(device_fd) == 0 ? 0 : -errno;
}

int sg_ll_ata_pt(int sg_fd, const uint8_t *cdbp, int cdb_len, int timeout_secs, void *dinp, void *doutp,
                 int dlen, uint8_t *sensep, int max_sense_len, uint8_t *ata_return_dp, int max_ata_return_len,
                 int *residp, int verbose) {
    if (const Sgutils *s = sgutils())
        return s->ata_pt(sg_fd, cdbp, cdb_len, timeout_secs, dinp, doutp, dlen, sensep, max_sense_len,
                         ata_return_dp, max_ata_return_len, residp, verbose);
    return SG_LIB_CAT_OTHER;
}

int sg_ll_log_sense(int sg_fd, bool ppc, bool sp, int pc, int pg_code, int subpg_code, int paramp,
                    uint8_t *resp, int mx_resp_len, bool noisy, int verbose) {
    if (const Sgutils *s = sgutils())
        return s->log_sense(sg_fd, ppc, sp, pc, pg_code, subpg_code, paramp, resp, mx_resp_len, noisy,
                            verbose);
    return SG_LIB_CAT_OTHER;
}

const uint8_t *sg_scsi_sense_desc_find(const uint8_t *sensep, int sense_len, int desc_type) {
    if (const Sgutils *s = sgutils())
        return s->sense_desc_find(sensep, sense_len, desc_type);
    return nullptr;
}

} // extern "C"
