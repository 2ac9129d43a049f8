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

/* The first up to 20 bytes of the file parsed with base 0; -22 when the file cannot be opened or is empty. */
KAVARI_API int64_t filetoll(const char *path);
/* One line, trailing white space removed (never the first character); NULL when there is no line. */
KAVARI_API char *filereadline(const char *path, char *buf, int size);
/* As filereadline; the length of the trimmed line, or -1. */
KAVARI_API int read_from_sysfs(const char *path, char *buf, int size);
/* The whole file, up to size-1 bytes, untrimmed: the byte count, -22 for bad arguments, -1 if not readable.
 */
KAVARI_API int read_entire_from_sysfs(const char *path, char *buf, int size);
/* Logical sector size of a disk (kernel name), 512 when unknown. */
KAVARI_API int get_sector_size(const char *disk);

KAVARI_API int writetofile(const char *path, const char *mode, const char *fmt, ...) KAVARI_PRINTF(3, 4);
KAVARI_API int kavari_echo(const char *text, const char *path, const char *mode);
KAVARI_API int write_sysfs_string(const char *path, const char *text);

/* Type letters: e f d l b c p S s (see the library documentation of exists). */
KAVARI_API int exists(const char *path, char type);
KAVARI_API int make_dir(char *path, mode_t mode);
KAVARI_API int copy_file(const char *src, const char *dst);
KAVARI_API int move_file(const char *src, const char *dst);
KAVARI_API int is_mountpoint(const char *path);
KAVARI_API int is_root_fs(const char *path);
KAVARI_API int dev_is_busy(const char *devpath);
KAVARI_API int safe_open(const char *path, int flags, mode_t mode);
KAVARI_API int sync_fs(const char *path);
KAVARI_API int _l_fclose(const char *file, int line, const char *func, FILE *stream);
#define l_fclose(stream) _l_fclose(__FILE__, __LINE__, __func__, (stream))

KAVARI_API char *trim(char *s);
KAVARI_API char *stringtrim(char *s);
KAVARI_API int compact_string(char *s);
KAVARI_API char *strtolower(char *s);
KAVARI_API char *strncpyt(char *dst, const char *src, size_t size);
KAVARI_API char *strncat_safe(char *dst, const char *src, size_t size);
KAVARI_API int strcatf(char *buf, size_t *pos, size_t size, const char *fmt, ...) KAVARI_PRINTF(4, 5);
KAVARI_API char *syslog_sterilize(char *s);
KAVARI_API char *escape_for_xml(const char *s);

KAVARI_API float celcius_to_farenheit(float celsius);
KAVARI_API int read_from_socket(const char *path, char *buf, int size);

/* ------------------------------------------------------------------------------------------------------------
 * Running programs
 *
 * Results: 0..255 exit status, 100 the program could not be started, -1 nothing was started (or the wait
 * failed), -2 the program was ended by a signal.  Argument lists end with NULL; at most 30 are passed.
 * ------------------------------------------------------------------------------------------------------------
 */

KAVARI_API int exec_cmd(const char *prog, const char *input, char *out, size_t outsize, char *err,
                        size_t errsize, ...) KAVARI_SENTINEL;
KAVARI_API int exec_env_cmd(const char *prog, const char *input, char *out, size_t outsize, char *err,
                            size_t errsize, char *const envp[], ...) KAVARI_SENTINEL;
KAVARI_API int _exec_cmd(const char *prog, const char *input, char *out, size_t outsize, char *err,
                         size_t errsize, char *const envp[], va_list args);
KAVARI_API int execvpe_cmd(const char *prog, int outfd, char *err, size_t errsize, char *const envp[],
                           ...) KAVARI_SENTINEL;
KAVARI_API int run_cmd(const char *cmdline);
KAVARI_API pid_t background_attached_process(const char *cmdline);
KAVARI_API char *add_arg(const char *fmt, ...) KAVARI_PRINTF(1, 2);
KAVARI_API void argv_free(char **argv);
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

/* Guards the background-job list (recursive). */
KAVARI_API extern pthread_mutex_t spool_list_mutex;

KAVARI_API struct spool *new_spool(const char *name, const char *input, char *out, size_t outsize, char *err,
                                   size_t errsize);
