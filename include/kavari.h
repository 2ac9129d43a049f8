/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * libkavari - system library of the Kavari network-attached storage appliances.
 *
 * The whole public interface: records, flag bits, code constants, tables and functions.  The header compiles
 * as C11 and as C++.  Results handed to the caller are allocated with malloc and released with free unless a
 * function below names its own release function.
 */
#ifndef KAVARI_H
#define KAVARI_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#if defined(KAVARI_BUILDING)
#define KAVARI_API __attribute__((visibility("default")))
#else
#define KAVARI_API
#endif

#if defined(__GNUC__)
#define KAVARI_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define KAVARI_SENTINEL __attribute__((sentinel))
#else
#define KAVARI_PRINTF(fmt, args)
#define KAVARI_SENTINEL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------------------
 * Files, sysfs and strings
 * ------------------------------------------------------------------------------------------------------------
 */

/*
 * Reads the first up to 20 bytes of @path and parses them as an integer with base 0 ("0x1f" is hexadecimal, a
 * leading "0" octal), stopping at the first character that is not part of the number (the newline).
 * Returns: the value, or -22 when @path is NULL or the file cannot be opened or read or is empty; a file
 * holding -22 cannot be told from a failure.
 */
KAVARI_API int64_t filetoll(const char *path);

/*
 * Reads one line of @path, at most @size - 1 bytes, into the caller's @buf and removes trailing white space
 * down to, never including, the line's first character (a line of one newline stays that newline). A NUL byte
 * in the file ends the line. The last byte of @buf is always set to NUL.
 * Returns: @buf, or NULL when an argument is NULL or @size is not positive, or the file cannot be opened or
 * holds no line.
 */
KAVARI_API char *filereadline(const char *path, char *buf, int size);

/*
 * Reads one line of a file into @buf as filereadline() does.
 * Returns: the length of the trimmed line, or -1 when the file holds no line, cannot be opened or read (errno
 * set), or an argument is NULL or @size not positive.
 */
KAVARI_API int read_from_sysfs(const char *path, char *buf, int size);

/*
 * Reads the whole of @path, up to @size - 1 bytes, into @buf untrimmed and NUL-terminated.
 * Returns: the byte count; -22 when @path or @buf is NULL or @size is not positive; -1 with errno set when
 * the file cannot be opened or read (@buf then holds the empty string).
 */
KAVARI_API int read_entire_from_sysfs(const char *path, char *buf, int size);

/*
 * The logical sector size of a disk, given by its kernel name (@disk, such as "sda"), from
 * /sys/block/DISK/queue/logical_block_size.
 * Returns: the size in bytes; 512 when @disk is NULL or the value cannot be read or is not positive.
 */
KAVARI_API int get_sector_size(const char *disk);

/*
 * Opens @path with the fopen @mode (NULL means "w"), writes the printf-style @fmt and its arguments and
 * closes the file.
 * Returns: 0 on success; -1 with errno EINVAL when @path or @fmt is NULL; -1 with errno set when the file
 * cannot be opened; the negative result of the formatting (the file is still closed); otherwise the result of
 * closing, so a value the kernel rejects when the stream is flushed is -1 with errno set.
 */
KAVARI_API int writetofile(const char *path, const char *mode, const char *fmt, ...) KAVARI_PRINTF(3, 4);

/*
 * Writes @text (NULL counts as empty) to @path, opened with the fopen @mode (NULL means "w"), without adding
 * a newline, and closes it.
 * Returns: 0 on success and also when @path is NULL or cannot be opened; -1 with errno set when writing or
 * closing fails.
 */
KAVARI_API int kavari_echo(const char *text, const char *path, const char *mode);

/*
 * Writes @text to the attribute file @path (opened with "w") and closes it; a value the kernel rejects when
 * the stream is flushed at close counts as a failure.
 * Returns: 0 when the text was written; 1 when @text is empty; -22 when @path is NULL or empty or @text is
 * NULL; -2 when the file cannot be opened; -1 with errno set when the write or the close fails (the kernel
 * refused the value: EINVAL, EBUSY ...).
 */
KAVARI_API int write_sysfs_string(const char *path, const char *text);

/*
 * Tests what @path is, with lstat (links are not followed). @type is one of: 'e' anything; 'f' a regular file
 * or a symbolic link of any target; 'd' a directory; 'l' a symbolic link; 'b' a block device; 'c' a character
 * device; 'p' a FIFO; 'S' a socket; 's' the root directory of a btrfs subvolume (a directory of inode 256).
 * Returns: 1 when @path exists and is of that type, else 0 (also for a NULL path or an unknown letter).
 */
KAVARI_API int exists(const char *path, char type);

/*
 * Creates every missing directory along @path with @mode, as "mkdir -p" does; a run of "/" counts as one
 * separator and a trailing "/" adds no step. The caller's @path is cut and restored during the call, so it
 * must be writable and not shared meanwhile. An existing directory is accepted.
 * Returns: 0 on success; -1 with errno set on the first failure (EEXIST when a component exists and is not a
 * directory; EINVAL for NULL).
 */
KAVARI_API int make_dir(char *path, mode_t mode);

/*
 * Copies @src to @dst (created with mode 0600 or truncated) in 16 KiB chunks, then gives @dst the owner,
 * group and permission bits of @src whatever the outcome.
 * Returns: 0 on success; 1 when @src cannot be opened; 4 when @src cannot be examined; 2 when @dst cannot be
 * opened; -1 when a read or write fails or is short, or closing @dst reports a failed write-back.
 */
KAVARI_API int copy_file(const char *src, const char *dst);

/*
 * Renames @src to @dst; across file systems it copies with copy_file() and then removes @src.
 * Returns: 0 on success; 3 when rename fails for a reason other than crossing file systems (also for a NULL
 * argument, errno EINVAL); across file systems the non-zero result of copy_file(), with @src left in place.
 */
KAVARI_API int move_file(const char *src, const char *dst);

/*
 * Tells whether @path is a directory on which a file system is mounted (its device differs from that of
 * "@path/..", or it is "/").
 * Returns: 1 if it is, else 0 (also when @path is NULL or cannot be examined).
 */
KAVARI_API int is_mountpoint(const char *path);

/*
 * Tells whether @path lies on the root file system (stat gives the device of "/"). A directory with a pool
 * mounted on it is not on the root file system; the same directory with nothing mounted is.
 * Returns: 1 if it does; 0 if not or when @path is NULL or empty; -1 with errno set when either path cannot
 * be examined.
 */
KAVARI_API int is_root_fs(const char *path);

/*
 * Tells whether the block device @devpath is held: it is opened read-only with O_EXCL, which fails while it
 * is mounted, part of an array or mapping, or opened exclusively by someone else, and closed again at once.
 * Returns: 0 when the device is free; -1 with errno set when it is busy (EBUSY), cannot be opened or is a
 * directory (EISDIR).
 */
KAVARI_API int dev_is_busy(const char *devpath);

/*
 * Opens the absolute @path with @flags and @mode without following a symbolic link in any of its components
 * (each is opened with O_NOFOLLOW relative to the one before). The descriptor is close-on-exec; the caller
 * closes it.
 * Returns: the descriptor, or -1 with errno from the failing step (EINVAL when @path is NULL or not absolute;
 * ELOOP for a link; a path ending in "/" fails).
 */
KAVARI_API int safe_open(const char *path, int flags, mode_t mode);

/*
 * Flushes the whole file system that holds @path (syncfs on a read-only descriptor of it).
 * Returns: 0 on success; -1 with errno set when @path cannot be opened, syncfs reports a write-back error, or
 * close fails.
 */
KAVARI_API int sync_fs(const char *path);

/*
 * Closes @stream and logs a failure at LOG_ERR as "[FILE:LINE:FUNC] Failed to call fclose. r = R, errno = E"
 * with the caller's @file, @line and @func; call it through the l_fclose() macro, which supplies them.
 * Returns: the result of fclose (0 on success); -1 for a NULL stream.
 */
KAVARI_API int _l_fclose(const char *file, int line, const char *func, FILE *stream);
#define l_fclose(stream) _l_fclose(__FILE__, __LINE__, __func__, (stream))

/*
 * Removes trailing white space from @s in place, down to and including the first character.
 * Returns: @s (NULL for NULL).
 */
KAVARI_API char *trim(char *s);

/*
 * Removes leading and trailing white space from @s in place, moving the text to the start of the buffer;
 * white space only becomes the empty string.
 * Returns: @s (NULL for NULL).
 */
KAVARI_API char *stringtrim(char *s);

/*
 * Removes trailing, then leading white space from @s in place, moving the text to the start.
 * Returns: the new length (0 for NULL).
 */
KAVARI_API int compact_string(char *s);

/*
 * Lower-cases the ASCII letters of @s in place.
 * Returns: @s (NULL is allowed and returned).
 */
KAVARI_API char *strtolower(char *s);

/*
 * Copies at most @size bytes of @src (NULL counts as empty) into @dst and always stores a NUL in its last
 * byte, so the copy is cut rather than left unterminated.
 * Returns: @dst (nothing is written when @dst is NULL or @size is 0).
 */
KAVARI_API char *strncpyt(char *dst, const char *src, size_t size);

/*
 * Appends @src to the NUL-terminated @dst of @size bytes, at most @size - strlen(@dst) - 1 characters; a full
 * @dst is left as it is.
 * Returns: @dst, or NULL when either pointer is NULL or @size is 0.
 */
KAVARI_API char *strncat_safe(char *dst, const char *src, size_t size);

/*
 * Formats the printf-style @fmt at position *@pos of @buf (of @size bytes), bounded by the room left, and
 * advances *@pos by the untruncated length, or to @size when the text was cut. Once *@pos has reached @size
 * nothing more is written, so a run of calls stops quietly when the buffer is full and the caller tests *@pos
 * == @size for truncation.
 * Returns: what vsnprintf returned (the untruncated length, or a negative value on a formatting error); 0
 * when the buffer is already full or an argument is NULL.
 */
KAVARI_API int strcatf(char *buf, size_t *pos, size_t size, const char *fmt, ...) KAVARI_PRINTF(4, 5);

/*
 * Replaces every newline of @s by ";" in place, so that command output can be logged as one syslog line.
 * Returns: @s.
 */
KAVARI_API char *syslog_sterilize(char *s);

/*
 * Escapes the five XML characters of @s as entities (& < > " ' become &amp; &lt; &gt; &quot; &apos;).
 * Returns: a newly allocated copy, which the caller frees with free(); NULL when @s is NULL or memory runs
 * out.
 */
KAVARI_API char *escape_for_xml(const char *s);

/*
 * Converts a temperature from degrees Celsius to degrees Fahrenheit (c * 9 / 5 + 32).
 * Returns: the temperature in degrees Fahrenheit.
 */
KAVARI_API float celcius_to_farenheit(float celsius);

/*
 * Connects to the Unix-domain stream socket @path (cut to the 107 characters a socket address holds), clears
 * @buf and performs one receive of up to @size bytes; a reply that fills @buf is not NUL-terminated.
 * Returns: the number of bytes received, or -1 with errno set when an argument is NULL or @size not positive
 * (EINVAL), or the socket cannot be created, connected or read.
 */
KAVARI_API int read_from_socket(const char *path, char *buf, int size);

/* ------------------------------------------------------------------------------------------------------------
 * Running programs
 *
 * Results: 0..255 exit status, 100 the program could not be started, -1 nothing was started (or the wait
 * failed), -2 the program was ended by a signal.  Argument lists end with NULL; at most 30 are passed.
 * ------------------------------------------------------------------------------------------------------------
 */

/*
 * Runs the program @prog (looked up in PATH) with the NULL-ended string arguments that follow, without a
 * shell, with the caller's environment and a nice value of 0 (except for "nice" itself), and waits for it.
 * @input, when not NULL, is written to its standard input, which then sees end of file. Standard output goes
 * to the caller's @out of @outsize bytes and standard error to @err of @errsize bytes; with @err NULL
 * standard error joins @out; with both NULL the program writes to the caller's own streams. Captured text is
 * NUL-terminated once anything arrived (the buffers are left as they were when nothing did, so clear them
 * first) and cut when the buffer is full. The child keeps none of the caller's descriptors 3 to 254.
 * Returns: the exit status 0..255; 100 when the program could not be started; -2 when a signal ended it; -1
 * with errno set when nothing was started (EINVAL for a NULL @prog; a pipe or the child could not be made,
 * logged at LOG_WARNING as "_exec_cmd: pipe error [...]" or "_exec_cmd: fork error [...]") or the wait
 * failed.
 */
KAVARI_API int exec_cmd(const char *prog, const char *input, char *out, size_t outsize, char *err,
                        size_t errsize, ...) KAVARI_SENTINEL;

/*
 * As exec_cmd(), with the program's environment @envp (NULL-ended; NULL for the caller's) before the
 * arguments.
 * Returns: as exec_cmd().
 */
KAVARI_API int exec_env_cmd(const char *prog, const char *input, char *out, size_t outsize, char *err,
                            size_t errsize, char *const envp[], ...) KAVARI_SENTINEL;

/*
 * The core of exec_cmd() and exec_env_cmd(): the same run, with the program's arguments as a va_list @args
 * that the caller has started (it is copied, not consumed).
 * Returns: as exec_cmd().
 */
KAVARI_API int _exec_cmd(const char *prog, const char *input, char *out, size_t outsize, char *err,
                         size_t errsize, char *const envp[], va_list args);

/*
 * Runs @prog (looked up in PATH) with the NULL-ended arguments that follow and exactly the environment @envp
 * (NULL: an empty one), and waits for it. When @outfd is above 0 it becomes the program's standard output and
 * is closed in the child; 0 means no redirection. Standard error goes to @err of @errsize bytes, or with @err
 * NULL to @outfd when that is above 0. The caller's nice value is kept.
 * Returns: the exit status 0..255; 100 when the program could not be started; -2 when a signal ended it; -22
 * when @prog is NULL or @outfd negative; -12 when memory runs out; -1 with errno set when no child could be
 * started (logged at LOG_WARNING as "execvpe_cmd: fork error [...]").
 */
KAVARI_API int execvpe_cmd(const char *prog, int outfd, char *err, size_t errsize, char *const envp[],
                           ...) KAVARI_SENTINEL;

/*
 * Runs the shell command line @cmdline with /bin/sh -c and waits for it. Names placed in the line must have
 * passed the library's name check; prefer exec_cmd() where no shell is needed. A non-zero status is logged at
 * LOG_WARNING as "command failed [STATUS]: CMDLINE".
 * Returns: the exit status 0..255 (255 when no shell could be started or @cmdline is NULL, errno EINVAL; 0
 * for a command ended by a signal).
 */
KAVARI_API int run_cmd(const char *cmdline);

/*
 * Starts the shell command line @cmdline with /bin/sh -c and returns at once; the child inherits the caller's
 * descriptors and ends with 127 when no shell can be started. The caller owns the child and must reap it
 * (waitpid).
 * Returns: the child's process id, or -1 with errno set when @cmdline is NULL (EINVAL) or no child could be
 * started.
 */
KAVARI_API pid_t background_attached_process(const char *cmdline);

/*
 * Formats the printf-style @fmt and its arguments into a new string, for building argument vectors that
 * argv_free() releases.
 * Returns: the new string, which the caller frees; when formatting fails it logs "Out of memory" at
 * LOG_WARNING and returns a new empty string (NULL only when even that cannot be had).
 */
KAVARI_API char *add_arg(const char *fmt, ...) KAVARI_PRINTF(1, 2);

/*
 * Frees every string of the NULL-ended vector @argv (made with add_arg()), but not the vector itself. NULL is
 * allowed.
 */
KAVARI_API void argv_free(char **argv);

/*
 * Ends the snapper daemon ("killall snapperd"), so that it rereads snapper's configuration files when next
 * started. The result is not checked and nothing is logged.
 */
KAVARI_API void stop_snapperd(void);

/* Results of a program run (exec_cmd and its siblings, exec_spool) that are no exit status. */
enum { KV_RUN_NOT_STARTED = -1, KV_RUN_KILLED = -2, KV_RUN_NOT_STARTABLE = 100 };

/* ------------------------------------------------------------------------------------------------------------
 * Spool scripts and background jobs
 * ------------------------------------------------------------------------------------------------------------
 */

/* A generated /bin/sh script being built ("/run/NAME.XXXXXX"). */
struct spool {
    FILE *stream;      /* writable stream on the script file */
    char *path;        /* the script's file name, owned */
    const char *input; /* text fed to the script's standard input, or NULL; borrowed */
    char *out;         /* standard output capture, or NULL; caller-owned */
    size_t outsize;
    char *err; /* standard error capture, or NULL; caller-owned */
    size_t errsize;
};

/* Completion callback of a background spool, run on the reaper thread. */
typedef void (*spool_callback)(pid_t pid, int status, char *out, char *err, void *user);

/*
 * The recursive mutex that guards the list of running background spools; init_spool_cb() initialises it. A
 * callback runs without it held.
 */
