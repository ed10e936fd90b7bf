/* kestrin.h: the C interface of Kestrin, a key/value store in POSIX shared
 * memory shared by the processes of one host (see kestrin.hpp for the model).
 *
 * Plain C99, usable from C++ too; the functions live in libkestrin.so with
 * the C++ API. Link with -lkestrin (pkg-config kestrin, or CMake's
 * Kestrin::kestrin).
 *
 * Every function returns KESTRIN_OK (0) or an error code; no C++ exception
 * ever leaves the library. After a failure, kestrin_last_error() gives a
 * message that names the store and the operation, kept per thread until the
 * next failure on that thread. Keys and values are byte strings given as a
 * pointer and a length; a key's bytes after its first NUL are ignored, as in
 * the C++ API. A handle may be shared by threads; close it when no other
 * thread uses it.
 *
 * Caveats: those of kestrin.hpp hold here. In short: a process that dies
 * holding or waiting for the store lock blocks the store; a store's size is
 * fixed when it is created; every process of a store must come from the same
 * build of Boost and the same data model; the store lives until it is removed
 * or the host reboots. In addition:
 *
 *  - Opening a store read-only creates its segment when it is absent, as the
 *    C++ constructor does (and then fails with KESTRIN_ACCESS, the store not
 *    being ready). Check kestrin_exists() first to create nothing.
 *  - kestrin_ls calls its callback while it holds the store lock: every
 *    writer of the store, in every process, waits for it.
 */
#ifndef KESTRIN_H
#define KESTRIN_H

#include <stddef.h>

#define KESTRIN_C_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* The outcome of a call. */
enum kestrin_code {
    KESTRIN_OK = 0,
    KESTRIN_NOT_FOUND = 1, /* no such key (get, rm) or no such store (remove) */
    KESTRIN_ACCESS = 2,    /* refused to a read-only handle, or the store is not ready for one */
    KESTRIN_FULL = 3,      /* the store has no room for the value; nothing changed */
    KESTRIN_INVALID = 4,   /* a bad argument: null pointer, reserved or overlong key, bad pattern, size too small */
    KESTRIN_IN_WALK = 5,   /* a write inside a kestrin_ls callback of the same store */
    KESTRIN_RANGE = 6,     /* the caller's buffer is too small (the needed length is reported); a count overflows */
    KESTRIN_STOPPED = 7,   /* a callback returned nonzero: a listing ended early, a transaction wrote nothing */
    KESTRIN_NO_MEMORY = 8, /* the process is out of memory */
    KESTRIN_SYSTEM = 9,    /* the system refused (shared memory or semaphore): see the message */
    KESTRIN_ERROR = 10,    /* anything else: see the message */
    KESTRIN_TIMEOUT = 11   /* the wait for the store lock ran out (timeout_ms); nothing changed */
};

/* A handle on one open store. */
typedef struct kestrin kestrin;

/* Access of a handle, as in the C++ API. */
#define KESTRIN_READ_ONLY 0
#define KESTRIN_READ_WRITE 43

/* Options of kestrin_open beyond name, size and access. Fill one with
 * kestrin_options_init and then set the fields you want: fields are only
 * ever added, and the library reads no field beyond struct_size, so a
 * program built against an older header keeps working. */
typedef struct kestrin_options {
    size_t struct_size;       /* sizeof(kestrin_options), as kestrin_options_init sets it */
    unsigned long timeout_ms; /* the longest wait for the store lock, per call; 0 (the default) waits without bound */
    unsigned int mode;        /* permission bits of a new store's segment and semaphore (0644) */
} kestrin_options;

/* What kestrin_stat reports. */
typedef struct kestrin_stats {
    size_t size;        /* length of the segment in bytes */
    size_t free_bytes;  /* bytes the segment's allocator has free */
    size_t entries;     /* number of entries */
    size_t value_bytes; /* sum of the lengths of all values */
} kestrin_stats;

/* Called by kestrin_ls for each entry, with the key and value bytes (valid
 * during the call only) and the caller's pointer. Return 0 to go on, nonzero
 * to stop the listing. Reads of the same store (kestrin_get, kestrin_stat)
 * may be made inside; writes fail with KESTRIN_IN_WALK. */
typedef int (*kestrin_ls_callback)(const char *key, size_t key_length, const char *value, size_t value_length,
                                   void *user);

/* The defaults: fills *options and sets its struct_size. */
KESTRIN_C_API void kestrin_options_init(kestrin_options *options);