KAVARI_API int add_spool(struct spool *sp, const char *fmt, ...) KAVARI_PRINTF(2, 3);
KAVARI_API void abort_spool(struct spool *sp);
KAVARI_API int exec_spool(struct spool *sp);
KAVARI_API pid_t background_spool(struct spool *sp, spool_callback cb, void *user);
KAVARI_API int init_spool_cb(void);
KAVARI_API int spool_add_md_stop(struct spool *sp, const char *mddev);

/* ------------------------------------------------------------------------------------------------------------
 * Event queue
 * ------------------------------------------------------------------------------------------------------------
 */

/* "/var/kavarid/event.sq3" */
KAVARI_API extern const char EVENT_SQ3[];

/* 0 queued (and the daemon poked), -1 no database, -2 no transaction, -3 insert failed, -4 pipe write failed,
 * -5 pipe not openable (the row is committed for -4 and -5). */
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

/* All system types in search order, ended by a row whose code is NULL. */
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

KAVARI_API unsigned int get_systype(void);
KAVARI_API int get_sys_info(struct sys_info *info);
KAVARI_API int getSysObjectID(char *buf, size_t size);
KAVARI_API int64_t get_sys_ram_total_mb(void);
KAVARI_API int is_boot_ro(void);
KAVARI_API char *get_boot_info(const char *key);
KAVARI_API int get_boot_info_as_int(const char *key);
KAVARI_API int uuid_is_placeholder(const uint8_t uuid[16]);

/* ------------------------------------------------------------------------------------------------------------
 * Shell-variable settings and services
 * ------------------------------------------------------------------------------------------------------------
 */

KAVARI_API char *get_shell_var(const char *path, const char *name);
KAVARI_API int get_shell_var_as_int(const char *path, const char *name);
KAVARI_API char *get_panelry_services_setting(const char *name);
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

KAVARI_API const char *raid_type_to_str(unsigned int level);
KAVARI_API unsigned int raid_str_to_type(const char *text);
KAVARI_API const char *disk_type_to_str(unsigned int type);
KAVARI_API const char *disk_type_to_class(unsigned int type);
KAVARI_API int grow_raid_list(struct raid_entry ***list);
KAVARI_API int grow_pool_list(struct pool_entry ***list);
KAVARI_API struct raid_entry *add_raid_entry(struct raid_entry ***list);
KAVARI_API int add_disk_entry(struct disk_entry *disk, struct disk_entry ***list);
KAVARI_API struct disk_entry *find_disk_by_dev(struct disk_entry **list, const char *name);
KAVARI_API int disk_is_available(const struct disk_entry *disk);
KAVARI_API const char *full_diskname(const struct disk_entry *disk);
KAVARI_API void free_raid_list(struct raid_entry **list);
KAVARI_API void free_disk_list(struct disk_entry **list);
KAVARI_API void free_volume(struct volume *vol);

/* ------------------------------------------------------------------------------------------------------------
 * Disks: location, identity, health, external storage
 * ------------------------------------------------------------------------------------------------------------
 */

KAVARI_API int get_disk_location(const char *name, const unsigned int *systype, int *chassis, int *slot);
KAVARI_API int get_disk_channel(const char *name);
KAVARI_API char *get_disk_dev(int slot, int chassis);
KAVARI_API int get_disk_identify(const char *name, struct disk_entry *disk);
KAVARI_API int get_disk_raid_status(const char *name);
KAVARI_API char *get_boot_usb_path(unsigned int systype, int wait, int return_pattern);
KAVARI_API int pmp_link_slot(const char *link);
KAVARI_API int sas_phy_slot(const char *link, int host);
KAVARI_API int enclosure_slot(const char *name);

KAVARI_API int disk_is_down(const struct disk_entry *disk);
KAVARI_API int get_smart_data(const char *name, int32_t smart[SMART_VALUES]);
KAVARI_API int get_smart_thresholds(const char *name, int32_t thresholds[SMART_VALUES]);
KAVARI_API int get_ata_errors(const struct disk_entry *disk);
KAVARI_API int get_disk_temp(const char *name);
KAVARI_API int start_smart_test(const char *devpath);
KAVARI_API int start_smart_extended_test(const char *devpath);
KAVARI_API int smart_test_failed(const char *devpath);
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
/* The attribute table of a SATA disk: the number of entries filled (at most SMART_ATTRIBUTES), or -1 when
 * the disk gives no SMART data (a SAS disk) or cannot be opened. */
KAVARI_API int get_smart_attributes(const char *name, struct smart_attribute attrs[SMART_ATTRIBUTES]);
/* The disk's own health verdict: SMART RETURN STATUS of a SATA disk, the informational exceptions log page
 * of a SAS disk. */
enum { SMART_HEALTH_UNKNOWN = -1, SMART_HEALTH_PASSED = 0, SMART_HEALTH_FAILED = 1 };
KAVARI_API int get_smart_health(const char *name);
/* ATA PASS-THROUGH (16) on an sg3_utils device handle; SMART is enabled and the command repeated once when
 * the first attempt fails. */
KAVARI_API int ata_pt_retry(int sg_fd, const uint8_t cdb[16], uint8_t *data, int len);
KAVARI_API int64_t log_param_value(const uint8_t *page, int code, int nbytes);

/* External location kinds */
enum { EXT_KIND_USB = 3, EXT_KIND_ESATA = 4, EXT_KIND_SD = 7 };

KAVARI_API int get_ext_storage_location(const char *name, const unsigned int *systype, int *kind,
                                        int *location);
KAVARI_API int run_usb_remover(const char *devname, const char *share, const char *usbtype);
KAVARI_API int run_device_delete(const char *name);
KAVARI_API int disk_standby(void);
KAVARI_API int toggle_flash(int enable);
KAVARI_API float calc_pool_sync_pct(const struct pool_entry *pool);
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

KAVARI_API int volume_scan(struct volume **vol, unsigned int flags);
KAVARI_API int get_btrfs_usage(struct pool_entry *pool);
KAVARI_API int pool_get_balance_type(const struct pool_entry *pool);
KAVARI_API int pool_set_balance_type(const struct pool_entry *pool, int type);
KAVARI_API const char *balance_type_to_str(int type);
KAVARI_API int btrfs_get_tier_data_migration_threshold(const struct pool_entry *pool);
KAVARI_API int btrfs_set_tier_data_migration_threshold(const struct pool_entry *pool, int threshold);

/* ------------------------------------------------------------------------------------------------------------
 * Btrfs: device tiers, subvolumes, quotas, properties
 * ------------------------------------------------------------------------------------------------------------
 */

/* Tier flags; 3 is not valid and only comes from str_to_btrfs_tier_flag */
enum { BTRFS_TIER_DISABLE = 0, BTRFS_TIER_METADATA = 1, BTRFS_TIER_DATA = 2, BTRFS_TIER_INVALID = 3 };

KAVARI_API void btrfs_set_dev_types(struct pool_entry *pool);
KAVARI_API int btrfs_dev_tier_enabled(const struct pool_entry *pool, const struct raid_entry *raid);
KAVARI_API void btrfs_set_dev_tier(struct pool_entry *pool);
KAVARI_API const char *btrfs_tier_flag_to_str(int flag);
KAVARI_API unsigned int str_to_btrfs_tier_flag(const char *text);
KAVARI_API int btrfs_set_tier_flag(const struct pool_entry *pool, unsigned int flag);
KAVARI_API int btrfs_get_tier_flag(const struct pool_entry *pool);
KAVARI_API int btrfs_has_free_chunks(const char *target);

KAVARI_API int btrfs_get_subvolid(const char *path, uint64_t *subvolid);
KAVARI_API int btrfs_get_transid(const char *path, uint64_t *transid);
KAVARI_API int btrfs_get_uuid(const char *path, uint8_t uuid[16], uint8_t parent_uuid[16],
                              uint8_t received_uuid[16]);
KAVARI_API int btrfs_subvol_is_ro(const char *path);
KAVARI_API int btrfs_subvol_get_autodefrag(const char *path);
KAVARI_API int btrfs_subvol_get_caseinsensitive(const char *path);
KAVARI_API int btrfs_subvol_set_autodefrag(const char *path, int on);
KAVARI_API int btrfs_subvol_set_caseinsensitive(const char *path, int on);
KAVARI_API int btrfs_get_qgroup_info(const char *path, uint64_t *referenced, uint64_t *max_referenced);
KAVARI_API int btrfs_quota_enabled(const char *path);
KAVARI_API int btrfs_quota_enable(const char *pool, int on);
KAVARI_API int btrfs_subvol_create_qgroup(const char *path);
KAVARI_API int btrfs_subvol_delete_qgroup(const char *path);
KAVARI_API int btrfs_delete_subvol(const char *path);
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

KAVARI_API int snapper_get_configs(struct snapper_config **configs, unsigned int *count);
KAVARI_API int snapper_get_config_name(const char *subvolume, char **name);
KAVARI_API int snapper_get_list(const char *config, struct snapper_snapshot **list, unsigned int *count);
KAVARI_API int snapper_get_status(const char *config, unsigned long from, unsigned long to, char ***lines,
                                  unsigned int *count);
KAVARI_API int snapper_get_file_versions(const char *path, int **numbers, unsigned int *count);
KAVARI_API int snapper_get_full_list(struct snapper_list **list);
KAVARI_API int snapper_get_snapshot_number(const char *subvolume, const char *name, int *number);
KAVARI_API int snapper_get_snapshot_path(const char *subvolume, const char *name, char **path);
KAVARI_API void snapper_free_snapshot(struct snapper_snapshot *list);
KAVARI_API void snapper_free_list(struct snapper_list *list);
KAVARI_API int snapshot_get_path(const char *subvolume, const char *name, char **path);

KAVARI_API int snapper_create_config(const char *subvolume, const char *name);
KAVARI_API int snapper_delete_config(const char *subvolume);
KAVARI_API int snapper_rename_subvol(const char *subvolume, const char *new_subvolume);
KAVARI_API int snapper_create_snapshot(const char *subvolume, const char *name);
KAVARI_API int snapper_delete_snapshot(const char *subvolume, const char *name);
/* snapper_create_snapshot gives 17 (EEXIST) and snapshot_create -17 when the subvolume has a snapshot of that
 * name already; nothing is made then.
 * The snapshot_* wrappers and zfs_snapshot_clone: -22 NULL (or, for the clone, unusable) argument, -2 no
 * snapshot of that name; zfs_snapshot_clone -17 when the target exists, else 0 or the clone command's status.
 */
KAVARI_API int snapshot_create(const char *subvolume, const char *name);
KAVARI_API int snapshot_delete(const char *subvolume, const char *name);
KAVARI_API int zfs_snapshot_clone(const char *pool, const char *share, const char *snapshot,
                                  const char *target_pool, const char *target_name);

/* ------------------------------------------------------------------------------------------------------------
 * Pool construction: partitions, arrays, encryption, file systems, pools, locks and resync limits
 * ------------------------------------------------------------------------------------------------------------
 */

KAVARI_API int add_partition(const char *disk, int part, int64_t first, int64_t size);
KAVARI_API int remove_partition(const char *disk, int part);
KAVARI_API int resize_partition(struct disk_entry *disk, int part, int64_t first, int64_t size);
KAVARI_API int join_md_root(struct disk_entry *disk);
KAVARI_API int sync_md_root(void);
KAVARI_API int prepare_disk(struct disk_entry *disk, int64_t size);

KAVARI_API int md_create_raid(struct raid_entry *raid);
KAVARI_API int create_dm_crypt(const char *device, const char *mapping, const struct pool_key *key);
KAVARI_API int format_disk(struct disk_entry *disk);
KAVARI_API int make_hot_spare(struct disk_entry *disk);
KAVARI_API int toggle_datasum(const char *fstab, struct pool_entry *pool);
KAVARI_API int btrfs_convert(struct pool_entry *pool, int level);

KAVARI_API int create_pool(struct pool_entry *pool);

KAVARI_API int speed_limit_low(void);
KAVARI_API int speed_limit_high(void);
KAVARI_API int swap_lock(void);
KAVARI_API int swap_unlock(void);
KAVARI_API int md_event_lock(void);
KAVARI_API int md_event_unlock(void);

/* ------------------------------------------------------------------------------------------------------------
 * Pool maintenance: deletion, export, expansion, repair, swap
 * ------------------------------------------------------------------------------------------------------------
 */

KAVARI_API int delete_pool(struct pool_entry *pool);
KAVARI_API int export_pool(struct pool_entry *pool);
KAVARI_API int jbod_umount(int chassis);

KAVARI_API int auto_expand(struct volume *vol);
KAVARI_API int check_disk_auto_extend(struct volume *vol, struct disk_entry *disk);
KAVARI_API int auto_extend(struct volume *vol);
KAVARI_API int tessel_expand(struct volume *vol);
KAVARI_API int pliant_extend(struct pool_entry *pool, struct disk_entry **disks);
KAVARI_API int pliant_add_parity(struct pool_entry *pool, struct disk_entry **disks);
KAVARI_API int vdev_expand(struct pool_entry *pool, struct disk_entry **disks, int level);

/* Result of check_disk_auto_extend, auto_extend and pliant_extend: a disk fits no array it could join. */
enum { KV_EXTEND_TOO_SMALL = 4 };

KAVARI_API int repair_pool(struct volume *vol, const char *pool_name, const char *disk_name);
KAVARI_API int optimize_swap(struct volume *vol, int force);
KAVARI_API uint64_t get_required_repair_size(const struct pool_entry *pool);

/* ------------------------------------------------------------------------------------------------------------
 * Network: interfaces, bonding, ports and proxy
 * ------------------------------------------------------------------------------------------------------------
 */

KAVARI_API int get_ifaces(char **names, int capacity);
KAVARI_API int count_active_ifaces(void);
KAVARI_API char *get_mac_address(const char *iface);
KAVARI_API char *get_mac_address_colon(const char *iface);
KAVARI_API void get_iface_ip(const char *iface, char *dst);
KAVARI_API void get_sys_ip(char *dst);
KAVARI_API int get_iface_ipv6_local(const char *iface, char *dst);
KAVARI_API int get_iface_ipv6_link(const char *iface, char *dst, int *prefix);
KAVARI_API int get_iface_flags(const char *iface, int *flags);
KAVARI_API int set_iface_up(const char *iface);
KAVARI_API int set_iface_down(const char *iface);
KAVARI_API int get_iface_speed(const char *iface, int *speed);
KAVARI_API int get_offline_iface_speed(const char *iface, int *speed);
KAVARI_API int inet_set_mtu(const char *iface, int mtu);
KAVARI_API int inet_add_vlan(const char *parent, int vid);
KAVARI_API int inet_del_vlan(const char *vlan);
KAVARI_API int set_wol(const char *iface, int on);
KAVARI_API int send_wol_packet(const char *mac);

/* One row of a name table: the kernel number, the appliance's key and a second name. */
struct bond_key {
    int value;
    const char *key;
    const char *name;
};

KAVARI_API extern const struct bond_key BONDING_MODES[7];
KAVARI_API extern const struct bond_key HASH_MODES[3];

KAVARI_API int bond_create(const char *bond);
KAVARI_API int bond_set_mode(const char *bond, int mode);
KAVARI_API int bond_set_miimon(const char *bond, int interval);
KAVARI_API int bond_set_hash_policy(const char *bond, int policy);
KAVARI_API int bond_add_slave(const char *bond, const char *port);
KAVARI_API int bond_remove_slave(const char *bond, const char *port);
KAVARI_API int bond_set_primary(const char *bond, const char *port);
KAVARI_API int bond_get_list(int *count, char ***names);
KAVARI_API int bond_get_slave_list(const char *bond, int *count, char ***names);
KAVARI_API int bond_convert_mode_to_key(const char *name);
KAVARI_API int bond_convert_hash_policy_to_key(const char *name);

/* The kernel's socket tables, ended by NULL. */
KAVARI_API extern const char *const ports_files[];

struct proxy_info {
    char *scheme; /* "https" or "http" */
    char *host;
    uint16_t port;
    char *user;     /* or NULL */
    char *password; /* or NULL */
};

KAVARI_API int is_used_port(int port);
KAVARI_API struct proxy_info *parse_proxy(const char *line);
KAVARI_API struct proxy_info *get_global_proxy_info(const char *scheme);
KAVARI_API void free_proxy_info(struct proxy_info *info);

/* ------------------------------------------------------------------------------------------------------------
 * iSCSI target (LIO)
 * ------------------------------------------------------------------------------------------------------------
 */

KAVARI_API int tcm_create_dev(const char *hba, const char *file, uint64_t size, const char *serial,
                              int caching, int thin, int block_size);
KAVARI_API int tcm_set_dev_size(const char *hba, uint64_t size);
KAVARI_API int tcm_del_dev(const char *hba);
KAVARI_API int hba_exists(const char *hba);
KAVARI_API int lio_get_backstore_index(const char *text);

KAVARI_API int lio_add_target(const char *target, int tag);
KAVARI_API int lio_enable_tpg(const char *target, int tag, int value);
KAVARI_API int tpg_enabled(const char *target, int tag);
KAVARI_API int lio_set_max_conn(const char *target, int max);
KAVARI_API int get_max_connections(const char *target, int tag);
KAVARI_API int lio_get_sessions(const char *target);
KAVARI_API int lio_add_np(const char *target, int tag, const char *address, int port);
KAVARI_API int lio_del_np(const char *target, int tag, const char *address, int port);
KAVARI_API int lio_del_np_all(const char *target, int tag);
KAVARI_API int lio_update_nps(const char *target, int tag, int count, const char *const *addresses, int port);
KAVARI_API int lio_add_lun(const char *target, int tag, int lun, const char *link, const char *hba);
KAVARI_API int lun_exists(const char *target, int tag, int lun);
KAVARI_API int lio_del_port(const char *target, int tag, int lun);
KAVARI_API int lio_del_port_all(const char *target, int tag);
KAVARI_API int lio_del_tpg(const char *target, int tag);

KAVARI_API int lio_add_node_acl(const char *target, int tag, const char *initiator);
KAVARI_API int lio_del_node_acl(const char *target, int tag, const char *initiator);
KAVARI_API int lio_del_node_acl_all(const char *target, int tag);
KAVARI_API int lio_add_lun_acl(const char *target, int tag, const char *initiator, int lun, int mapped_lun);
KAVARI_API int lio_del_lun_acl(const char *target, int tag, const char *initiator, int mapped_lun);
KAVARI_API int lio_del_lun_acl_all(const char *target, int tag, int mapped_lun);
KAVARI_API int lun_acl_exists(const char *target, int tag, int mapped_lun, const char *initiator);
KAVARI_API int lio_set_chap_auth(const char *target, int tag, const char *initiator, const char *user,
                                 const char *secret);
KAVARI_API int lio_set_mutual_chap_auth(const char *target, int tag, const char *initiator, const char *user,
                                        const char *secret);
KAVARI_API int lun_acl_check_chap_auth(const char *target, int tag, const char *initiator, const char *user,
                                       const char *secret);
KAVARI_API int lio_enable_auth(const char *target, int tag, int value);
KAVARI_API int target_auth_enabled(const char *target, int tag);
KAVARI_API int lio_enable_demo_mode(const char *target, int tag, int on);
KAVARI_API int lio_get_backstore_map(const char *link, char **target);
KAVARI_API int lio_unmap_lun(const char *link);
KAVARI_API int lio_del_iqn(const char *target);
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

KAVARI_API int kavari_check_lcd_backlight(void);
KAVARI_API int kavari_lcd_off(void);
KAVARI_API int kavari_lcd_dimmy(void);
KAVARI_API int kavari_lcd_sharp(void);
KAVARI_API int kavari_lcd_clear(void);
KAVARI_API int kavari_lcd_disp_line(int line, const char *text);
KAVARI_API int set_led(unsigned int systype, int kind, int bay, int mode);
KAVARI_API int get_led(unsigned int systype, int kind, int bay);
KAVARI_API void update_disks_leds_state(void);
KAVARI_API void t08_init_gpio(void);
KAVARI_API int t08_disk_led_mode(int arg1, int arg2);

KAVARI_API int get_psu_addr(unsigned int systype, int supply, int *address, int *reg);
KAVARI_API int get_psu_power_status(unsigned int systype, int supply);
KAVARI_API int get_psu_power_status_t27(int address, int reg, int pair[2]);
KAVARI_API int ESATA_set_led(const char *devname, int mode, int on);
KAVARI_API int ESATA_set_fan(int port, int speed);
KAVARI_API int ESATA_power_off(const char *devname, int port);

/* Refusal of the ESATA_ calls for a unit whose GPIO value is not known (besides -1 for a bad device or mode).
 */
enum { KV_ESATA_NO_UNIT = -2 };

#ifdef __cplusplus
}
#endif

#endif /* KAVARI_H */