KAVARI_API extern pthread_mutex_t spool_list_mutex;

/*
 * Starts a spool: a new /bin/sh script "/run/@name.XXXXXX" (@name NULL means "libkavari"; it must consist of
 * letters, digits, "-", "_" and "."), mode 0700, beginning with "#!/bin/sh -e" so that it stops at its first
 * failing line, and with "set -x" after the header while /var/kavarid/.spool_debug exists. @input (borrowed:
 * keep it valid until the run has ended) feeds the script's standard input; @out and @err of @outsize and
 * @errsize bytes (caller-owned, or NULL) capture its standard output and error as exec_cmd() does. The spool
 * is ended by exactly one of exec_spool(), background_spool() or abort_spool(), which delete the script and
 * free the record.
 * Returns: the new spool, or NULL with errno set (EINVAL for a bad @name, ENAMETOOLONG) leaving nothing
 * behind; a file that cannot be made, made executable or opened is logged at LOG_WARNING ("Error generating
 * spool file name. [...]", "Error setting spool file executable [...].", "Error opening spool file. [...]").
 */
KAVARI_API struct spool *new_spool(const char *name, const char *input, char *out, size_t outsize, char *err,
                                   size_t errsize);

/*
 * Adds the printf-style @fmt and its arguments to the script @sp, followed by one newline; text that formats
 * to nothing adds nothing. Several lines or a whole loop may go in one call. A line that cannot be written
 * marks the spool incomplete, and exec_spool() and background_spool() then refuse to run it, so a script is
 * never run with a lost or shortened line.
 * Returns: 0 when the line was written; 1 when it could not be (NULL @fmt, a write error); -1 when @sp is
 * NULL, so a chain of calls after a failed new_spool() is harmless.
 */
KAVARI_API int add_spool(struct spool *sp, const char *fmt, ...) KAVARI_PRINTF(2, 3);

/*
 * Throws the spool @sp away without running it: closes the stream, deletes the script and frees the record.
 * NULL is allowed.
 */
KAVARI_API void abort_spool(struct spool *sp);

/*
 * Runs the script of @sp in the foreground as exec_cmd() runs a program (input fed, output and error
 * captured, a full buffer's rest read and dropped so the script never blocks) and waits for it. The spool is
 * always released and its script deleted. A spool with a lost line is not run: logged at LOG_ERR as
 * "exec_spool: spool PATH is incomplete, not run".
 * Returns: the script's exit status 0..255 (the status of its first failing line); 100 when it could not be
 * started; -2 when a signal ended it; -1 when @sp is NULL (errno EINVAL), the spool is incomplete, or no
 * child could be started (LOG_WARNING "exec_spool: popen error [...]").
 */
KAVARI_API int exec_spool(struct spool *sp);

/*
 * Starts the script of @sp as a background job and returns at once; the spool passes to the job. The reaper
 * thread of init_spool_cb() feeds its input, drains its output into the spool's buffers, deletes the script
 * when it ends and then calls @cb (if not NULL) on the reaper thread with the process id, the exit status
 * (the signal number if a signal ended it; -1 when someone else collected the process), the output and error
 * buffers and @user. The caller keeps the buffers valid, and does not read them, until the callback has run.
 * The job keeps none of the caller's descriptors.
 * Returns: the job's process id; -1 with errno set when @sp is NULL (EINVAL), init_spool_cb() was not called
 * (ECHILD, logged at LOG_ERR), the spool is incomplete (EIO) or the job could not be started; the spool is
 * then discarded and no callback runs.
 */
KAVARI_API pid_t background_spool(struct spool *sp, spool_callback cb, void *user);

/*
 * Starts the reaper thread that collects background spools, and blocks SIGCHLD in the calling thread so that
 * it and every thread created later leave SIGCHLD to the reaper. Call it once from the main thread before
 * other threads are started and before background_spool(); a second call does nothing.
 * Returns: 0 on success (also when the reaper already runs), or the error number of the step that failed (no
 * signal descriptor, no thread).
 */
KAVARI_API int init_spool_cb(void);

/*
 * Adds to @sp a loop that stops the md array /dev/@mddev with "/sbin/mdadm -S", up to five attempts two
 * seconds apart; failing all five does not stop the script. @mddev is the name under /dev (such as "md127")
 * and must consist of letters, digits, "-", "_" and ".".
 * Returns: as add_spool(); -1 with errno EINVAL for a NULL or unfit @mddev (the spool is then marked
 * incomplete).
 */
KAVARI_API int spool_add_md_stop(struct spool *sp, const char *mddev);

/* ------------------------------------------------------------------------------------------------------------
 * Event queue
 * ------------------------------------------------------------------------------------------------------------
 */

/*
 * The path of the management daemon's event queue database, "/var/kavarid/event.sq3".
 */
KAVARI_API extern const char EVENT_SQ3[];

/*
 * Appends one event to the daemon's queue database /var/kavarid/event.sq3 (table queue, which the daemon
 * creates: event_push never creates the file) in one write transaction, with ts the current time plus @delay
 * seconds and the texts @src, @dst and @val (an XML fragment) stored exactly, then writes "event_push" to the
 * daemon's pipe /var/run/kavarid/event_fifo when that exists. A busy database is waited for (3 s per attempt,
 * up to 1002 attempts). Opens syslog as "event_push" (LOG_PID, LOG_LOCAL1), logs every failure at LOG_ERR and
 * closes syslog before returning: a caller that logs under its own identity opens syslog again afterwards.
 * Returns: 0 when the row is committed and the daemon poked, or no pipe exists; -1 the database cannot be
 * opened; -2 no write transaction could be started; -3 the insert or its commit failed (rolled back); -4 the
 * pipe write failed; -5 the pipe exists but cannot be opened (no reader). The row is committed for -4 and -5.
 */
KAVARI_API int event_push(const char *src, const char *dst, const char *val, int pri, int delay);

/* Results of event_push. */
enum {
    KV_EVENT_NO_DATABASE = -1,
    KV_EVENT_NO_TRANSACTION = -2,
    KV_EVENT_INSERT_FAILED = -3,
    KV_EVENT_PIPE_WRITE_FAILED = -4,
    KV_EVENT_PIPE_NOT_OPENED = -5
};

/* ------------------------------------------------------------------------------------------------------------
 * System type and identity
 * ------------------------------------------------------------------------------------------------------------
 */

struct sys_type {
    uint32_t id;        /* system type id; 0 unknown */
    int32_t known;      /* 1 for every real type */
    const char *code;   /* short code: "T19", "KVM", ... ; NULL ends the table */
    int32_t bays;       /* number of disk bays */
    int32_t type_class; /* classification 0, 1 or 2 */
    uint32_t flags;     /* capability bits */
};

/*
 * Every system type the library knows, in search order: row 0 is "UNKNOWN" (12 bays), then the hardware
 * models "T01" to "T45" and the virtual machines "KVM" (253), "VIRTBOX" (254) and "VMWARE" (255); a row whose
 * code is NULL ends the table.
 */
KAVARI_API extern const struct sys_type sys_types[];

struct sys_info {
    uint32_t type;
    int32_t known;
    const char *code;
    char vendor[16];
    char model[32];
    char serial[16];
    char model_number[16];
    int32_t board_rev;
    int32_t system_rev;
    int32_t bays;
    int32_t type_class;
    char hostname[64];
    char fw_version[32];
    char fw_name[16];
    char fw_time[16];
    uint8_t uuid[16];
    uint32_t flags;
};

/*
 * The system type id of this machine, detected once per boot and cached as its code in /run/.systype: the
 * cache; else the boot loader's /proc/sys/dev/boot/info ("sku" matched to a code ignoring case, then the
 * marketing "model" name); else "bdtype=" or "systype=" on the kernel command line; else a boot-info vendor
 * "QEMU" (KVM). A detected type is written to the cache; nothing is cached when nothing matched, so the next
 * call tries again. Logs nothing.
 * Returns: the type id (an id of sys_types), or 0 when the machine is no known model.
 */
KAVARI_API unsigned int get_systype(void);

/*
 * Clears the caller's record @info and fills it with the machine's identity: the type and its row of
 * sys_types, vendor, model and model number (the model's text after its first blank), serial (where the boot
 * loader's file gives none or "To be filled by ...", the first line of /.fake_serial or the placeholder
 * "N0NE000200000"; the virtual machines report vendor "QUENTRA", their own model and that placeholder), board
 * and system revision, host name, the firmware name, version and time of /etc/os_version and the 16-byte
 * machine UUID (DMI product_uuid, else /etc/machine-id when that is missing or a placeholder). Fields whose
 * sources are missing stay empty or 0; DMI fills what the boot loader leaves empty.
 * Returns: 0; -1 with errno EINVAL when @info is NULL.
 */
KAVARI_API int get_sys_info(struct sys_info *info);

/*
 * Writes the machine's SNMP system object identifier into the caller's @buf of @size bytes:
 * ".1.3.6.1.4.1.41717.100.16.N" with the model's number N, or ".1.3.6.1.4.1.41717.100.16" for a model without
 * one.
 * Returns: 0 on success; -1 when @buf is NULL, @size is 0 or the identifier does not fit.
 */
KAVARI_API int getSysObjectID(char *buf, size_t size);

/*
 * The machine's total memory in MiB, as the kernel counts it (sysinfo).
 * Returns: the amount, or -1 when the kernel cannot be asked.
 */
KAVARI_API int64_t get_sys_ram_total_mb(void);

/*
 * Tells whether the system was booted read-only: the first line of /dev/boot_reason is exactly "read_only" (a
 * line with its newline does not count).
 * Returns: 1 if so, else 0 (also when the file is missing).
 */
KAVARI_API int is_boot_ro(void);

/*
 * The value of @key in the boot loader's /proc/sys/dev/boot/info (lines "KEY:VALUE"; the value runs to the
 * next ':', tab or newline and is taken as it stands).
 * Returns: a new copy of the value, which the caller frees; a new empty string when the file, the key or its
 * value is missing or @key is NULL; NULL when memory runs out.
 */
KAVARI_API char *get_boot_info(const char *key);

/*
 * The value of @key in the boot loader's /proc/sys/dev/boot/info, as get_boot_info() gives it, converted with
 * atoi.
 * Returns: the number; 0 when the key is missing or not numeric.
 */
KAVARI_API int get_boot_info_as_int(const char *key);

/*
 * Tells whether the 16 bytes @uuid are one of the placeholder UUIDs some boards report instead of their own
 * (beginning 00 02 00 03, or ending 44 66 55 44 00 00).
 * Returns: 1 for a placeholder, else 0 (also for NULL).
 */
KAVARI_API int uuid_is_placeholder(const uint8_t uuid[16]);

/* ------------------------------------------------------------------------------------------------------------
 * Shell-variable settings and services
 * ------------------------------------------------------------------------------------------------------------
 */

/*
 * The value of the shell variable @name in the settings file @path: the rest of the first line that begins
 * with "NAME=", trailing white space removed; quotes are not interpreted.
 * Returns: a new copy of the value, which the caller frees; a new empty string when the file cannot be read
 * or no line assigns @name (or an argument is NULL); NULL when memory runs out.
 */
KAVARI_API char *get_shell_var(const char *path, const char *name);

/*
 * The value of the shell variable @name in the settings file @path, as get_shell_var() gives it, converted
 * with atoi.
 * Returns: the number; 0 when it is missing or not numeric.
 */
KAVARI_API int get_shell_var_as_int(const char *path, const char *name);

/*
 * The value of the service setting @name in /etc/default/services, as get_shell_var() reads it.
 * Returns: a new copy of the value, which the caller frees; NULL when the setting is missing or empty
 * ("NAME=").
 */
KAVARI_API char *get_panelry_services_setting(const char *name);

/*
 * Sets the service setting @name to @value in /etc/default/services: every line assigning @name is replaced
 * by "NAME=VALUE", or the line is appended when there is none; the other lines are kept in order. @name must
 * be a shell variable name; a @value that is not a plain word is written single-quoted, and one with control
 * characters is refused. The previous file is first copied to /etc/panelry/backups/services (the directory is
 * made with mode 0775 when missing). The new text replaces the file whole (written beside it, flushed and
 * renamed, owner and group 98 and its mode kept); a process running as user 98, which cannot create files in
 * /etc/default, rewrites the file in place instead. Changes are not serialised: callers change the file one
 * at a time. Logs nothing.
 * Returns: 1 when the file was rewritten; 0 when it was not (errno EINVAL for a NULL or unfit @name or
 * @value; the file cannot be read or written).
 */
KAVARI_API int update_services(const char *name, const char *value);

/* ------------------------------------------------------------------------------------------------------------
 * Storage records
 *
 * Lists are heap arrays of pointers ended by NULL.  A volume owns its four lists and everything in them;
 * every other list only refers to records the volume owns.  Disk, partition and array sizes are 512-byte
 * sectors, pool and btrfs sizes KiB.
 * ------------------------------------------------------------------------------------------------------------
 */

struct volume;
struct chassis_entry;
struct disk_entry;
struct raid_entry;
struct pool_entry;

/* Caller-supplied key reference of an encrypted pool; never owned by the library. */
struct pool_key {
    const char *path; /* path of the key file */
};

/* Disk flag bits */
#define DISK_CRYPT 0x1u
#define DISK_LVM 0x10u
#define DISK_GLOBAL_SPARE 0x200u
#define DISK_4K 0x800u
#define DISK_DOWN 0x1000u
#define DISK_APM 0x2000u
#define DISK_SEC_LOCKED 0x4000u
#define DISK_NEW_MEMBER 0x8000u
#define DISK_NO_SYSTEM 0x10000u
#define DISK_DISCARD 0x200000u
#define DISK_DISCARD_ZEROES 0x400000u

/* Array flag bits */
#define RAID_CRYPT 0x1u
#define RAID_TIER 0x2u
#define RAID_ACTIVE 0x8u
#define RAID_LVM 0x10u
#define RAID_SYSTEM 0x20u
#define RAID_BITMAP 0x400u
#define RAID_RESHAPE 0x100000u
#define RAID_DISCARD 0x200000u
#define RAID_TAKEN 0x800000u
#define RAID_SYNC_PENDING 0x1000000u /* sync_action names work md has recorded but not started */

/* Pool flag bits (bits shared with arrays mean the same) */
#define POOL_CRYPT 0x1u
#define POOL_TIERED 0x2u
#define POOL_MD 0x8u
#define POOL_LVM 0x10u
#define POOL_SYSTEM 0x20u
#define POOL_DATASUM 0x40u
#define POOL_LAYERED 0x80u
#define POOL_SPLIT 0x100u
#define POOL_BITMAP 0x400u
#define POOL_NO_FSTAB 0x10000u
#define POOL_STRIPED 0x20000u
#define POOL_SWAP_LOCKED 0x40000u
#define POOL_EVENT_LOCKED 0x80000u
#define POOL_DISCARD 0x200000u
#define POOL_READONLY 0x1000000u

/* RAID level codes (compared as numbers where the lowest level is picked) */
enum {
    KV_LEVEL_UNKNOWN = 0,
    KV_LEVEL_0 = 1,
    KV_LEVEL_JBOD = 3,
    KV_LEVEL_50 = 4,
    KV_LEVEL_5 = 5,
    KV_LEVEL_10 = 6,
    KV_LEVEL_1 = 7,
    KV_LEVEL_60 = 8,
    KV_LEVEL_6 = 9
};

/* Disk type codes: 1 to 6 rotating, 7 to 10 solid state */
enum {
    KV_DISK_SATA_SMR = 1,
    KV_DISK_SATA_5900 = 2,
    KV_DISK_SATA_7200 = 3,
    KV_DISK_SAS_7200 = 4,
    KV_DISK_SAS_10K = 5,
    KV_DISK_SAS_15K = 6,
    KV_DISK_SATA_SSD = 7,
    KV_DISK_SAS_SSD = 8,
    KV_DISK_NVME_SSD = 9,
    KV_DISK_NVME_OPTANE = 10
};

/* File system codes */
enum {
    KV_FS_NONE = 0,
    KV_FS_EXT2 = 1,
    KV_FS_EXT3 = 2,
    KV_FS_EXT4 = 3,
    KV_FS_XFS = 4,
    KV_FS_BTRFS = 6,
    KV_FS_SWAP = 7,
    KV_FS_ZFS_MEMBER = 8,
    KV_FS_NTFS = 9,
    KV_FS_VFAT = 11
};

/* State codes of arrays and pools */
enum {
    KV_STATE_HEALTHY = 1,  /* redundant and healthy */
    KV_STATE_NOREDUND = 2, /* healthy without redundancy */
    KV_STATE_DEGRADED = 3,
    KV_STATE_FAILED = 4,
    KV_STATE_INACTIVE = 5 /* array inactive; pool not present or not mounted */
};