/* Opens the store `name` (NUL-terminated; "x" and "/x" are one store),
 * creating it of `size` bytes when absent, and stores a new handle in
 * *handle (NULL on failure). `access` is KESTRIN_READ_WRITE or (any other
 * value) read-only. `options` may be NULL for the defaults. Errors:
 * KESTRIN_INVALID (a null pointer; a size below the segment library's
 * minimum), KESTRIN_ACCESS (read-only and the store has no lock object yet),
 * KESTRIN_FULL (the lock object does not fit), KESTRIN_SYSTEM (among others
 * a name over 251 bytes, no room in /dev/shm, a segment that is damaged or
 * whose creator died before formatting it: see kestrin_remove_name). Takes
 * no store lock. Every call on the handle that takes the store lock fails
 * with KESTRIN_TIMEOUT when options->timeout_ms is not 0 and the lock
 * cannot be had within it. */
KESTRIN_C_API int kestrin_open(const char *name, unsigned int size, int access, const kestrin_options *options,
                               kestrin **handle);

/* Closes the handle (NULL is allowed); the store and its entries stay. */
KESTRIN_C_API void kestrin_close(kestrin *handle);

/* Copies the value under the key into buffer (capacity bytes; NULL when
 * capacity is 0) and stores the value's length in *length. Returns
 * KESTRIN_RANGE, with *length the length needed and the buffer untouched,
 * when the value does not fit; KESTRIN_NOT_FOUND when the key is absent.
 * The value is copied once, from the segment into the buffer. Takes the
 * store lock shared. */
KESTRIN_C_API int kestrin_get(kestrin *handle, const char *key, size_t key_length, void *buffer, size_t capacity,
                              size_t *length);

/* As kestrin_get, but stores in *value a new buffer of *length bytes plus a
 * NUL (so that text values can be used as strings); free it with
 * kestrin_free. *value is NULL on failure. */
KESTRIN_C_API int kestrin_get_alloc(kestrin *handle, const char *key, size_t key_length, char **value, size_t *length);

/* Frees what kestrin_get_alloc returned (NULL is allowed). */
KESTRIN_C_API void kestrin_free(void *value);

/* Stores the value under the key. When created is not NULL, *created is 1
 * for a new key and 0 for a replaced value. A failed set leaves the store as
 * it was. Errors: KESTRIN_ACCESS, KESTRIN_INVALID (key over 65535 bytes or
 * "__magic__"), KESTRIN_FULL, KESTRIN_IN_WALK. Takes the store lock
 * exclusively. */
KESTRIN_C_API int kestrin_set(kestrin *handle, const char *key, size_t key_length, const void *value,
                              size_t value_length, int *created);

/* Removes the entry under the key; KESTRIN_NOT_FOUND when it is absent.
 * Errors: KESTRIN_ACCESS, KESTRIN_INVALID ("__magic__"), KESTRIN_IN_WALK.
 * Takes the store lock exclusively. */
KESTRIN_C_API int kestrin_rm(kestrin *handle, const char *key, size_t key_length);

/* Calls `callback` for every entry whose key the ECMAScript regular
 * expression `pattern` (NUL-terminated; NULL or "" for all) matches whole,
 * in name order: shorter keys first, then bytewise. Returns KESTRIN_STOPPED
 * when the callback stopped it. Errors: KESTRIN_INVALID (a bad pattern,
 * before any lock). Takes the store lock shared for the whole walk. */
KESTRIN_C_API int kestrin_ls(kestrin *handle, const char *pattern, kestrin_ls_callback callback, void *user);

/* Unlinks the store's segment; handles keep working on it, the next open
 * makes a new store. The semaphore stays. KESTRIN_NOT_FOUND when nothing
 * was unlinked; KESTRIN_ACCESS on a read-only handle. No lock. */
KESTRIN_C_API int kestrin_remove(kestrin *handle);

/* Unlinks the segment of the store `name` without opening it: the way out
 * of a store that cannot be opened or whose lock is stuck. The semaphore
 * stays. KESTRIN_NOT_FOUND when nothing was unlinked. No lock. */
KESTRIN_C_API int kestrin_remove_name(const char *name);

/* Fills *stats in one shared hold of the store lock. */
KESTRIN_C_API int kestrin_stat(kestrin *handle, kestrin_stats *stats);

/* Sets *exists to 1 when a store segment named `name` exists, else to 0.
 * Creates nothing. No lock. */
KESTRIN_C_API int kestrin_exists(const char *name, int *exists);

/* ---- Atomic updates and consistent reads ---- */

/* A view of a store, and a write transaction, handed to the function that
 * kestrin_read or kestrin_update runs; valid only during that call and on
 * its thread. */
typedef struct kestrin_view kestrin_view;
typedef struct kestrin_txn kestrin_txn;