/* Sync action codes */
enum {
    KV_SYNC_IDLE = 0,
    KV_SYNC_FROZEN = 1,
    KV_SYNC_CHECK = 2,
    KV_SYNC_REPAIR = 3,
    KV_SYNC_RESYNC = 4,
    KV_SYNC_RECOVER = 5,
    KV_SYNC_RESHAPE = 6
};

/* Indices of the 15-value SMART summary (-1 = unknown) */
enum {
    SMART_REALLOCATED = 0,
    SMART_REALLOC_EVENTS = 1,
    SMART_SPIN_RETRIES = 2,
    SMART_END_TO_END = 3,
    SMART_TIMEOUTS = 4,
    SMART_PENDING = 5,
    SMART_OFFLINE_UNCORRECTABLE = 6,
    SMART_TEMPERATURE = 7,
    SMART_START_STOP = 8,
    SMART_POWER_ON_HOURS = 9,
    SMART_POWER_CYCLES = 10,
    SMART_LOAD_CYCLES = 11,
    SMART_SELFTEST_STATE = 12,
    SMART_SHORT_TEST_MINUTES = 13,
    SMART_EXTENDED_TEST_MINUTES = 14,
    SMART_VALUES = 15
};

struct volume {
    struct pool_entry **pools;
    struct raid_entry **raids;
    struct disk_entry **disks; /* ordered by chassis, then slot */
    struct chassis_entry **chassis;
};

struct chassis_entry {
    int32_t chassis; /* 0 main unit, 1 and up expansion units */
    struct disk_entry **disks;
    struct volume *vol;
};

struct disk_entry {
    char name[64];  /* kernel name, such as sda */
    uint64_t dev;   /* device number; all ones = unknown */
    uint32_t flags; /* DISK_* */
    uint32_t host_id;
    int32_t chassis;
    int32_t slot;
    uint32_t type; /* disk type code */
    char model[41];
    char serial[21];
    char firmware[9];
    uint32_t reads;
    uint32_t writes;
    int64_t sectors;
    int64_t free;
    int32_t last_part;
    int32_t rpm; /* 1 solid state, 0 unknown */
    int32_t write_cache;
    int32_t erase_minutes;
    int32_t smart[SMART_VALUES];
    int32_t ata_errors;
    int32_t member_state; /* 0 none, 1 in sync, 2 spare being rebuilt, 3 faulty */
    struct raid_entry **raids;
    struct pool_entry **pools;
    struct chassis_entry *group;
    struct volume *vol;
};

struct raid_entry {
    char name[48];
    char dev_name[48];
    uint16_t uuid[8];
    uint64_t dev;
    uint32_t flags; /* RAID_* */
    uint32_t host_id;
    int32_t raid_disks;
    int64_t size;
    int64_t member_size;
    int64_t meta_kib;
    int64_t data_kib;
    int64_t unalloc_kib;
    uint32_t disk_type;
    uint32_t level;
    uint32_t state;
    uint32_t sync_action;
    int32_t sync_speed;
    int64_t sync_pos;
    struct disk_entry **disks;
    struct pool_entry *pool;
    struct volume *vol;
};

struct pool_entry {
    char name[32];
    char dev_path[64];
    char mount[64];
    uint16_t uuid[8];
    uint64_t dev;
    uint32_t flags; /* POOL_* */
    uint32_t host_id;
    int64_t size_kib;
    int64_t free_kib;
    int64_t meta_size_kib;
    int64_t meta_used_kib;
    int64_t data_size_kib;
    int64_t data_used_kib;
    int64_t unalloc_kib;
    uint32_t fs_type;
    uint32_t level;
    uint32_t state;
    uint32_t sync_action;
    int32_t balance_pct;
    int32_t balance_type;
    int32_t sync_speed;
    int64_t sync_done;
    int64_t sync_total;
    struct pool_key *key;
    struct disk_entry **disks;
    struct raid_entry **raids;
    struct chassis_entry **chassis;
    struct volume *vol;
};

typedef struct volume volume;
typedef struct chassis_entry chassis_entry;
typedef struct disk_entry disk_entry;
typedef struct raid_entry raid_entry;
typedef struct pool_entry pool_entry;

/*
 * The text of a RAID level code (KV_LEVEL_*): "0", "1", "5", "6", "10", "50", "60", "JBOD".
 * Returns: a constant text; "unknown" for an unknown code.
 */
KAVARI_API const char *raid_type_to_str(unsigned int level);

/*
 * The RAID level code of the decimal level text @text ("0", "1", "5", "6", "10", "50", "60"); only a whole
 * number counts.
 * Returns: the level code (KV_LEVEL_*); KV_LEVEL_UNKNOWN (0) for NULL, empty text, trailing characters or
 * another number.
 */
KAVARI_API unsigned int raid_str_to_type(const char *text);

/*
 * The text of a disk type code (KV_DISK_*), such as "SATA 7200 RPM" or "NVMe SSD".
 * Returns: a constant text; "Unknown" for an unknown code.
 */
KAVARI_API const char *disk_type_to_str(unsigned int type);

/*
 * The class of a disk type code (KV_DISK_*): "SATA SMR", "SATA", "SAS", "SATA SSD", "SAS SSD", "NVMe" or
 * "Optane".
 * Returns: a constant text; "unknown" for an unknown code.
 */
KAVARI_API const char *disk_type_to_class(unsigned int type);

/*
 * Makes room for one more element in the NULL-ended array list *@list (NULL is an empty list): it is
 * reallocated to the count plus two slots, both set to NULL. The caller stores the new element at the
 * returned index. When memory runs out the list's array is freed, the fact logged and the process ended with
 * exit status 12.
 * Returns: the index of the free slot (the old count); -1 with errno EINVAL when @list is NULL.
 */
KAVARI_API int grow_raid_list(struct raid_entry ***list);

/*
 * As grow_raid_list(), for a list of pools.
 * Returns: the index of the free slot; -1 with errno EINVAL when @list is NULL.
 */
KAVARI_API int grow_pool_list(struct pool_entry ***list);

/*
 * Appends a new zero-filled array record to the list *@list (grown as grow_raid_list() grows it). The record
 * belongs to whoever owns the list (a volume frees it with free_volume()).
 * Returns: the new record; NULL with errno EINVAL when @list is NULL.
 */
KAVARI_API struct raid_entry *add_raid_entry(struct raid_entry ***list);

/*
 * Appends @disk to the list *@list unless the list already holds a record of the same known device number.
 * The list only refers to the record; its owner stays its owner.
 * Returns: the index of the record in the list (the one already there when it was held); -1 with errno EINVAL
 * when an argument is NULL.
 */
KAVARI_API int add_disk_entry(struct disk_entry *disk, struct disk_entry ***list);

/*
 * The first record of the NULL-ended @list whose kernel name equals @name.
 * Returns: the record (owned by the list's owner), or NULL when there is none or an argument is NULL.
 */
KAVARI_API struct disk_entry *find_disk_by_dev(struct disk_entry **list, const char *name);

/*
 * Tells whether @disk is free for a new pool: it is no global hot spare and serves no data pool (the root and
 * swap pools, POOL_SYSTEM, sit on every disk and do not count).
 * Returns: 1 if free, else 0 (also for NULL).
 */
KAVARI_API int disk_is_available(const struct disk_entry *disk);

/*
 * The one-line description of @disk used in storage log messages: "CHASSIS:SLOT (NAME,MODEL,SIZEGB)" with the
 * size in whole GiB.
 * Returns: a text in a buffer of the calling thread that the thread's next call overwrites (an empty text for
 * NULL); do not free it.
 */
KAVARI_API const char *full_diskname(const struct disk_entry *disk);

/*
 * Frees the list @list of array records: each record's disks list, each record and the array. NULL is
 * allowed. Only for a list that owns its records (never one of a volume, which free_volume() frees).
 */
KAVARI_API void free_raid_list(struct raid_entry **list);

/*
 * Frees the list @list of disk records: each record's pools and raids lists, each record and the array. NULL
 * is allowed. Only for a list that owns its records.
 */
KAVARI_API void free_disk_list(struct disk_entry **list);

/*
 * Frees the volume @vol and everything it owns: its chassis, pools, arrays and disks with their lists. Every
 * record pointer taken from it is invalid afterwards. NULL is allowed.
 */
KAVARI_API void free_volume(struct volume *vol);

/* ------------------------------------------------------------------------------------------------------------
 * Disks: location, identity, health, external storage
 * ------------------------------------------------------------------------------------------------------------
 */

/*
 * Places the disk @name (a kernel name or a path; the last component is used) in its chassis and bay from its
 * /sys/block link, by the wiring rules of the system type *@systype (NULL: get_systype()): the SCSI host, and
 * where the model needs them its port multiplier link, SAS phy or enclosure slot. Chassis 0 is the main unit,
 * 1 and up the expansion units. The outputs are written only on success. Logs nothing.
 * Returns: 0 with *@chassis and *@slot written; -1 when /sys/block/NAME is not a link, the device is a USB or
 * SD card device, or an argument is NULL; 1 when the link names no SCSI host or a lookup the model needs
 * fails; 2 when the model has no disks on that host.
 */
KAVARI_API int get_disk_location(const char *name, const unsigned int *systype, int *chassis, int *slot);

/*
 * The bay of the disk @name, as get_disk_location() finds it on this machine.
 * Returns: the slot, or -1 when the disk cannot be placed.
 */
KAVARI_API int get_disk_channel(const char *name);

/*
 * The kernel name of the disk ("sd*" under /sys/block) that sits in bay @slot of chassis @chassis on this
 * machine.
 * Returns: a new copy of the name, which the caller frees; NULL when no disk sits there.
 */
KAVARI_API char *get_disk_dev(int slot, int chassis);

/*
 * Places and identifies the disk @name (the last path component is used): writes the caller's @disk name,
 * chassis and slot (from get_disk_location()), then asks the disk. A SATA disk answers ATA IDENTIFY DEVICE:
 * model, serial, firmware, write cache, security erase time, the DISK_APM and DISK_SEC_LOCKED flags and rpm
 * (1 for solid state). A disk without ATA (SAS) gives its rotation rate from the block device characteristics
 * or rigid disk geometry mode page, which also sets type (KV_DISK_SAS_SSD for a rate of 1, else by speed).
 * Identity fields are left as they were when the disk cannot be asked. Logs nothing.
 * Returns: 0 on success; -1 when an argument is NULL, the disk cannot be placed or its device cannot be
 * opened; otherwise the error of the failed pass-through command.
 */
KAVARI_API int get_disk_identify(const char *name, struct disk_entry *disk);

/*
 * The state of the disk whose kernel name is @name (the last path component) as a member of the data arrays
 * (every md array but md0 and md1), looking at its member directories "dev-NAME" and "dev-NAMEN".
 * Returns: 1 in sync (also when it is no member); 2 a spare being rebuilt; 3 faulty (unless a rebuild was
 * seen first); 0 for a NULL @name; -1 when /sys/block cannot be read.
 */
KAVARI_API int get_disk_raid_status(const char *name);

/*
 * Finds the boot flash of an x86 model: the disk on the model's fixed USB port (system type @systype, 0:
 * detect), looked for up to @wait seconds (progress dots on standard output), else the "flash=" item of the
 * kernel command line on models without such a port, else a scan of /proc/partitions for a first partition of
 * at most 256 MiB whose FAT file system holds root.tlz (each candidate is mounted read-only on /media/boot
 * and unmounted again). With @return_pattern set, the port's search pattern stands for a flash not found on
 * the port. Must not run twice at once (it uses /media/boot).
 * Returns: a new text of at least 64 bytes, which the caller frees: the device, the pattern, or "/dev/null"
 * when no flash was found; NULL when memory runs out.
 */
KAVARI_API char *get_boot_usb_path(unsigned int systype, int wait, int return_pattern);

/*
 * The port multiplier link of a disk behind an expansion unit's port multiplier, from its sysfs device path
 * @link (the target's SCSI channel); the port must have at least three links.
 * Returns: the link number, or -1 when the path shows no port multiplier of an expansion unit.
 */
KAVARI_API int pmp_link_slot(const char *link);

/*
 * The SAS phy through which the disk of sysfs device path @link is reached from SCSI host @host, plus 4 (so
 * that a phy number can be told from the host fall-back on models whose SAS bays follow four SATA bays).
 * Returns: the phy number + 4; @host when no phy of that host is listed; -1 when the disk is no SAS end
 * device or the port cannot be read.
 */
KAVARI_API int sas_phy_slot(const char *link, int host);

/*
 * The SES enclosure slot of the disk @name: the slot file of its enclosure_device link under
 * /sys/block/NAME/device.
 * Returns: the slot number, or -1 when the disk is in no enclosure slot.
 */
KAVARI_API int enclosure_slot(const char *name);

/*
 * Tells whether the disk @disk->name is spun down, with ATA CHECK POWER MODE; the disk is not woken.
 * Returns: 1 when it reports standby, else 0 (also when it cannot be asked or @disk is NULL).
 */
KAVARI_API int disk_is_down(const struct disk_entry *disk);

/*
 * Reads the 15-value SMART summary of the disk @name (kernel name or path; opened as /dev/NAME) into the
 * caller's @smart (indices SMART_*, -1 unknown). A SATA disk gives its attribute table and self-test state
 * (SMART READ DATA, with SMART switched on and the read repeated once when it fails); a SAS disk gives
 * temperature, start/stop count, power-on hours and uncorrected errors from its log pages. When the override
 * file /.smart_NAME exists its values are taken instead and the disk is not asked. Logs nothing.
 * Returns: 0 on success; -1 when an argument is NULL, the device cannot be opened or neither way yields data.
 */
KAVARI_API int get_smart_data(const char *name, int32_t smart[SMART_VALUES]);

/*
 * Reads the failure thresholds of the SATA disk @name for the first seven summary values (reallocated sectors
 * to offline uncorrectable) into the caller's @thresholds; the other values become -1.
 * Returns: 0 on success; -1 when an argument is NULL, the device cannot be opened or the disk gives no
 * thresholds.
 */
KAVARI_API int get_smart_thresholds(const char *name, int32_t thresholds[SMART_VALUES]);

/*
 * The device error count of the ATA summary error log of the disk @disk->name.
 * Returns: the count; 0 when unknown (no log, a SAS disk, a NULL @disk).
 */
KAVARI_API int get_ata_errors(const struct disk_entry *disk);

/*
 * The temperature of the disk @name, from get_smart_data().
 * Returns: degrees Celsius, or -1 when unknown.
 */
KAVARI_API int get_disk_temp(const char *name);

/*
 * Starts the short SMART self-test (off-line mode) of the SATA disk at the device path @devpath, as given
 * (such as "/dev/sda").
 * Returns: the disk's recommended polling time of the test in minutes (0 when it cannot be read afterwards);
 * -1 when the test could not be started.
 */
KAVARI_API int start_smart_test(const char *devpath);

/*
 * Starts the extended SMART self-test (off-line mode) of the SATA disk at the device path @devpath.
 * Returns: the recommended polling time of the test in minutes (0 when unknown); -1 when the test could not
 * be started.
 */
KAVARI_API int start_smart_extended_test(const char *devpath);

/*
 * Tells whether the last SMART self-test of the disk at @devpath failed; while a self-test runs it waits,
 * asking again every 10 seconds.
 * Returns: 1 when the last self-test failed, else 0 (also when the disk cannot be asked).
 */
KAVARI_API int smart_test_failed(const char *devpath);

/*
 * Fills the caller's @smart from the override file /.smart_NAME of disk @name (lines "ATTRIBUTE,VALUE";
 * values not in the file stay as they were), with which tests and field engineers stand in for a disk's own
 * SMART data.
 * Returns: 0 when the file exists and was read; 1 when it does not (or an argument is NULL).
 */
KAVARI_API int get_smart_data_for_test(const char *name, int32_t smart[SMART_VALUES]);

/* One entry of a SATA disk's SMART attribute table, as SMART READ DATA and READ THRESHOLDS give it. */
enum { SMART_ATTRIBUTES = 30 };
struct smart_attribute {
    int64_t raw;       /* the 48-bit raw value */
    int32_t id;        /* attribute number, 1 to 255 */
    int32_t flags;     /* status flags word (bit 0: pre-failure) */
    int32_t current;   /* normalized value */
    int32_t worst;     /* lowest normalized value seen */
    int32_t threshold; /* failure threshold of the normalized value; -1 unknown */
};

/*
 * Reads the whole attribute table of the SATA disk @name into the caller's @attrs: for each attribute its
 * number, flags, current, worst and raw value and failure threshold (-1 unknown).
 * Returns: the number of entries filled (at most SMART_ATTRIBUTES); -1 when the disk gives no SMART data (a
 * SAS disk), cannot be opened or an argument is NULL.
 */
KAVARI_API int get_smart_attributes(const char *name, struct smart_attribute attrs[SMART_ATTRIBUTES]);
/* The disk's own health verdict: SMART RETURN STATUS of a SATA disk, the informational exceptions log page
 * of a SAS disk. */
enum { SMART_HEALTH_UNKNOWN = -1, SMART_HEALTH_PASSED = 0, SMART_HEALTH_FAILED = 1 };

/*
 * The disk's own health verdict: SMART RETURN STATUS of a SATA disk, the informational exceptions log page of
 * a SAS disk.
 * Returns: SMART_HEALTH_PASSED, SMART_HEALTH_FAILED, or SMART_HEALTH_UNKNOWN when the disk cannot be asked or
 * gives no verdict.
 */
KAVARI_API int get_smart_health(const char *name);

/*
 * Sends the ATA PASS-THROUGH (16) command block @cdb to the device handle @sg_fd (opened with sg3_utils; not
 * closed here) with the data buffer @data of @len bytes (NULL and 0 for a non-data command). When the first
 * attempt fails, SMART ENABLE OPERATIONS is sent and the command repeated once (some disks have SMART
 * switched off).
 * Returns: the pass-through result (0 good, 2 check condition) of the last attempt; -1 for bad arguments or
 * when the command cannot be sent.
 */
KAVARI_API int ata_pt_retry(int sg_fd, const uint8_t cdb[16], uint8_t *data, int len);

/*
 * The value of parameter @code in the SCSI log page @page (its length from the page header), as a big-endian
 * number of @nbytes value bytes, or of all the parameter's bytes when @nbytes is 0.
 * Returns: the value, or -1 when the page has no such parameter or @page is NULL.
 */
KAVARI_API int64_t log_param_value(const uint8_t *page, int code, int nbytes);

/* External location kinds */
enum { EXT_KIND_USB = 3, EXT_KIND_ESATA = 4, EXT_KIND_SD = 7 };

/*
 * Places the external device @name (a name or path; the last component is used) on the ports of system type
 * *@systype (NULL: detect): a USB port, an eSATA port or an SD card slot. Logs nothing.
 * Returns: 0 with *@kind (EXT_KIND_USB, EXT_KIND_ESATA, EXT_KIND_SD) and *@location written (the location may
 * be -1 for an unknown USB port or SD slot); 1 when the device is on none of those ports; -1 with errno set
 * when /sys/block/NAME is not a link (ENOENT), or for an eSATA device on an unknown port (EFAULT) or on a
 * model without eSATA ports (ENOTSUP).
 */
KAVARI_API int get_ext_storage_location(const char *name, const unsigned int *systype, int *kind,
                                        int *location);

/*
 * Unmounts the USB share /media/@share of device @devname in a spool: syncs, stops its NFS exports, ends the
 * processes that use it, removes its FTP and NFSv4 bind mounts, unmounts it (on failure posts the
 * LOGMSG_USB_UMOUNT_FAIL event with @usbtype through "kvutil event_push" and stops), force-unmounts
 * /dev/DEVNAME and removes the mount directory. @devname must be letters and digits, @share and @usbtype
 * letters, digits, "-", "_" and ".". The script's output is collected and dropped.
 * Returns: the exit status of the script (0 the share was unmounted, non-zero it could not be); -1 when a
 * name is refused (errno EINVAL, before anything is run) or the script cannot be made.
 */
KAVARI_API int run_usb_remover(const char *devname, const char *share, const char *usbtype);

/*
 * Tells the SCSI layer to drop the disk of @name (a disk or partition name; the disk is the name without its
 * digits) by writing 1 to /sys/block/DISK/device/delete, in a spool. @name must be letters and digits with at
 * least one letter.
 * Returns: the exit status of the script; -1 when the name is refused (errno EINVAL) or the script cannot be
 * made.
 */
KAVARI_API int run_device_delete(const char *name);

/*
 * Tells whether the spin-down service has put some disk to sleep: a line of /run/spindown with "1" right
 * after its colon.
 * Returns: 1 if so, else 0 (also when the file is missing).
 */
KAVARI_API int disk_standby(void);

/*
 * Makes the boot flash /dev/mtd1 writable (@enable non-zero) or read-only again (@enable 0), with the
 * BLKROSET ioctl.
 * Returns: 0 on success; -1 with errno set when the device cannot be opened or its protection cannot be
 * switched.
 */
KAVARI_API int toggle_flash(int enable);

/*
 * The resync progress of @pool in percent, from its sync_done and sync_total sectors.
 * Returns: the percentage as a float; not finite when no resync runs (sync_total 0); NaN with errno EINVAL
 * for a NULL @pool.
 */
KAVARI_API float calc_pool_sync_pct(const struct pool_entry *pool);

/*
 * The time the resync of @pool still needs, from its remaining sectors and sync_speed (KiB/s).
 * Returns: minutes as a float; not finite when no resync runs (sync_speed 0); NaN with errno EINVAL for a
 * NULL @pool.
 */
KAVARI_API float calc_pool_sync_time(const struct pool_entry *pool);

/* ------------------------------------------------------------------------------------------------------------
 * Storage discovery and pool properties
 * ------------------------------------------------------------------------------------------------------------
 */

/* Scan flags */
#define VS_HEALTH 0x1u
#define VS_IDENTIFY 0x2u
#define VS_PROBE 0x4u
#define VS_NEW 0x100u
#define VS_PACE 0x200u
#define VS_APPLY 0x400u

/* Balance types; 3 means none is set */
enum { BALANCE_FULL = 0, BALANCE_METADATA_MIGRATION = 1, BALANCE_DATA_MIGRATION = 2, BALANCE_NONE = 3 };

/*
 * Scans the machine's storage into a volume: the disks of /dev/disk/internal with their chassis, bay and
 * identity, their partitions, md arrays and encrypted mappings, the btrfs pools on top with usage, levels,
 * health and resync progress, and the pools /etc/fstab lists whose disks are missing. @flags: VS_HEALTH reads
 * spin state, SMART and ATA errors of disks that are awake; VS_IDENTIFY each disk's full identity; VS_PROBE
 * probes every block device first; VS_PACE pauses between disks while reading health; VS_NEW always makes a
 * new volume; VS_APPLY afterwards pushes btrfs device types and tunes the root array. A new volume is made
 * when *@vol is NULL or VS_NEW is set (a volume passed in is then left to the caller); the caller frees the
 * result with free_volume(). Usage figures add up, so pass a new volume for figures of one scan. A scan that
 * could not read all it needed (a sysfs file, a device, the usage command, /etc/fstab) fails rather than hand
 * back a partial view, and no settings are pushed from it; logged at LOG_ERR as "volume_scan: the storage
 * could not be read: ...".
 * Returns: 0 on success (also with empty lists when no internal disk is found); -1 when @vol is NULL or no
 * volume could be made; -1 with errno set when the storage could not be read whole; the negative error of the
 * disk walk (libblkid's cache). The volume filled so far stays in *@vol.
 */
KAVARI_API int volume_scan(struct volume **vol, unsigned int flags);

/*
 * Adds the btrfs allocation of the mounted btrfs pool @pool ("btrfs fi usage -b") to its data, metadata and
 * unallocated KiB figures and to those of its arrays; start from a fresh record, as the figures add up.
 * Returns: the command's result as exec_cmd() gives it; -1 when @pool is NULL, not mounted or not btrfs.
 */
KAVARI_API int get_btrfs_usage(struct pool_entry *pool);

/*
 * The kind of balance recorded for @pool in the extended attribute user.btrfs.balance_type of its mount
 * point.
 * Returns: BALANCE_FULL, BALANCE_METADATA_MIGRATION or BALANCE_DATA_MIGRATION; BALANCE_NONE when @pool is
 * NULL or not mounted, or the attribute is missing or out of range.
 */
KAVARI_API int pool_get_balance_type(const struct pool_entry *pool);

/*
 * Records the balance kind @type (BALANCE_FULL to BALANCE_DATA_MIGRATION) for @pool in the attribute
 * user.btrfs.balance_type of its mount point.
 * Returns: 0 on success; -1 when @pool is NULL or @type out of range, or with errno set when the attribute
 * cannot be written.
 */
KAVARI_API int pool_set_balance_type(const struct pool_entry *pool, int type);

/*
 * The text of a balance kind: "balance", "metadata migration" or "data migration".
 * Returns: a constant text; "" for any other value.
 */
KAVARI_API const char *balance_type_to_str(int type);

/*
 * The fill level in percent at which a tiered @pool moves data off its fast tier, from the attribute
 * user.btrfs.tier_data_migration_threshold of its mount point.
 * Returns: the threshold, 1 to 99; 90 when @pool is NULL or not mounted, or the attribute is missing or out
 * of range.
 */
KAVARI_API int btrfs_get_tier_data_migration_threshold(const struct pool_entry *pool);

/*
 * Records the data migration threshold @threshold (percent) of a tiered @pool in the attribute
 * user.btrfs.tier_data_migration_threshold of its mount point; a value of 0 or less, or 100 or more, is
 * stored as 90.
 * Returns: 0 on success; -1 when @pool is NULL, or with errno set when the attribute cannot be written.
 */
KAVARI_API int btrfs_set_tier_data_migration_threshold(const struct pool_entry *pool, int threshold);

/* ------------------------------------------------------------------------------------------------------------
 * Btrfs: device tiers, subvolumes, quotas, properties
 * ------------------------------------------------------------------------------------------------------------
 */

/* Tier flags; 3 is not valid and only comes from str_to_btrfs_tier_flag */
enum { BTRFS_TIER_DISABLE = 0, BTRFS_TIER_METADATA = 1, BTRFS_TIER_DATA = 2, BTRFS_TIER_INVALID = 3 };

/*
 * Tells the kernel the disk type and tier role of every array of the mounted btrfs @pool
 * ("/dev/md/NAME:TYPE:TIER", or /dev/mapper for an encrypted array, with the device type ioctl of the
 * appliance kernel). Nothing is done for a pool that is not mounted btrfs or has no arrays. A failure for one
 * array is logged at LOG_WARNING as "Failed to set BTRFS_IOC_SET_DEV_TYPE to DEVICE: ERRNO" and the next is
 * tried.
 */
KAVARI_API void btrfs_set_dev_types(struct pool_entry *pool);

/*
 * Tells whether the kernel takes the array @raid of the mounted btrfs @pool as a tier device (device type
 * ioctl). A failed request is logged at LOG_WARNING as "Failed to get device type for DEVICE: ERRNO".
 * Returns: 1 if it does, else 0 (also for NULL arguments, a pool not mounted or a failed request).
 */
KAVARI_API int btrfs_dev_tier_enabled(const struct pool_entry *pool, const struct raid_entry *raid);

/*
 * Marks the solid-state arrays of @pool (disk type above KV_DISK_SAS_15K) with RAID_TIER and clears the mark
 * on the others, logging each marked one at LOG_INFO as "Setting pool NAME tier dev to DEVICE", then pushes
 * the types to the kernel with btrfs_set_dev_types().
 */
KAVARI_API void btrfs_set_dev_tier(struct pool_entry *pool);

/*
 * The text of a tier flag: "Metadata" (BTRFS_TIER_METADATA), "Data" (BTRFS_TIER_DATA), "Disable" for any
 * other value.
 * Returns: a constant text.
 */
KAVARI_API const char *btrfs_tier_flag_to_str(int flag);

/*
 * The tier flag of the text @text: "Disable", "Metadata" or "Data", compared exactly.
 * Returns: BTRFS_TIER_DISABLE, BTRFS_TIER_METADATA or BTRFS_TIER_DATA; BTRFS_TIER_INVALID for NULL or any
 * other text.
 */
KAVARI_API unsigned int str_to_btrfs_tier_flag(const char *text);

/*
 * Sets what the fast tier of the mounted @pool holds (@flag BTRFS_TIER_DISABLE, _METADATA or _DATA) with the
 * tier ioctl of the appliance kernel. Only a tiered pool (POOL_TIERED) can be switched on; any pool can be
 * switched off. A pool that is not tiered is logged at LOG_WARNING as "NAME is not a tier volume, skip set
 * tier", a failed request as "Failed setting DEVPATH as tier device: ERRNO".
 * Returns: 0 on success; -22 for a NULL @pool, a @flag above BTRFS_TIER_DATA, a pool that is not tiered or
 * not mounted; -1 with errno set when the mount point cannot be opened or the request fails.
 */
KAVARI_API int btrfs_set_tier_flag(const struct pool_entry *pool, unsigned int flag);

/*
 * What the fast tier of the mounted @pool holds, from the tier ioctl. Failures are logged at LOG_ERR ("Failed
 * to open DEVPATH : ERRNO", "Failed to get tier from DEVPATH : ERRNO").
 * Returns: the tier flag; 0 when it cannot be read; -22 for a NULL @pool or one not mounted.
 */
KAVARI_API int btrfs_get_tier_flag(const struct pool_entry *pool);

/*
 * Tells whether some device of the btrfs file system @target (a mount point or device) has unallocated space,
 * from "btrfs fi show".
 * Returns: 1 if so; 0 if not, when the command fails or @target is NULL.
 */
KAVARI_API int btrfs_has_free_chunks(const char *target);

/*
 * The id of the btrfs subvolume that holds @path (inode lookup), into *@subvolid.
 * Returns: 0 on success; -1 with errno set when @path cannot be opened or is not on btrfs, or an argument is
 * NULL. *@subvolid is written only on success.
 */
KAVARI_API int btrfs_get_subvolid(const char *path, uint64_t *subvolid);

/*
 * Commits the running transaction of the btrfs file system of @path (sync) and stores the newest generation
 * of its subvolume in *@transid (NULL: only the commit).
 * Returns: 0 on success; -5 when the sync fails; -1 with errno set when @path is NULL, cannot be opened, or
 * its subvolume cannot be looked up or searched.
 */
KAVARI_API int btrfs_get_transid(const char *path, uint64_t *transid);

/*
 * The UUID, parent UUID and received UUID of the subvolume that holds @path, from its root item, into those
 * of @uuid, @parent_uuid and @received_uuid (16 bytes each) that are not NULL; they are written only when the
 * whole item was found.
 * Returns: 0 on success (also when the subvolume has no full root item: nothing is written); -1 with errno
 * set when @path is NULL, cannot be opened, or the lookup or search fails.
 */
KAVARI_API int btrfs_get_uuid(const char *path, uint8_t uuid[16], uint8_t parent_uuid[16],
                              uint8_t received_uuid[16]);

/*
 * Tells whether the subvolume @path is read-only (a read-only snapshot).
 * Returns: 1 if so, else 0 (also when it cannot be asked).
 */
KAVARI_API int btrfs_subvol_is_ro(const char *path);

/*
 * Tells whether automatic defragmentation is set on the subvolume @path (the appliance kernel's subvolume
 * flag).
 * Returns: 1 if set, else 0 (also when it cannot be asked).
 */
KAVARI_API int btrfs_subvol_get_autodefrag(const char *path);

/*
 * Tells whether case-insensitive names are set on the subvolume @path (the appliance kernel's subvolume
 * flag).
 * Returns: 1 if set, else 0 (also when it cannot be asked).
 */
KAVARI_API int btrfs_subvol_get_caseinsensitive(const char *path);

/*
 * Sets (@on non-zero; only its low byte counts) or clears the automatic defragmentation flag of the subvolume
 * @path, keeping its other flags.
 * Returns: 0 on success; -1 with errno set when @path is NULL or cannot be opened, or the flags cannot be
 * read or written.
 */
KAVARI_API int btrfs_subvol_set_autodefrag(const char *path, int on);

/*
 * Sets (@on non-zero; only its low byte counts) or clears the case-insensitive flag of the subvolume @path,
 * keeping its other flags.
 * Returns: 0 on success; -1 with errno set when @path is NULL or cannot be opened, or the flags cannot be
 * read or written.
 */
KAVARI_API int btrfs_subvol_set_caseinsensitive(const char *path, int on);

/*
 * The space the level-0 quota group of the subvolume @path references and its limit, into *@referenced and
 * *@max_referenced (either may be NULL; each is written only when its quota item exists, so set them
 * beforehand).
 * Returns: 0 on success; -1 with errno set when @path is NULL, cannot be opened, or the lookup or the quota
 * tree search fails (as it does when quotas are off).
 */
KAVARI_API int btrfs_get_qgroup_info(const char *path, uint64_t *referenced, uint64_t *max_referenced);

/*
 * Tells whether quotas are on for the btrfs file system of @path.
 * Returns: 1 if they are, else 0.
 */
KAVARI_API int btrfs_quota_enabled(const char *path);

/*
 * Switches quotas of the pool named @pool (mounted at /POOL) on (@on non-zero) or off, with "btrfs quota
 * enable|disable".
 * Returns: 1 when the command succeeded, else 0 (also for a NULL or too long name).
 */
KAVARI_API int btrfs_quota_enable(const char *pool, int on);

/*
 * Gives the subvolume @path its level-0 quota group ("btrfs qgroup create 0/ID"), after committing the file
 * system so the accounting sees the subvolume. Nothing is done while quotas are off, nor when the group
 * already exists (as newer kernels make it with the subvolume).
 * Returns: 0 when quotas are off or the group exists afterwards; else the command's status, or the error of
 * btrfs_get_subvolid().
 */
KAVARI_API int btrfs_subvol_create_qgroup(const char *path);

/*
 * Removes the level-0 quota group of the subvolume @path ("btrfs qgroup destroy 0/ID"), after committing the
 * file system. Nothing is done while quotas are off.
 * Returns: 0 when quotas are off; else the command's status, or the error of btrfs_get_subvolid().
 */
KAVARI_API int btrfs_subvol_delete_qgroup(const char *path);

/*
 * Deletes the subvolume @path ("btrfs subvolume delete"); while quotas are on, its quota group is destroyed
 * first (that result is not checked).
 * Returns: the status of the deletion command as exec_cmd() gives it; -1 for a NULL @path.
 */
KAVARI_API int btrfs_delete_subvol(const char *path);

/*
 * The space of @pool held only by its read-only snapshots: the pool's used space less what the top level and
 * its writable subvolumes reference (quota groups; quotas must be on). Uses the size_kib and free_kib of the
 * record.
 * Returns: the bytes; 0 when unknown (NULL, a system pool, not mounted, quotas off, a failed search) or when
 * nothing is held.
 */
KAVARI_API uint64_t get_volume_snapshot_used_space_in_bytes(const struct pool_entry *pool);

/* ------------------------------------------------------------------------------------------------------------
 * Snapshots (snapper)
 *
 * snapper_* results: 0 success, 2 not found, 8 tool not startable, 12 no memory, 19 unparsable configuration,
 * 22 NULL argument, other values a command's exit status.
 * ------------------------------------------------------------------------------------------------------------
 */

struct snapper_config {
    char *name;
    char *subvolume;
};

/* Snapshot types */
enum { SNAPSHOT_SINGLE = 0, SNAPSHOT_PRE = 1, SNAPSHOT_POST = 2 };

struct snapper_snapshot {
    int type;
    int number;
    int pre_number;
    char *date;
    char *user;
    char *cleanup;
    char *description;
    char *userdata;
    struct snapper_snapshot *next;
};

struct snapper_list {
    struct snapper_config *config;
    struct snapper_snapshot *snapshots;
    struct snapper_list *next;
};

/*
 * Lists snapper's configurations ("snapper list-configs"): a new array of *@count records, each with its name
 * and subvolume path, into *@configs. The caller frees each record's name and subvolume, then the array, with
 * free().
 * Returns: 0 on success; 22 for a NULL argument; 8 when snapper cannot be started; 12 when memory runs out;
 * otherwise snapper's exit status. *@count is 0 unless 0 is returned.
 */
KAVARI_API int snapper_get_configs(struct snapper_config **configs, unsigned int *count);

/*
 * The name of the snapper configuration whose subvolume is exactly @subvolume (no normalising of a trailing
 * "/"), as a new text in *@name (set to NULL first), which the caller frees.
 * Returns: 0 when found; 2 when no configuration has that subvolume; 22 for a NULL argument; otherwise as
 * snapper_get_configs().
 */
KAVARI_API int snapper_get_config_name(const char *subvolume, char **name);

/*
 * The snapshots of the snapper configuration @config ("snapper -c CONFIG list"), oldest first, as a new
 * linked list in *@list and their number in *@count. The caller frees the list with snapper_free_snapshot().
 * Returns: 0 on success (*@list is left as it was when there are none, so set it to NULL first); 22 for a
 * NULL argument; 8 when snapper cannot be started; 12 when memory runs out (the rows made so far are in
 * *@list); otherwise snapper's exit status.
 */
KAVARI_API int snapper_get_list(const char *config, struct snapper_snapshot **list, unsigned int *count);

/*
 * The changes between snapshots @from and @to (0: the live subvolume) of configuration @config ("snapper
 * status FROM..TO"): a new array of *@count lines without their newlines in *@lines (five status characters,
 * a blank and the path). The caller frees each line and the array.
 * Returns: 0 on success; 22 for a NULL argument; 8 when snapper cannot be started; 12 when memory runs out;
 * otherwise snapper's exit status.
 */
KAVARI_API int snapper_get_status(const char *config, unsigned long from, unsigned long to, char ***lines,
                                  unsigned int *count);

/*
 * The numbers of the snapshots after which @path changed (a file created or changed, or anything below a
 * directory), from the status between each snapshot and the next of the configuration that holds @path: a new
 * array of *@count numbers in *@numbers, which the caller frees (also when a status read failed part way).
 * Returns: 0 on success; 22 for a NULL argument; -1 with errno set when @path cannot be examined; 2 when no
 * configuration holds it; otherwise the error of the listing or status reads.
 */
KAVARI_API int snapper_get_file_versions(const char *path, int **numbers, unsigned int *count);

/*
 * Every snapper configuration with its snapshots, as a new linked list in *@list (set to NULL first), which
 * the caller frees with snapper_free_list().
 * Returns: 0 on success; 22 for a NULL @list; otherwise the first error of snapper_get_configs() or
 * snapper_get_list() (the nodes made before it stay in *@list).
 */
KAVARI_API int snapper_get_full_list(struct snapper_list **list);

/*
 * The number of the snapshot named @name (userdata "snapshot=NAME") of the configuration of @subvolume, into
 * *@number.
 * Returns: 0 when found; 2 when there is no configuration, no such snapshot or its list cannot be read; 22
 * for a NULL argument; 12 when memory runs out.
 */
KAVARI_API int snapper_get_snapshot_number(const char *subvolume, const char *name, int *number);

/*
 * The path "SUBVOLUME/.snapshots/N/snapshot" of the snapshot named @name of @subvolume, as a new text in
 * *@path (NULL when not found), which the caller frees.
 * Returns: 0 when found; 2 when not; 22 for a NULL argument; 12 when memory runs out.
 */
KAVARI_API int snapper_get_snapshot_path(const char *subvolume, const char *name, char **path);

/*
 * Frees a list of snapshots made by snapper_get_list() and every text in it. NULL is allowed.
 */
KAVARI_API void snapper_free_snapshot(struct snapper_snapshot *list);

/*
 * Frees a list made by snapper_get_full_list(): every node with its configuration and snapshots. NULL is
 * allowed.
 */
KAVARI_API void snapper_free_list(struct snapper_list *list);

/*
 * As snapper_get_snapshot_path(), with *@path set to NULL on every failure.
 * Returns: 0 when found; -22 for a NULL @subvolume, @name or @path (*@path untouched); otherwise as
 * snapper_get_snapshot_path().
 */
KAVARI_API int snapshot_get_path(const char *subvolume, const char *name, char **path);

/*
 * Makes the snapper configuration of the share subvolume @subvolume ("snapper -c NAME create-config"), named
 * after an existing configuration of that subvolume, else @name, else the smallest free number. Checked
 * first, changing nothing when refused: the subvolume is a directory, @name is fit for a file name and no
 * other subvolume's configuration has it. A stale name listed in SNAPPER_CONFIGS without its own file is
 * taken out first, and a plain directory .snapshots where snapper puts its snapshot subvolume is removed when
 * empty. The snapshot directory is then given mode 0750, owner 0 and group 98. A refusal is logged at
 * LOG_ERR, a failed creation at LOG_ERR as "snapper_create_config NAME failed! [STATUS]" with snapper's
 * output at LOG_DEBUG.
 * Returns: 0 on success; 22 for a NULL @subvolume; EINVAL when the subvolume is no directory or @name unfit;
 * EEXIST when another subvolume's configuration has @name; snapper's exit status when it fails; the error
 * number when the snapshot directory's mode or owner cannot be set; otherwise as snapper_get_configs().
 */
KAVARI_API int snapper_create_config(const char *subvolume, const char *name);

/*
 * Removes the snapper configuration of @subvolume: with "snapper delete-config" while its .snapshots
 * directory exists, else by deleting /etc/snapper/configs/NAME, taking the name out of SNAPPER_CONFIGS and
 * stopping snapperd so it rereads them. A configuration file that stays is a failure, logged at LOG_ERR.
 * Returns: 0 on success; 22 for a NULL @subvolume; 2 when @subvolume has no configuration; EINVAL for an
 * unfit configuration name; the error number when the file cannot be removed; snapper's exit status.
 */
KAVARI_API int snapper_delete_config(const char *subvolume);

/*
 * Points the snapper configuration of @subvolume at @new_subvolume (a subvolume renamed): its SUBVOLUME
 * setting is rewritten (the file replaced whole, flushed and renamed) and snapperd stopped so that it rereads
 * it. Refused, changing nothing, when @new_subvolume cannot be written as a setting or already has a
 * configuration of its own (logged at LOG_ERR).
 * Returns: 0 on success; 22 for a NULL argument; 2 when @subvolume has no configuration; 19 when the
 * configuration file cannot be read or has no SUBVOLUME; 5 when it cannot be written; EINVAL, EEXIST for a
 * refusal; 12 when memory runs out.
 */
KAVARI_API int snapper_rename_subvol(const char *subvolume, const char *new_subvolume);

/*
 * Takes a snapshot named @name of @subvolume ("snapper -c CONFIG create --userdata snapshot=NAME"). Refused,
 * making nothing, when @subvolume has no configuration, @name is unfit or a snapshot of that name exists
 * (snapshots are found by name; a second of one name could never be reached); refusals are logged at LOG_ERR.
 * Returns: 0 on success; 2 for a NULL argument or no configuration; EEXIST (17) when a snapshot of that name
 * exists; EINVAL for an unfit name; the listing's error when the snapshots cannot be listed; otherwise
 * snapper's exit status.
 */
KAVARI_API int snapper_create_snapshot(const char *subvolume, const char *name);

/*
 * Deletes the snapshot named @name of @subvolume ("snapper -c CONFIG delete N"). A missing configuration or
 * snapshot is logged at LOG_ERR.
 * Returns: 0 on success; 2 for a NULL argument, no configuration or no snapshot of that name; otherwise
 * snapper's exit status.
 */
KAVARI_API int snapper_delete_snapshot(const char *subvolume, const char *name);

/*
 * As snapper_create_snapshot(), with negative refusals.
 * Returns: 0 on success; -22 for a NULL argument; -17 (-EEXIST) when a snapshot of that name exists (nothing
 * is made); otherwise as snapper_create_snapshot().
 */
KAVARI_API int snapshot_create(const char *subvolume, const char *name);

/*
 * As snapper_delete_snapshot().
 * Returns: 0 on success; -22 for a NULL argument; otherwise as snapper_delete_snapshot().
 */
KAVARI_API int snapshot_delete(const char *subvolume, const char *name);

/*
 * Clones the snapshot named @snapshot of share /@pool/@share into a new writable subvolume
 * /@target_pool/@target_name ("btrfs subvol snap") and, while quotas are on, gives it its level-0 quota
 * group. Checked first, changing nothing when refused (logged at LOG_ERR): the names are single path
 * components, the snapshot exists, the target path fits and does not exist.
 * Returns: 0 on success; -22 for a NULL or unfit argument or a target path too long; -2 when there is no
 * snapshot of that name; -17 when the target exists; -12 when memory runs out; otherwise the clone command's
 * status.
 */
KAVARI_API int zfs_snapshot_clone(const char *pool, const char *share, const char *snapshot,
                                  const char *target_pool, const char *target_name);

/* ------------------------------------------------------------------------------------------------------------
 * Pool construction: partitions, arrays, encryption, file systems, pools, locks and resync limits
 * ------------------------------------------------------------------------------------------------------------
 */

/*
 * Adds partition @part of disk @disk (a kernel name of letters and digits) from sector @first for @size
 * sectors (512-byte units, converted to the disk's logical sectors), GPT type fd00, with sgdisk in a spool; a
 * disk without a readable table is given a fresh one. An old md superblock at the new partition's start is
 * cleared so that no old array comes back from it; then the kernel is told (BLKPG) and the partition's device
 * node waited for. A failed sgdisk is logged at LOG_ERR as "Partitioning failed! [STATUS]" with its output at
 * LOG_DEBUG.
 * Returns: 0 on success; -1 with errno set for bad arguments (EINVAL), when no spool can be made, or sgdisk
 * fails (EINVAL, EIO); 1 when the table holds the partition but the kernel cannot be told (the disk cannot be
 * opened, the kernel refuses for a reason other than EBUSY) or its node does not appear.
 */
KAVARI_API int add_partition(const char *disk, int part, int64_t first, int64_t size);

/*
 * Removes partition @part of disk @disk: waits up to three seconds for it to be free, wipes its signatures
 * (wipefs -a), tells the kernel (BLKPG, retried a short while when busy), then removes it from the table
 * (sgdisk -d). A partition the kernel does not know counts as free. A failed sgdisk is logged at LOG_ERR as
 * "Removing partition failed (STATUS): OUTPUT".
 * Returns: 0 on success; -1 with errno set when the partition stays busy (EBUSY), the kernel refuses, or for
 * bad arguments (EINVAL); 1 when the disk cannot be opened; sgdisk's exit status when it fails (errno
 * EINVAL).
 */
KAVARI_API int remove_partition(const char *disk, int part);

/*
 * Moves partition @part of @disk to start at sector @first with @size sectors (512-byte units) in the table
 * (sgdisk, moving the backup table to the end of a grown disk), then tells the kernel (BLKPG resize).
 * Returns: the kernel's result (0, or -1 with errno set); -1 with errno EINVAL for bad arguments, a command
 * line that does not fit or a failed sgdisk; 1 when the disk cannot be opened.
 */
KAVARI_API int resize_partition(struct disk_entry *disk, int part, int64_t first, int64_t size);

/*
 * Makes @disk a member of the root array md0: its partition 1 is made again (the root area, sectors 64 to
 * 8388671) and added with mdadm, write-mostly for a disk of an expansion unit. Logged at LOG_INFO as "Adding
 * disk NAME to root RAID1"; a failed partition at LOG_WARNING.
 * Returns: 0 on success; -1 with errno set for a bad @disk or when the old partition cannot be removed;
 * add_partition()'s error; 1 when no spool can be made; else mdadm's exit status.
 */
KAVARI_API int join_md_root(struct disk_entry *disk);

/*
 * Sets the member count of the root array md0 (raid_disks) to the number of its members, so that a disk added
 * or gone leaves no missing slot. A change is logged at LOG_INFO as "Changing root RAID member count from OLD
 * to NEW", a failure at LOG_INFO.
 * Returns: the member count when it already matches; 0 when md0 does not exist or the change failed; else 0
 * when it was written.
 */
KAVARI_API int sync_md_root(void);

/*
 * Readies @disk for a data array: checks that a data partition of @size sectors fits after the disk's used
 * space (disk->sectors, ->free, DISK_4K) and refuses before any change when it does not; makes the disk a
 * member of the root array and, in the main unit, of the swap array when it is not yet (failures there do not
 * stop it); removes partitions that reach into the new one's place; adds the data partition (number 3 or
 * more, 8-sector aligned). Updates disk->free and disk->last_part. Logs the plan at LOG_INFO as
 * "prepare_disk: Prepare disk DISK with partition size SIZE", a disk too small at LOG_ERR.
 * Returns: the new partition's number; -1 with errno set (EINVAL bad arguments, ENOSPC the partition does not
 * fit, or the error of removing or adding a partition).
 */
KAVARI_API int prepare_disk(struct disk_entry *disk, int64_t size);

/*
 * Creates the md array /dev/md/NAME of @raid (its name, level and member disks, each of whose data partition
 * is its last_part) with "mdadm -C" under this machine's home host, in a spool, then wipes signatures a
 * former array left on the new device and old btrfs superblocks within it. The member disks' lowest disk type
 * becomes raid->disk_type. With "skip_init" on the kernel command line the array is made assumed clean. A
 * failure is logged at LOG_WARNING as "md_create_raid error: OUTPUT".
 * Returns: 0 on success; -1 with errno set when @raid has no members, an unfit name or member (EINVAL), the
 * command does not fit (E2BIG) or no spool can be made; otherwise the spool's exit status.
 */
KAVARI_API int md_create_raid(struct raid_entry *raid);

/*
 * Puts a LUKS container on @device (an absolute device path) with the key file of @key and opens it as
 * /dev/mapper/@mapping (cryptsetup luksFormat and luksOpen in a spool; the key stays in its file, only its
 * quoted path reaches the script), then appends "MAPPING DEVICE search" to /etc/crypttab. The key file must
 * be an absolute path to a readable regular file; @key is the caller's and is not kept. Failures are logged
 * at LOG_WARNING.
 * Returns: 0 on success; -1 with errno set for unfit arguments or key file (EINVAL, or the error of reading
 * it), when no spool can be made or /etc/crypttab cannot be written; otherwise the spool's exit status.
 */
KAVARI_API int create_dm_crypt(const char *device, const char *mapping, const struct pool_key *key);

/*
 * Wipes @disk back to a blank disk: deletes its data pools (delete_pool()), takes its partitions out of the
 * root and swap arrays, zaps its partition tables, drops the kernel's partitions and zeroes its first MiB;
 * then, unless the disk is being taken into a new pool (DISK_NEW_MEMBER), rebuilds the swap array and sets
 * the root array's member count. Checked first, changing nothing when refused (logged at LOG_ERR as "Cannot
 * format disk NAME: ..."): the disk is present, no data pool on it is present (inactive ones are deleted),
 * and nothing but the system arrays and its own pools' arrays holds it. Logs "Formatting disk DISK" at
 * LOG_INFO and each failed step at LOG_WARNING or LOG_ERR.
 * Returns: 0 when the disk is blank; -16 (-EBUSY) when a present pool or another holder has it, a system
 * array will not let it go, or a partition stays; -1 with errno set for a bad @disk (EINVAL), a missing disk
 * (ENODEV) or no memory; delete_pool()'s failure; sgdisk's status when the table cannot be zapped.
 */
KAVARI_API int format_disk(struct disk_entry *disk);

/*
 * Makes @disk the global hot spare: formats it (format_disk()), writes the hot-spare mark on it and sets
 * DISK_GLOBAL_SPARE in the record. Logs "Marking disk DISK as global hot spare" at LOG_INFO.
 * Returns: 0 on success; format_disk()'s error; -1 with errno set when the disk cannot be opened; 1 when the
 * mark cannot be written.
 */
KAVARI_API int make_hot_spare(struct disk_entry *disk);

/*
 * Switches btrfs data checksums of the mounted @pool: its entry in the fstab file @fstab decides which way
 * (with "nodatasum" checksums go on, without it they go off). The pool is remounted first, then the file is
 * rewritten whole (written beside it, flushed and renamed); when the file cannot be rewritten the remount is
 * undone. POOL_DATASUM follows what the live mount has. Failures are logged at LOG_ERR with what stays.
 * Returns: 0 when the pool was remounted and the file rewritten; 1 when the file has no btrfs entry for the
 * pool's mount point or its remount fails (nothing changed); -1 with errno set for bad arguments (EINVAL), a
 * file that cannot be read or replaced.
 */
KAVARI_API int toggle_datasum(const char *fstab, struct pool_entry *pool);

/*
 * Starts a background balance that converts the data of the mounted @pool: @level 1 to striped (raid0), 2 or
 * 3 to single; metadata goes to raid1, or stays single when the pool has a solid-state array (not touched for
 * a layered pool). A running balance is cancelled first. On success the record's level (5 and 50, 6 and 60)
 * and POOL_STRIPED follow, and the attribute user.btrfs.dprofile is rewritten. A failure is logged at
 * LOG_WARNING as "btrfs_convert error: OUTPUT".
 * Returns: 0 when the balance was started; 22 for another level or a pool not mounted (errno EINVAL for the
 * latter); the balance command's status on failure.
 */
KAVARI_API int btrfs_convert(struct pool_entry *pool, int level);

/*
 * Creates the mounted btrfs pool /NAME described by @pool: name, level (RAID 0, 1, 5, 6, 10, or 50 and 60 as
 * several RAID 5 or 6 arrays with data striped across them, size_kib then giving the number of arrays, 0 to
 * choose), flags (POOL_CRYPT with key, POOL_NO_FSTAB, POOL_DATASUM), disks from a scan and vol. Checked
 * first, changing nothing when refused (logged at LOG_ERR as "Cannot create pool NAME: WHY", errno telling
 * the kind): a fit name; disks given, fit, each once, present, not of another pool nor the hot spare, nor
 * held by anything; enough disks for the level; room for the data partition on each; a readable key for an
 * encrypted pool. Then it lowers the resync speed, takes the swap and md event locks, stops spin-down and the
 * swap array, gives each disk a data partition (and root and swap array membership), makes the arrays (disks
 * left over become the global hot spare unless POOL_NO_FSTAB), the LUKS containers, the file system, the
 * fstab entry and the mount, and records the data profile; locks, spin-down and speed limits are restored
 * whatever happened. What a failed step leaves behind is logged by name. Logs the plan and progress at
 * LOG_INFO. The pool's array list is freed on return: scan again for a fresh view.
 * Returns: 0 on success; -1 with errno set for a refusal (EINVAL, EBUSY, ENODEV, ENOSPC, the key file's
 * error) or a failed partition or array step; otherwise the failed step's result (the file system command's
 * status).
 */
KAVARI_API int create_pool(struct pool_entry *pool);

/*
 * Holds md resyncs at 1000 KiB/s (speed_limit_min and speed_limit_max under /proc/sys/dev/raid) while arrays
 * are built or disks probed.
 * Returns: the result of writing speed_limit_max: 0 on success, negative on failure (that of speed_limit_min
 * is not reported).
 */
KAVARI_API int speed_limit_low(void);

/*
 * Sets md resync speeds back to 30000 KiB/s minimum and 200000 KiB/s maximum.
 * Returns: the result of writing speed_limit_max: 0 on success, negative on failure.
 */
KAVARI_API int speed_limit_high(void);

/*
 * Takes the lock file /run/.optimize_swap.lck (created exclusively, holding the process id), which tells
 * other processes that the swap array is being rebuilt or a pool created. The lock is held while the file
 * exists.
 * Returns: 1 when this call took the lock; 0 when it is held already or cannot be taken (no file is left
 * behind then).
 */
KAVARI_API int swap_lock(void);

/*
 * Releases the lock file /run/.optimize_swap.lck, whoever took it.
 * Returns: 0 on success; -1 with errno set when it cannot be removed (ENOENT when not held).
 */
KAVARI_API int swap_unlock(void);

/*
 * Takes the lock file /run/.md_event.lck (created exclusively, holding the process id), which tells the md
 * event handling that a pool is being created.
 * Returns: 1 when this call took the lock; 0 when it is held already or cannot be taken.
 */
KAVARI_API int md_event_lock(void);

/*
 * Releases the lock file /run/.md_event.lck.
 * Returns: 0 on success; -1 with errno set when it cannot be removed (ENOENT when not held).
 */
KAVARI_API int md_event_unlock(void);

/* ------------------------------------------------------------------------------------------------------------
 * Pool maintenance: deletion, export, expansion, repair, swap
 * ------------------------------------------------------------------------------------------------------------
 */

/*
 * Deletes the data pool @pool (a record from a scan) and everything it was made of: unmounts it (stopping its
 * mount unit, ending processes that hold it) and removes the mount directory, wipes the file system's
 * signatures, closes its LUKS mapping and removes that mapping's /etc/crypttab line, stops and wipes its md
 * arrays, and removes its /etc/fstab line (also for a pool that is not present). Refused, changing nothing,
 * for a name that could not go into a command or a system pool (the root file system, swap, or on a system
 * array; logged at LOG_ERR). Resyncs are held slow meanwhile. Logs "Deleting pool "NAME" (DEVICE)" at
 * LOG_INFO and each failed step at LOG_WARNING.
 * Returns: 0 when the pool is gone; the failing umount result (-1 with errno set) when it stays mounted; -1
 * with errno EINVAL for a refusal, EBUSY when an array would not stop (the rest is done, but the pool stays
 * on its partitions).
 */
KAVARI_API int delete_pool(struct pool_entry *pool);

/*
 * Exports @pool so that another machine can take it: unmounts it, relabels its file system with the host id
 * 00000000, gives its md arrays the home host 00000000 and stops them (their superblocks kept) and removes
 * its /etc/fstab line. Refused, changing nothing, for unfit names, a pool without device or a system pool
 * (logged at LOG_ERR). Logs "Exporting pool DEVICE" at LOG_INFO; a failed relabel or array export at
 * LOG_WARNING.
 * Returns: 0 when done; the failing umount result (-1 with errno set) when it stays mounted; -1 with errno
 * EINVAL for a refusal, or when the relabel spool cannot be made.
 */
KAVARI_API int export_pool(struct pool_entry *pool);

/*
 * Before expansion unit @chassis is taken away: scans the storage and, for every data pool with a disk in
 * that chassis, unmounts the pool and stops its md arrays. The system pools stay.
 * Returns: 0; -1 when the scan fails.
 */
KAVARI_API int jbod_umount(int chassis);

/*
 * Grows pools in place where disks were replaced by larger ones: for every idle, healthy data pool of @vol,
 * surplus spare members are removed, and each array all of whose members have free space after their data
 * partitions gets its member partitions enlarged, then the array (mdadm -G --size) and finally the file
 * system (btrfs filesystem resize max). Opens syslog as "kv-expand" (LOG_PID, LOG_LOCAL1) and leaves it so: a
 * caller that logs under its own identity opens syslog again. Logs progress at LOG_INFO, a failed pool at
 * LOG_WARNING.
 * Returns: 0 when every attempted expansion succeeded or none was attempted; otherwise the OR of the failed
 * pools' results; -1 with errno EINVAL when @vol is NULL.
 */
KAVARI_API int auto_expand(struct volume *vol);

/*
 * Tells whether the disk @disk of @vol could extend some pool: a data pool at most degraded, in one chassis,
 * that the disk fits, with an array the disk is not in whose member size the disk's free space holds. Changes
 * nothing and logs nothing.
 * Returns: 0 when the disk can be used or there is no candidate array; 4 when it is too small for every
 * candidate array; -1 when @vol, its pools or @disk is missing.
 */
KAVARI_API int check_disk_auto_extend(struct volume *vol, struct disk_entry *disk);

/*
 * Grows a pool onto disks added to its chassis: takes the first idle data pool of @vol in one chassis that
 * some free disk of that chassis fits, gives each such disk a partition the size of an array member, adds it
 * to the pool's arrays and reshapes them to the new member count (changing the level where the count calls
 * for it), all in one spool run after the root and swap arrays are brought in step; the md reshape then runs
 * in the kernel and the file system is not resized here. Opens syslog as "kv-expand" and leaves it so. Logs
 * progress at LOG_INFO and a failed reshape at LOG_ERR as "Reshape failed! [STATUS]" with the output at
 * LOG_DEBUG.
 * Returns: the reshape spool's exit status (0 on success); 4 when no disk can be used and one was too small
 * for an array; -1 with errno set when @vol, its pools or disks are missing (EINVAL), no candidate disk
 * exists (ENODEV), a name is unfit for a command (EINVAL), a command does not fit (E2BIG), no disk could be
 * prepared, or the spool cannot be made (ENOEXEC).
 */
KAVARI_API int auto_extend(struct volume *vol);

/*
 * Tiered expansion: for the first idle, unencrypted data pool of @vol some of whose array members have free
 * space at their ends, that space is cut into partitions of one size, a new md array (RAID 1, or 5 or 6 as
 * the pool and the number of disks allow) is made of them and added to the btrfs file system ("expansion by
 * concatenation"). Checked before the first partition is made (logged at LOG_ERR as "Cannot expand pool NAME
 * by concatenation: WHY"); partitions made for an array that is not made are taken back, and an array that
 * cannot be added is logged as staying. When no pool can grow that way and an expansion chassis has only free
 * disks, a new pool ("xpn1", "xpn2" ...; RAID 1, 5 or 6 by the number of disks) is created there with
 * create_pool() and announced to the daemon with a NewVolume event. Opens syslog as "kv-expand" and closes it
 * after a concatenation.
 * Returns: 0 on success or when there is nothing to do; -1 with errno set when @vol is NULL, a name is unfit,
 * the request is refused, a disk cannot be prepared or a required key is missing; the failing status of
 * md_create_raid() or of the btrfs command; in the new-pool case the result of create_pool().
 */
KAVARI_API int tessel_expand(struct volume *vol);

/*
 * Extends @pool by the chosen @disks (NULL-ended): each disk becomes a new member of the array of the pool
 * that suits it best (by free space and disk type), and the arrays are reshaped to their new member counts (a
 * RAID 1 that receives a member becomes RAID 5) in one spool, after the root and swap arrays are brought in
 * step. Checked before the first disk is partitioned: the pool is idle and not layered; every disk free,
 * given once, present and fit for a command; for a striped pool a disk count that is a multiple of its
 * arrays; every disk fits an extendable array (RAID 1, 5, 6, 10). Partitions made before a later disk fails
 * are taken back. Opens syslog as "kv-expand"; logs its steps at LOG_INFO and a failed reshape at LOG_ERR.
 * Returns: the spool's exit status (0 on success); -1 with errno set for a refusal (EINVAL, EBUSY, ENODEV) or
 * a failed prepare_disk(); 4 with errno ENOSPC when a disk fits no array; 8 when the spool cannot be made.
 */
KAVARI_API int pliant_extend(struct pool_entry *pool, struct disk_entry **disks);

/*
 * Adds one level of redundancy to @pool with the chosen @disks, one per array (a layered pool takes one disk
 * with a member of every array): RAID 0 becomes RAID 5, RAID 5 becomes RAID 6, a one-disk RAID 1 gets its
 * mirror; each array receives its member and is reshaped in one spool, after the root and swap arrays are
 * brought in step. Checked before the first disk is partitioned: the pool is idle; the disks are free, given
 * once, present, fit for a command and as many as the arrays; each disk is large enough; each array's level
 * can take parity. Opens syslog as "kv-expand"; logs its steps at LOG_INFO and a failed reshape at LOG_ERR.
 * Returns: the spool's exit status (0 on success); -1 with errno EINVAL (a missing argument, a disk count
 * that does not match, a level that cannot take parity), EBUSY (the pool is not idle or a disk not free),
 * ENOSPC (a disk too small), ENODEV (a disk not present), ENOEXEC (no spool), or the errno of a failed
 * prepare_disk().
 */
KAVARI_API int pliant_add_parity(struct pool_entry *pool, struct disk_entry **disks);

/*
 * Grows @pool by whole new arrays of the chosen @disks (NULL-ended) at RAID @level (a KV_LEVEL_* code; 0: the
 * pool's level): the disks are grouped, each group becomes a new md array NAME-N, and all new arrays are
 * added to the btrfs file system at once; for a striped pool (RAID 50 and 60) the groups match the existing
 * arrays in member count and size, and the data is converted to striping across all arrays afterwards.
 * Checked before the first disk is partitioned: the pool is healthy; an encrypted pool has its readable key;
 * the disks are free, given once, present and large enough; the count fits the level and layout; names fit
 * the commands. Partitions of a group whose array is not made are taken back; arrays already made are logged
 * as staying. Opens syslog as "kv-expand" and closes it before returning.
 * Returns: 0 on success; -1 with errno EINVAL (a missing argument, a disk count that does not fit, an unfit
 * name), EBUSY (the pool is not healthy, a disk not free), ENOSPC (a disk too small), ENODEV (a disk not
 * present), EOPNOTSUPP (an encrypted pool without a readable key), or the errno of a failed prepare_disk();
 * the failing status of md_create_raid() or of the btrfs command.
 */
KAVARI_API int vdev_expand(struct pool_entry *pool, struct disk_entry **disks, int level);

/* Result of check_disk_auto_extend, auto_extend and pliant_extend: a disk fits no array it could join. */
enum { KV_EXTEND_TOO_SMALL = 4 };

/*
 * Brings degraded storage of @vol back to full redundancy, in this order: re-adds array members that are
 * present but outside their array (unless a disk is named, which is the caller's choice of replacement); puts
 * every data disk back into the root array; rebuilds the swap array when it is missing or degraded; then
 * picks one degraded, idle data pool (@pool_name, or NULL for the largest one that can be repaired) and a
 * replacement disk (@disk_name, or NULL for the global hot spare or a free disk of the pool's chassis) and
 * rebuilds the missing member partitions on it. The pool, the disk and the member layout are checked before
 * the root and swap arrays are touched. Opens syslog as "kv-expand" and closes it before returning. Logs
 * progress at LOG_INFO and a refusal at LOG_WARNING.
 * Returns: 0 when repaired or when there is nothing to repair (errno 0); -1 with errno EINVAL (a missing
 * volume, pools or disks, or a name unfit for a command), ENODEV (a degraded pool but no usable disk),
 * ENOENT, EBUSY or ENOSPC (the named disk is not there, in use, or too small; or the disk fits none of the
 * pool's member sets); otherwise the status of the last rebuild step (a negative prepare_disk() result or a
 * non-zero mdadm status).
 */
KAVARI_API int repair_pool(struct volume *vol, const char *pool_name, const char *disk_name);

/*
 * Rebuilds the swap array md1 (RAID 1 over up to three members, else RAID 10) over the swap partitions
 * (partition 2) of all main-unit disks of @vol (NULL: a fresh scan) that nothing else holds, when its
 * membership differs from that set or @force is non-zero: the old array is stopped (refused by the script
 * when md1 holds no swap), the members' superblocks zeroed, md1 made under this machine's home host,
 * formatted as swap and started. The swap lock is taken for the time of the call and resyncs are held slow
 * while the script runs. Logs under "kv-expand" ("Optimizing swap array" at LOG_INFO, a failure at LOG_ERR
 * with the output at LOG_DEBUG) and closes syslog before returning.
 * Returns: 0 when nothing was to do or the array was rebuilt; -16 when the swap lock is held elsewhere; -1
 * when /proc/partitions cannot be read, no partition qualifies or the spool cannot be made; the scan's
 * failure; otherwise the script's exit status.
 */
KAVARI_API int optimize_swap(struct volume *vol, int force);

/*
 * How large a replacement disk must be to repair @pool: the sum of the member sizes of its degraded arrays,
 * or for a split pool the smallest need of a disk's degraded members.
 * Returns: the size in 512-byte sectors; 0 when nothing is degraded or @pool is NULL.
 */
KAVARI_API uint64_t get_required_repair_size(const struct pool_entry *pool);

/* ------------------------------------------------------------------------------------------------------------
 * Network: interfaces, bonding, ports and proxy
 * ------------------------------------------------------------------------------------------------------------
 */

/*
 * Lists the machine's network ports (the "eth*" and "bondN" entries of /sys/class/net), sorted by name, into
 * the caller's array @names of @capacity slots as new copies, ending the list with NULL (so at most @capacity
 * - 1 names). The caller frees each name.
 * Returns: the number of names stored; -1 when @names is NULL, @capacity below 1, /sys/class/net cannot be
 * read or memory runs out (nothing is kept then).
 */
KAVARI_API int get_ifaces(char **names, int capacity);

/*
 * Counts the link-layer interfaces that are running, leaving out loopback and bond masters.
 * Returns: the count, or -1 when the interfaces cannot be listed.
 */
KAVARI_API int count_active_ifaces(void);

/*
 * The hardware address of the Ethernet interface @iface as 12 upper-case hex digits ("001122AABBCC").
 * Returns: a new text, which the caller frees; NULL when @iface is unfit or unknown or has no Ethernet
 * address.
 */
KAVARI_API char *get_mac_address(const char *iface);

/*
 * The hardware address of the Ethernet interface @iface as six upper-case hex pairs joined by colons.
 * Returns: a new text, which the caller frees; NULL when @iface is unfit or unknown or has no Ethernet
 * address.
 */
KAVARI_API char *get_mac_address_colon(const char *iface);

/*
 * Writes the first IPv4 address of @iface into the caller's @dst (at least 16 bytes), or "0.0.0.0" when it
 * has none. Nothing is written for a NULL argument.
 */
KAVARI_API void get_iface_ip(const char *iface, char *dst);

/*
 * Writes the first IPv4 address of the machine's ports (in get_ifaces() order) into the caller's @dst (at
 * least 16 bytes), or "No IP Address" when none has one.
 */
KAVARI_API void get_sys_ip(char *dst);

/*
 * Writes the first IPv6 link-local address (fe80::/10) of @iface into the caller's @dst (at least 46 bytes).
 * Returns: 0 when found; -22 for a NULL argument; -1 when there is none; the negative errno when an address
 * cannot be written as text.
 */
KAVARI_API int get_iface_ipv6_local(const char *iface, char *dst);

/*
 * Writes the IPv6 link-local address of @iface from /proc/net/if_inet6 into the caller's @dst (at least 46
 * bytes) and its prefix length into *@prefix.
 * Returns: 0 when found; -22 for a NULL argument; -1 when there is none or the table cannot be read.
 */
KAVARI_API int get_iface_ipv6_link(const char *iface, char *dst, int *prefix);

/*
 * The interface flags (IFF_*) of @iface from /sys/class/net/IFACE/flags, into *@flags.
 * Returns: 0 on success; -22 for a NULL or unfit argument; -19 when there is no such interface; -1 when the
 * flags cannot be read.
 */
KAVARI_API int get_iface_flags(const char *iface, int *flags);

/*
 * Brings @iface up by adding IFF_UP to its sysfs flags.
 * Returns: 0 on success; -22 for a NULL or unfit name; -19 when there is no such interface; -2 when its flags
 * cannot be read; otherwise the failed write's negative result.
 */
KAVARI_API int set_iface_up(const char *iface);

/*
 * Takes @iface down and clears its IPv4 address ("ifconfig IFACE 0.0.0.0 down").
 * Returns: 0 on success; -22 for a NULL or unfit name; otherwise the command's result as exec_cmd() gives it.
 */
KAVARI_API int set_iface_down(const char *iface);

/*
 * The link speed of @iface in Mbit/s, from /sys/class/net/IFACE/speed, into *@speed.
 * Returns: 0 on success; -22 for a NULL or unfit argument; -19 when there is no such interface; -1 when no
 * speed can be read (the link is down).
 */
KAVARI_API int get_iface_speed(const char *iface, int *speed);

/*
 * The fastest speed @iface supports, in Mbit/s (10000, 1000, 100, or 0 when its driver tells none), from its
 * ethtool settings, into *@speed; works while the link is down.
 * Returns: 0 on success; -22 for a NULL or unfit argument; -1 when no socket can be made.
 */
KAVARI_API int get_offline_iface_speed(const char *iface, int *speed);

/*
 * Sets the MTU of @iface to @mtu, taking an interface that is up down for the change and up again. The
 * kernel's free-memory reserve (vm.min_free_kbytes) follows the MTU, as jumbo frames need more memory for
 * receive buffers; it is put back when the change fails.
 * Returns: 0 on success; -1 with errno set when the kernel refuses or no socket can be made; -22 for a NULL
 * or unfit name.
 */
KAVARI_API int inet_set_mtu(const char *iface, int mtu);

/*
 * Adds the VLAN interface PARENT.VID of @parent with VLAN id @vid (VLAN ioctl).
 * Returns: 0 on success; 1 for a NULL @parent; the negative errno otherwise (-EINVAL for an unfit name).
 */
KAVARI_API int inet_add_vlan(const char *parent, int vid);

/*
 * Removes the VLAN interface @vlan (VLAN ioctl).
 * Returns: 0 on success; 1 for a NULL name; the negative errno otherwise (-EINVAL for an unfit name).
 */
KAVARI_API int inet_del_vlan(const char *vlan);

/*
 * Switches wake-on-LAN by magic packet of @iface on (@on non-zero) or off, with ethtool's set request.
 * Returns: 0 on success; -1 with errno set when the driver refuses or no socket can be made; -22 for a NULL
 * or unfit name.
 */
KAVARI_API int set_wol(const char *iface, int on);

/*
 * Sends a wake-on-LAN magic packet for the hardware address @mac out of every port of the machine ("etherwake
 * -i PORT -b MAC").
 * Returns: 0 when every send succeeded; -1 when @mac is NULL, empty or begins with "-", or etherwake is
 * missing; otherwise the last non-zero status of etherwake.
 */
KAVARI_API int send_wol_packet(const char *mac);

/* One row of a name table: the kernel number, the appliance's key and a second name. */
struct bond_key {
    int value;
    const char *key;
    const char *name;
};

/*
 * The bonding modes by kernel number, with the appliance's key and the kernel's name: 0 "robin" balance-rr, 1
 * "backup" active-backup, 2 "xor" balance-xor, 3 "broadcast", 4 "lacp" 802.3ad, 5 "transmit" balance-tlb, 6
 * "adaptive" balance-alb.
 */
KAVARI_API extern const struct bond_key BONDING_MODES[7];

/*
 * The transmit hash policies of a bond by kernel number, with the appliance's key: 0 "l2", 1 "l3+4", 2 "l2+3"
 * (the second name is empty).
 */
KAVARI_API extern const struct bond_key HASH_MODES[3];

/*
 * Creates the bond interface @bond ("+BOND" into /sys/class/net/bonding_masters).
 * Returns: 0 on success; -22 for a NULL or unfit name; -17 when an interface of that name exists; -1 with
 * errno set when the driver refuses.
 */
KAVARI_API int bond_create(const char *bond);

/*
 * Sets the bonding mode of @bond to @mode (a number of BONDING_MODES); for 802.3ad (4) min_links is set to 1
 * first. The driver takes a new mode only while the bond has no ports and is down.
 * Returns: 0 on success; -22 for a NULL or unfit name; -19 when there is no such interface; -1 with errno set
 * when the driver refuses.
 */
KAVARI_API int bond_set_mode(const char *bond, int mode);

/*
 * Sets the link monitoring interval of @bond to @interval milliseconds.
 * Returns: 0 on success; -22 for a NULL or unfit name; -19 when there is no such interface; -1 with errno set
 * when the driver refuses.
 */
KAVARI_API int bond_set_miimon(const char *bond, int interval);

/*
 * Sets the transmit hash policy of @bond to @policy (a number of HASH_MODES).
 * Returns: 0 on success; -22 for a NULL or unfit name; -19 when there is no such interface; -1 with errno set
 * when the driver refuses.
 */
KAVARI_API int bond_set_hash_policy(const char *bond, int policy);

/*
 * Adds the port @port to the bond @bond (the driver wants the port down).
 * Returns: 0 on success; -22 for a NULL or unfit name; -19 when there is no such bond; -1 with errno set when
 * the driver refuses.
 */
KAVARI_API int bond_add_slave(const char *bond, const char *port);

/*
 * Takes the port @port out of the bond @bond.
 * Returns: 0 on success; -22 for a NULL or unfit name; -19 when there is no such bond; -1 with errno set when
 * the driver refuses.
 */
KAVARI_API int bond_remove_slave(const char *bond, const char *port);

/*
 * Makes @port the primary port of the bond @bond (for the modes that have one).
 * Returns: 0 on success; -22 for a NULL or unfit name; -19 when there is no such bond; -1 with errno set when
 * the driver refuses.
 */
KAVARI_API int bond_set_primary(const char *bond, const char *port);

/*
 * The machine's bonds from /sys/class/net/bonding_masters: a new array of *@count names in *@names (NULL and
 * 0 first). The caller frees each name and then the array.
 * Returns: 0 on success; -22 for a NULL argument; -2 when there are no bonds or the list cannot be read; -12
 * when memory runs out (nothing is kept).
 */
KAVARI_API int bond_get_list(int *count, char ***names);

/*
 * The ports of the bond @bond (a name beginning with "bond"): a new array of *@count names in *@names (NULL
 * and 0 first; both stay so for a bond without ports). The caller frees each name and then the array.
 * Returns: 0 on success; -22 for a NULL argument or a name that is unfit or not a bond's; -2 when the list
 * cannot be read; -12 when memory runs out.
 */
KAVARI_API int bond_get_slave_list(const char *bond, int *count, char ***names);

/*
 * The kernel number of the bonding mode named @name, by the appliance's key or the kernel's name of
 * BONDING_MODES ("lacp" or "802.3ad").
 * Returns: the mode number; -22 for NULL; -2 for an unknown name.
 */
KAVARI_API int bond_convert_mode_to_key(const char *name);

/*
 * The kernel number of the transmit hash policy named @name ("l2", "l3+4", "l2+3").
 * Returns: the policy number; -22 for NULL; -2 for an unknown name.
 */
KAVARI_API int bond_convert_hash_policy_to_key(const char *name);

/*
 * The kernel's socket tables that is_used_port() reads ("/proc/net/tcp", "tcp6", "udp", "udp6"), ended by
 * NULL.
 */
KAVARI_API extern const char *const ports_files[];

struct proxy_info {
    char *scheme; /* "https" or "http" */
    char *host;
    uint16_t port;
    char *user;     /* or NULL */
    char *password; /* or NULL */
};

/*
 * Tells whether some TCP or UDP socket, IPv4 or IPv6, in any state, has the local port @port (the socket
 * tables of ports_files; tables that cannot be read are passed over).
 * Returns: 1 if so, else 0 (also for a number outside 0 to 65535).
 */
KAVARI_API int is_used_port(int port);

/*
 * Reads one line of the proxy file: "https_proxy=" or "http_proxy=" followed by "USER:PASSWORD@HOST:PORT" or
 * "HOST:PORT" (user and host without ":", password without "@", port 0 to 65535).
 * Returns: a new record (scheme "https" or "http"; user and password NULL without credentials), which the
 * caller frees with free_proxy_info(); NULL when the line has none of the forms.
 */
KAVARI_API struct proxy_info *parse_proxy(const char *line);

/*
 * The system-wide proxy for @scheme ("http" or "https"): the first line of /etc/panelry/proxy.conf of that
 * scheme, read by parse_proxy(). Logs nothing.
 * Returns: a new record, which the caller frees with free_proxy_info(); NULL when @scheme is NULL, the file
 * cannot be read or has no such line.
 */
KAVARI_API struct proxy_info *get_global_proxy_info(const char *scheme);

/*
 * Frees a record of parse_proxy() or get_global_proxy_info() with its texts. NULL is allowed.
 */
KAVARI_API void free_proxy_info(struct proxy_info *info);

/* ------------------------------------------------------------------------------------------------------------
 * iSCSI target (LIO)
 * ------------------------------------------------------------------------------------------------------------
 */

/*
 * Makes the file-backed LIO backstore @hba ("fileio_N") serving @file (an absolute path) as a disk of @size
 * bytes and @block_size-byte blocks with unit serial @serial: the hba and its storage object under
 * /sys/kernel/config/target/core, its control text, enable, serial, and the attributes of @caching (1 writes
 * reach the file before they complete; 2 write-through, no volatile cache; other values buffered) and @thin
 * (non-zero: thin provisioning). The state directories LIO keeps for the target
 * (/var/target/alua/tpgs_SERIAL, /var/target/pr, /var/crash, /var/lock/subsys) are made when missing. A
 * backstore that is already served is left as it is. A step that fails ends the creation and leaves the
 * partly configured backstore for tcm_del_dev(). Failures are logged at LOG_ERR.
 * Returns: 0 on success; -22 for unfit arguments or a control text too long; -19 when the kernel offers no
 * LIO core; -17 when the backstore is served already; otherwise the failing step's result (-1 when a
 * directory cannot be made).
 */
KAVARI_API int tcm_create_dev(const char *hba, const char *file, uint64_t size, const char *serial,
                              int caching, int thin, int block_size);

/*
 * Changes the size of the backstore @hba to @size bytes (its control text). Failures are logged at LOG_ERR.
 * Returns: 0 on success; -22 for an unfit name or a size of 0; -19 when there is no LIO core or no such
 * backstore; otherwise the failed write's result.
 */
KAVARI_API int tcm_set_dev_size(const char *hba, uint64_t size);

/*
 * Removes the backstore @hba (its storage object, then the hba). Refused while a LUN links to it: unmap it
 * first (lio_unmap_lun()). Failures are logged at LOG_ERR.
 * Returns: 0 when it is gone; -22 for an unfit name; -19 when there is no LIO core or no such backstore; -16
 * (-EBUSY) while a LUN links to it; the negative errno when a directory cannot be removed (the backstore
 * stays).
 */
KAVARI_API int tcm_del_dev(const char *hba);

/*
 * Tells whether the backstore @hba exists under the LIO core tree.
 * Returns: 1 if it does, else 0 (also for an unfit name).
 */
KAVARI_API int hba_exists(const char *hba);

/*
 * Finds the backstore ("fileio_0" to "fileio_255") whose info text holds the word @text, such as its backing
 * file's path.
 * Returns: the index N of the first fileio_N found (0 for empty text); -22 for NULL; -2 when none holds it.
 */
KAVARI_API int lio_get_backstore_index(const char *text);

/*
 * Makes the iSCSI target @target (an IQN) with its portal group tpgt_@tag under
 * /sys/kernel/config/target/iscsi. An existing group is accepted. Failures are logged at LOG_ERR.
 * Returns: 0 when the group exists afterwards; -22 for unfit arguments; -1 with errno set when a directory
 * cannot be made.
 */
KAVARI_API int lio_add_target(const char *target, int tag);

/*
 * Enables (@value 1) or disables (0) the portal group tpgt_@tag of @target. Failures are logged at LOG_ERR.
 * Returns: 0 on success; -22 for unfit arguments; -19 when there is no such group; otherwise the failed
 * write's result.
 */
KAVARI_API int lio_enable_tpg(const char *target, int tag, int value);

/*
 * Tells whether the portal group tpgt_@tag of @target is enabled.
 * Returns: 1 if its enable file reads 1, else 0.
 */
KAVARI_API int tpg_enabled(const char *target, int tag);

/*
 * Sets the connection limit (MaxConnections) of the first portal group of @target, the one the appliance
 * serves, to @max. Failures are logged at LOG_ERR.
 * Returns: 0 on success; -22 for an unfit target name; otherwise the failed write's result.
 */
KAVARI_API int lio_set_max_conn(const char *target, int max);

/*
 * The connection limit (MaxConnections) of the portal group tpgt_@tag of @target.
 * Returns: the value; 0 when it cannot be read or the name is unfit.
 */
KAVARI_API int get_max_connections(const char *target, int tag);

/*
 * The number of iSCSI sessions of @target (its fabric statistics).
 * Returns: the count; 0 when it cannot be read; -22 for an unfit target name.
 */
KAVARI_API int lio_get_sessions(const char *target);

/*
 * Adds the network portal @address (IPv4 or IPv6, numeric) : @port to the portal group tpgt_@tag of @target,
 * making a missing target and group on the way; a portal the kernel cannot open (an address of no interface)
 * takes those away again. Failures are logged at LOG_ERR.
 * Returns: 0 on success; -22 for unfit arguments; -1 with errno set when the kernel refuses the portal.
 */
KAVARI_API int lio_add_np(const char *target, int tag, const char *address, int port);

/*
 * Removes the network portal @address : @port of the portal group tpgt_@tag of @target; a portal that is not
 * there counts as removed.
 * Returns: 0 when it is gone; -22 for unfit arguments; the negative errno when it stays (logged at LOG_ERR).
 */
KAVARI_API int lio_del_np(const char *target, int tag, const char *address, int port);

/*
 * Removes every network portal of the portal group tpgt_@tag of @target.
 * Returns: 0 when all are gone; -22 for unfit arguments; otherwise the OR of the failed removals (non-zero).
 */
KAVARI_API int lio_del_np_all(const char *target, int tag);

/*
 * Makes the network portals of the portal group tpgt_@tag of @target the @count addresses @addresses on
 * @port: portals on other addresses are removed, a portal on an address that stays is kept whatever its port,
 * and each address is added with lio_add_np().
 * Returns: 0 on success; -22 for unfit arguments; otherwise the OR of the failures (non-zero).
 */
KAVARI_API int lio_update_nps(const char *target, int tag, int count, const char *const *addresses, int port);

/*
 * Makes LUN @lun (0 to 255) of the portal group tpgt_@tag of @target, linked (named @link) to the backstore
 * @hba, making a missing target and group on the way; when the kernel refuses the link, everything made here
 * is removed again. Failures are logged at LOG_ERR.
 * Returns: 0 on success; -22 for unfit arguments; -17 when the LUN exists; -19 when there is no such
 * backstore; -1 with errno set when a directory or the link cannot be made.
 */
KAVARI_API int lio_add_lun(const char *target, int tag, int lun, const char *link, const char *hba);

/*
 * Tells whether LUN @lun of the portal group tpgt_@tag of @target exists.
 * Returns: 1 if it does, else 0.
 */
KAVARI_API int lun_exists(const char *target, int tag, int lun);

/*
 * Removes LUN @lun of the portal group tpgt_@tag of @target (its link first); a LUN that is not there counts
 * as removed.
 * Returns: 0 when it is gone; -22 for unfit arguments; non-zero when it stays (logged at LOG_ERR).
 */
KAVARI_API int lio_del_port(const char *target, int tag, int lun);

/*
 * Removes every LUN of the portal group tpgt_@tag of @target.
 * Returns: 0 when all are gone; -22 for unfit arguments; non-zero when one stays.
 */
KAVARI_API int lio_del_port_all(const char *target, int tag);

/*
 * Removes the portal group tpgt_@tag of @target; the kernel lets it go only once its portals, LUNs and access
 * lists are gone.
 * Returns: 0 when it is gone (or was never there); -22 for unfit arguments; the negative errno when it stays
 * (logged at LOG_ERR).
 */
KAVARI_API int lio_del_tpg(const char *target, int tag);

/*
 * Adds the access list of initiator @initiator (an IQN) to the portal group tpgt_@tag of @target; an existing
 * list is accepted. Failures are logged at LOG_ERR.
 * Returns: 0 when the list exists afterwards; -22 for unfit arguments; -19 when there is no such group; -1
 * with errno set when it cannot be made.
 */
KAVARI_API int lio_add_node_acl(const char *target, int tag, const char *initiator);

/*
 * Removes the access list of @initiator from the portal group tpgt_@tag of @target, its mapped LUNs first; a
 * list that is not there counts as removed.
 * Returns: 0 when it is gone; -22 for unfit arguments; the negative errno when it stays (logged at LOG_ERR).
 */
KAVARI_API int lio_del_node_acl(const char *target, int tag, const char *initiator);

/*
 * Removes every access list of the portal group tpgt_@tag of @target.
 * Returns: 0 when all are gone; -22 for unfit arguments; non-zero when one stays or an entry is no initiator
 * name.
 */
KAVARI_API int lio_del_node_acl_all(const char *target, int tag);

/*
 * Gives @initiator access to LUN @lun of the portal group tpgt_@tag of @target as its mapped LUN @mapped_lun,
 * making the initiator's access list when it is missing; when the kernel refuses the link, what was made here
 * is removed again. Failures are logged at LOG_ERR.
 * Returns: 0 on success; -22 for unfit arguments; -19 when there is no such group or LUN; -17 when the mapped
 * LUN exists; -1 with errno set when a directory or the link cannot be made.
 */
KAVARI_API int lio_add_lun_acl(const char *target, int tag, const char *initiator, int lun, int mapped_lun);

/*
 * Removes the mapped LUN @mapped_lun from the access list of @initiator in the portal group tpgt_@tag of
 * @target.
 * Returns: 0 when it is gone; -22 for unfit arguments; -19 when there is no such group; the negative errno
 * when it stays (logged at LOG_ERR).
 */
KAVARI_API int lio_del_lun_acl(const char *target, int tag, const char *initiator, int mapped_lun);

/*
 * Removes the mapped LUN @mapped_lun from every access list of the portal group tpgt_@tag of @target.
 * Returns: 0 when all are gone; -22 for unfit arguments; non-zero when one stays or an entry is no initiator
 * name.
 */
KAVARI_API int lio_del_lun_acl_all(const char *target, int tag, int mapped_lun);

/*
 * Tells whether @initiator has the mapped LUN @mapped_lun in the portal group tpgt_@tag of @target.
 * Returns: 1 if it does, else 0.
 */
KAVARI_API int lun_acl_exists(const char *target, int tag, int mapped_lun, const char *initiator);

/*
 * Sets the CHAP credentials with which @initiator logs in to the portal group tpgt_@tag of @target: user name
 * @user (not empty) and secret @secret (empty: cleared), each at most the kernel's length. Checked before the
 * first write; when the secret cannot be written the user name is set back, so that no old secret stays in
 * force under the new name. Credentials are never logged; failures are logged at LOG_ERR.
 * Returns: 0 on success; -22 for unfit arguments, an empty user name or credentials too long; -19 when the
 * initiator has no access list; -1 when a write fails.
 */
KAVARI_API int lio_set_chap_auth(const char *target, int tag, const char *initiator, const char *user,
                                 const char *secret);

/*
 * Sets the mutual CHAP credentials (with which the target answers @initiator) of the portal group tpgt_@tag
 * of @target, as lio_set_chap_auth() sets the initiator's.
 * Returns: as lio_set_chap_auth().
 */
KAVARI_API int lio_set_mutual_chap_auth(const char *target, int tag, const char *initiator, const char *user,
                                        const char *secret);

/*
 * Tells whether the CHAP credentials stored for @initiator in the portal group tpgt_@tag of @target are
 * exactly @user and @secret (an empty secret matches a cleared one). The credentials are not logged.
 * Returns: 1 when both match, else 0 (also when one cannot be read).
 */
KAVARI_API int lun_acl_check_chap_auth(const char *target, int tag, const char *initiator, const char *user,
                                       const char *secret);

/*
 * Switches authentication of the portal group tpgt_@tag of @target on (@value 1) or off (0). Failures are
 * logged at LOG_ERR.
 * Returns: 0 on success; -22 for unfit arguments; -19 when there is no such group; otherwise the failed
 * write's result.
 */
KAVARI_API int lio_enable_auth(const char *target, int tag, int value);

/*
 * Tells whether authentication is on for the portal group tpgt_@tag of @target.
 * Returns: 1 if its authentication attribute reads 1, else 0.
 */
KAVARI_API int target_auth_enabled(const char *target, int tag);

/*
 * Switches open ("demo") mode of the portal group tpgt_@tag of @target on (@on 1: no authentication,
 * writable, an access list made for any initiator and kept) or off (0: the opposite). When a switch cannot be
 * written those written before it are set back, so the group is never left half open. Failures are logged at
 * LOG_ERR.
 * Returns: 0 on success; -22 for unfit arguments or @on other than 0 and 1; -19 when there is no such group;
 * otherwise the failed write's result.
 */
KAVARI_API int lio_enable_demo_mode(const char *target, int tag, int on);

/*
 * Finds the LUN of portal group 1 that links to the backstore link named @link: its target's name as a new
 * text in *@target, which the caller frees.
 * Returns: the LUN number; -22 for unfit arguments; -2 when no LUN links to it; -12 when memory runs out.
 */
KAVARI_API int lio_get_backstore_map(const char *link, char **target);

/*
 * Removes the LUN of portal group 1 that links to the backstore link @link, with every initiator's mapping of
 * it; the group is disabled meanwhile so that no session holds the LUN, and enabled again. Failures are
 * logged at LOG_ERR.
 * Returns: 0 when the LUN is gone; -22 for an unfit name; -2 when no LUN links to it; -16 (-EBUSY) when the
 * LUN stays.
 */
KAVARI_API int lio_unmap_lun(const char *link);

/*
 * Removes the target @target with everything below it: each portal group is disabled and its portals, access
 * lists and LUNs removed before the group, and the target last.
 * Returns: 0 when the target is gone; -1 with errno set when it stays; -22 for an unfit name (logged at
 * LOG_ERR).
 */
KAVARI_API int lio_del_iqn(const char *target);

/*
 * Tears the whole LIO setup down: every target ("iqn.*", with lio_del_iqn()), then every backstore
 * ("fileio_*", with tcm_del_dev()). What cannot be removed stays and is logged.
 */
KAVARI_API void lio_disable_all(void);

/* ------------------------------------------------------------------------------------------------------------
 * Front panel and power
 * ------------------------------------------------------------------------------------------------------------
 */

/* LED kinds and modes */
enum { LED_BACKUP = 0, LED_POWER = 1, LED_DISK = 2, LED_ERROR = 3, LED_IDENTIFY = 4 };
enum {
    LED_MODE_OFF = 0,
    LED_MODE_ON = 1,
    LED_MODE_SLOW_BLINK = 2,
    LED_MODE_FAST_BLINK = 3,
    LED_MODE_FASTER_BLINK = 4,
    LED_MODE_HEARTBEAT = 5
};

/*
 * The LCD backlight state the panel driver reports in /proc/LCDstatus.
 * Returns: the number read; -22 when the file cannot be read.
 */
KAVARI_API int kavari_check_lcd_backlight(void);

/*
 * Switches the LCD backlight off (command 4 to /proc/LCD).
 * Returns: 0 on success; -1 with errno set when the command cannot be written.
 */
KAVARI_API int kavari_lcd_off(void);

/*
 * Dims the LCD backlight (command 3 to /proc/LCD).
 * Returns: 0 on success; -1 with errno set when the command cannot be written.
 */
KAVARI_API int kavari_lcd_dimmy(void);

/*
 * Brings the LCD backlight back to full brightness; the driver has no code of its own for that, so this sends
 * the dim command 3 as kavari_lcd_dimmy() does.
 * Returns: 0 on success; -1 with errno set when the command cannot be written.
 */
KAVARI_API int kavari_lcd_sharp(void);

/*
 * Blanks both LCD lines.
 * Returns: the result of writing the second line, as kavari_lcd_disp_line() gives it.
 */
KAVARI_API int kavari_lcd_clear(void);

/*
 * Shows @text on LCD line @line (1 or 2), padded or cut to the 16 characters the panel shows. A control
 * character among them is refused: the driver would take the rest of the line for a command.
 * Returns: 0 on success; -1 with errno EINVAL for another line, a NULL @text or a control character; -1 with
 * errno set when /proc/LCD cannot be written.
 */
KAVARI_API int kavari_lcd_disp_line(int line, const char *text);

/*
 * Sets the LED of @kind (LED_BACKUP, LED_POWER, LED_ERROR, LED_IDENTIFY, or LED_DISK for bay @bay, counted
 * from 1) to @mode (LED_MODE_OFF to LED_MODE_HEARTBEAT) through the LED class under /sys/class/leds. Every
 * LED of a bay is set; a red (fault) bay LED, and every bay LED on T27 and T28 (system type @systype, 0:
 * detect), shows "on" as dark and "slow blink" as solid. Logs nothing.
 * Returns: 0 on success; -1 with errno ENOENT when no such LED exists, EINVAL for another kind or mode.
 */
KAVARI_API int set_led(unsigned int systype, int kind, int bay, int mode);

/*
 * The mode the LED of @kind (LED_BACKUP, LED_POWER, LED_ERROR, or LED_DISK for bay @bay) shows now, from its
 * trigger, blink delay and brightness; for a bay, the first of its LEDs that is lit. @systype is not needed
 * and not used.
 * Returns: the mode (LED_MODE_*); -1 with errno ENOENT when no such LED exists, EINVAL for another kind
 * (LED_IDENTIFY cannot be read).
 */
KAVARI_API int get_led(unsigned int systype, int kind, int bay);

/*
 * Lights the bay LED of every bay of the main unit that holds a disk and switches off those of empty bays.
 * Bays without an LED of their own are passed over.
 */
KAVARI_API void update_disks_leds_state(void);

/*
 * Does nothing: kept for callers of the T08's GPIO set-up, which the library does not drive.
 */
KAVARI_API void t08_init_gpio(void);

/*
 * Not supported: the T08's disk LEDs are driven through the LED class (set_led()). The arguments are not
 * used.
 * Returns: -1 with errno ENOTSUP.
 */
KAVARI_API int t08_disk_led_mode(int arg1, int arg2);

/*
 * The bus address and register of power supply @supply (1 or 2) on system type @systype (0: detect): an SMBus
 * device on T07 to T10, the platform driver's PMBus supplies on the models that have them.
 * Returns: 0 with *@address and *@reg written; 1 when the model does not monitor its supplies; -1 with errno
 * EINVAL for another supply or a NULL output.
 */
KAVARI_API int get_psu_addr(unsigned int systype, int supply, int *address, int *reg);

/*
 * Whether power supply @supply (1 or 2) of system type @systype (0: detect) delivers power: on the PMBus
 * models its input voltage is read (get_psu_power_status_t27()), on T07 to T10 its SMBus status byte from
 * /dev/i2c-0.
 * Returns: on the PMBus models 1 when the supply has input voltage, else 0; on T07 to T10 the status byte
 * read, or the negative result of the failing step; get_psu_addr()'s result when it is not 0.
 */
KAVARI_API int get_psu_power_status(unsigned int systype, int supply);

/*
 * Reads the input voltage of the PMBus power supply at @address from the platform driver
 * (/proc/kavari/psu1_vin or psu2_vin) into @pair[0] (volts; @pair[1], the supply state, becomes 0). A zero
 * reading resets the PMBus interface and clears the supply's fault state, logged at LOG_ERR as "psu ADDRESS
 * error, reset psu" on the first and every 4000th such reading; a reading outside 77 to 286 V is taken again
 * up to five times (logged at LOG_ERR before the last). @reg is not used: the driver reads the register
 * itself.
 * Returns: the voltage of the last re-reading, or 0 when none was needed.
 */
KAVARI_API int get_psu_power_status_t27(int address, int reg, int pair[2]);

/*
 * Switches an LED of the eSATA expansion unit that the device @devname hangs off on (@on non-zero) or off:
 * @mode 1 and 2 the unit's two LEDs, 3 the disk LED of the device's port multiplier channel (0 to 4). The
 * unit's GPIO register is written only when its port multiplier identifies itself as the supported one; a
 * busy register is retried for up to 10 seconds. Bits start from the value this process last wrote to the
 * unit.
 * Returns: the GPIO write's result (0 on success); -1 when the device is on no eSATA unit, for another mode
 * (errno EINVAL) or a channel outside 0 to 4 (errno ERANGE), or when the unit's port multiplier is not the
 * supported one; -2 when the unit's register value is unknown.
 */
KAVARI_API int ESATA_set_led(const char *devname, int mode, int on);

/*
 * Sets the fan of the eSATA unit on eSATA port @port to @speed (1 to 15), or stops it for 0, through the
 * unit's GPIO register (written only to the supported port multiplier).
 * Returns: the GPIO write's result (0 on success); -1 when no unit is on that port or its port multiplier is
 * not the supported one; -2 when the unit's register value is unknown.
 */
KAVARI_API int ESATA_set_fan(int port, int speed);

/*
 * Switches off the eSATA unit that the device @devname hangs off, or with @devname NULL the unit on eSATA
 * port @port, through its GPIO register (the power bit cleared, then the power-off bit set).
 * Returns: the result of the second GPIO write (0 on success); -1 when there is no such unit, @devname is
 * NULL and @port -1 (errno EINVAL), or its port multiplier is not the supported one; -2 when the unit's
 * register value is unknown.
 */
KAVARI_API int ESATA_power_off(const char *devname, int port);

/* Refusal of the ESATA_ calls for a unit whose GPIO value is not known (besides -1 for a bad device or mode).
 */
enum { KV_ESATA_NO_UNIT = -2 };

#ifdef __cplusplus
}
#endif

#endif /* KAVARI_H */