/* What kestrin_read and kestrin_update run: return 0 to go on (and, in a
 * transaction, to commit), nonzero to stop (a transaction then writes
 * nothing). */
typedef int (*kestrin_view_fn)(kestrin_view *view, void *user);
typedef int (*kestrin_txn_fn)(kestrin_txn *txn, void *user);

/* Stores the value only when the key is absent; *stored (when not NULL) is 1
 * when it did, 0 when the key existed and nothing was written. Errors as
 * kestrin_set. Takes the store lock exclusively, once. */
KESTRIN_C_API int kestrin_set_if_absent(kestrin *handle, const char *key, size_t key_length, const void *value,
                                        size_t value_length, int *stored);

/* Replaces the value under the key by `desired` only when it is exactly
 * `expected`; *swapped (when not NULL) is 1 when it did, 0 when the key is
 * absent or holds another value. Errors as kestrin_set. Takes the store lock
 * exclusively, once. */
KESTRIN_C_API int kestrin_compare_and_set(kestrin *handle, const char *key, size_t key_length, const void *expected,
                                          size_t expected_length, const void *desired, size_t desired_length,
                                          int *swapped);

/* Adds `delta` to the counter under the key (decimal text; an absent key
 * counts as 0) and stores the new count in *count (when not NULL). Errors:
 * KESTRIN_INVALID when the value is not a decimal integer of a long long,
 * KESTRIN_RANGE when the sum overflows (both writing nothing), and those of
 * kestrin_set. Takes the store lock exclusively, once. */
KESTRIN_C_API int kestrin_add(kestrin *handle, const char *key, size_t key_length, long long delta, long long *count);

/* Runs fn with a view of the store: every read through the view sees the
 * store at one moment, and nothing is copied. Returns KESTRIN_STOPPED when fn
 * returned nonzero. Writes to the store inside fn fail with KESTRIN_IN_WALK.
 * Takes the store lock shared for the whole call. */
KESTRIN_C_API int kestrin_read(kestrin *handle, kestrin_view_fn fn, void *user);

/* The value under the key as the view sees it: *value points into the
 * segment, valid until the view's function returns. KESTRIN_NOT_FOUND when
 * the key is absent. */
KESTRIN_C_API int kestrin_view_find(kestrin_view *view, const char *key, size_t key_length, const char **value,
                                    size_t *length);

/* Lists the view as kestrin_ls lists the store, copying nothing. */
KESTRIN_C_API int kestrin_view_ls(kestrin_view *view, const char *pattern, kestrin_ls_callback callback, void *user);

/* Runs fn as a write transaction: its writes reach the store together when
 * fn returns 0, and other processes see all of them or none. When fn returns
 * nonzero (KESTRIN_STOPPED), or the writes do not fit (KESTRIN_FULL), the
 * store is left exactly as it was. Errors: KESTRIN_ACCESS on a read-only
 * handle, KESTRIN_IN_WALK inside a listing, view or transaction of the same
 * store. Takes the store lock exclusively for the whole call. */
KESTRIN_C_API int kestrin_update(kestrin *handle, kestrin_txn_fn fn, void *user);

/* The value under the key as the transaction sees it (its own writes
 * included): *value stays valid until the transaction writes the key again
 * or ends. KESTRIN_NOT_FOUND when absent. */
KESTRIN_C_API int kestrin_txn_find(kestrin_txn *txn, const char *key, size_t key_length, const char **value,
                                   size_t *length);

/* Writes the value when the transaction commits; *created (when not NULL) is
 * 1 when the key is new to the transaction's view. Errors: KESTRIN_INVALID
 * (key over 65535 bytes or "__magic__"), KESTRIN_NO_MEMORY; a failed call
 * leaves the transaction as it was. */
KESTRIN_C_API int kestrin_txn_set(kestrin_txn *txn, const char *key, size_t key_length, const void *value,
                                  size_t value_length, int *created);

/* Removes the entry when the transaction commits; KESTRIN_NOT_FOUND when the
 * key is absent from the transaction's view. */
KESTRIN_C_API int kestrin_txn_rm(kestrin_txn *txn, const char *key, size_t key_length);

/* Lists as kestrin_view_ls does, with the transaction's writes. */
KESTRIN_C_API int kestrin_txn_ls(kestrin_txn *txn, const char *pattern, kestrin_ls_callback callback, void *user);

/* The message of the last failed call on this thread ("" before any). The
 * text stays valid until the next failed call on this thread. */
KESTRIN_C_API const char *kestrin_last_error(void);

/* A fixed description of a code ("no such key or store", ...). */
KESTRIN_C_API const char *kestrin_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif
