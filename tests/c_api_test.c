/* The C interface, from a program compiled as C99: entries, listings, the
 * errors as a table, and a store shared with a second process.
 *
 *   kestrin-c-test                 runs the checks; exit 0 when all pass
 *   kestrin-c-test share STORE READ_KEY EXPECTED SET_KEY VALUE
 *       opens STORE, checks that READ_KEY holds EXPECTED, sets SET_KEY to
 *       VALUE (for the tests of other languages that share a store with C)
 *   kestrin-c-test hold STORE
 *       holds the store lock shared (inside a listing of a store with at
 *       least one entry), says "held" on standard output, and lets go when
 *       a line or the end of standard input comes, or after 60 seconds
 */
#define _POSIX_C_SOURCE 200809L

#include <kestrin.h>

#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* Counts failed checks in this process. A forked child has its own copy, so children report
   through their exit status instead. */
static int failures = 0;

/* Reports a failure and carries on, so one run shows all that fail. The condition is evaluated
   once, which lets it contain a call with effects, and the do-while makes the macro a single
   statement. */
#define CHECK(condition)                                                                                               \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            fprintf(stderr, "%s:%d: failed: %s (last error: %s)\n", __FILE__, __LINE__, #condition,                    \
                    kestrin_last_error());                                                                             \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

#define CHECK_OK(call) CHECK((call) == KESTRIN_OK)

/* Both names are filled in by main before the first group runs. `absent` is `store` with "-absent"
   added: at most 127 + 7 characters and a NUL, which fits in 160. */
static char store[128];
static char absent[160];

/* Unlinks the segment and the semaphore of both names with the system's own calls, so it works
   whatever state the library left them in. Results are ignored, since the names often don't exist.
   main runs it around each group, so no group sees another's entries. */
static void remove_all(void) {
    const char *names[2];
    char path[200];
    int i;
    names[0] = store;
    names[1] = absent;
    for (i = 0; i < 2; ++i) {
        snprintf(path, sizeof path, "/%s", names[i]);
        shm_unlink(path);
        sem_unlink(path);
    }
}

/* ---- Listings ---- */

struct seen {
    /* Room for the first 8 keys of at most 31 bytes each, with a NUL added for strcmp. Further or
       longer keys are counted but not kept. */
    char keys[8][32];
    int count;
    /* The number of entries after which collect ends the walk; 0 lets it run to the end. */
    int stop_after;
    /* When set, collect also tries a read and a write on this handle from inside the walk. */
    kestrin *handle;
    int read_code;  /* a get of the same store inside the callback */
    int write_code; /* a set of the same store inside the callback */
    char write_error[512];
};

static int collect(const char *key, size_t key_length, const char *value, size_t value_length, void *user) {
    struct seen *seen = (struct seen *)user;
    char buffer[64];
    size_t length = 0;
    (void)value;
    (void)value_length;
    /* The key is copied by its length and terminated here, so nothing relies on a NUL behind the
       bytes passed in. */
    if (seen->count < 8 && key_length < sizeof seen->keys[0]) {
        memcpy(seen->keys[seen->count], key, key_length);
        seen->keys[seen->count][key_length] = '\0';
    }
    ++seen->count;
    if (seen->handle != NULL) {
        seen->read_code = kestrin_get(seen->handle, key, key_length, buffer, sizeof buffer, &length);
        seen->write_code = kestrin_set(seen->handle, "w", 1, "v", 1, NULL);
        /* Copied at once, while the refused write is still the last error. */
        snprintf(seen->write_error, sizeof seen->write_error, "%s", kestrin_last_error());
    }
    /* With stop_after 2, the first entry gives 1 >= 2 and the walk goes on; the second gives 2 >=
       2, and the nonzero return ends it. */
    return seen->stop_after != 0 && seen->count >= seen->stop_after;
}

static void entries_and_listings(void) {
    kestrin *h = NULL;
    char buffer[16];
    /* The starting values 99 and -1 are ones that no check below expects, so an output that is
       never written gets noticed. */
    size_t length = 99;
    char *copy = NULL;
    int created = -1;
    kestrin_stats stats;
    struct seen seen;
    /* A NUL in the middle, a byte above 0x7F and no terminator: code that treated values as C
       strings would keep one byte of the four. */
    const char binary[] = {'a', '\0', 'b', '\xff'};

    CHECK_OK(kestrin_open(store, 1 << 20, KESTRIN_READ_WRITE, NULL, &h));
    CHECK(h != NULL);
    CHECK_OK(kestrin_set(h, "colour", 6, "blue", 4, &created));
    CHECK(created == 1);
    CHECK_OK(kestrin_set(h, "colour", 6, "red", 3, &created));
    CHECK(created == 0);
    CHECK_OK(kestrin_set(h, "bin", 3, binary, sizeof binary, NULL));
    CHECK_OK(kestrin_set(h, "", 0, "nameless", 8, NULL));
    /* A null value is fine with length 0; with a length of 3 it is refused, as the table in
       errors() shows. */
    CHECK_OK(kestrin_set(h, "empty", 5, NULL, 0, NULL));
    /* A key's bytes after its first NUL do not count. */
    CHECK_OK(kestrin_set(h, "ab\0cd", 5, "x", 1, NULL));

    CHECK_OK(kestrin_get(h, "colour", 6, buffer, sizeof buffer, &length));
    CHECK(length == 3 && memcmp(buffer, "red", 3) == 0);
    /* The buffer is exactly as long as the value. This passes only if kestrin_get asks for no
       extra byte for a terminator. */
    CHECK_OK(kestrin_get(h, "bin", 3, buffer, sizeof binary, &length));
    CHECK(length == sizeof binary && memcmp(buffer, binary, sizeof binary) == 0);
    CHECK_OK(kestrin_get(h, "", 0, buffer, sizeof buffer, &length));
    CHECK(length == 8 && memcmp(buffer, "nameless", 8) == 0);
    CHECK_OK(kestrin_get(h, "empty", 5, NULL, 0, &length));
    CHECK(length == 0);
    CHECK_OK(kestrin_get(h, "ab", 2, buffer, sizeof buffer, &length));
    CHECK(length == 1 && buffer[0] == 'x');

    /* The needed length, with the buffer untouched. */
    memset(buffer, '#', sizeof buffer);
    /* "red" needs 3 bytes and the buffer offers 2. The call fails but still reports 3, so a caller
       can ask first with no buffer, as below, and then allocate. */
    CHECK(kestrin_get(h, "colour", 6, buffer, 2, &length) == KESTRIN_RANGE);
    CHECK(length == 3 && buffer[0] == '#');
    CHECK(kestrin_get(h, "colour", 6, NULL, 0, &length) == KESTRIN_RANGE);
    CHECK(length == 3);

    CHECK_OK(kestrin_get_alloc(h, "bin", 3, &copy, &length));
    /* The allocated copy has a zero byte after the value that `length` does not count. That is why
       strcmp may be used on the next copy. */
    CHECK(copy != NULL && length == sizeof binary && memcmp(copy, binary, sizeof binary) == 0 && copy[length] == 0);
    kestrin_free(copy);
    CHECK_OK(kestrin_get_alloc(h, "colour", 6, &copy, &length));
    CHECK(copy != NULL && strcmp(copy, "red") == 0);
    kestrin_free(copy);
    CHECK(kestrin_get_alloc(h, "nope", 4, &copy, &length) == KESTRIN_NOT_FOUND);
    /* The pointer was freed just above, so the failed call has to reset it; otherwise a caller
       could free it twice. */
    CHECK(copy == NULL);

    CHECK_OK(kestrin_stat(h, &stats));
    /* Five keys remain, as the second set of "colour" replaced the first. Their values add up to 3
       + 4 + 8 + 0 + 1 = 16 bytes. */
    CHECK(stats.size == 1 << 20 && stats.entries == 5 && stats.value_bytes == 3 + sizeof binary + 8 + 0 + 1);
    CHECK(stats.free_bytes > 0 && stats.free_bytes < stats.size);

    /* Name order: shorter keys first, then bytewise. */
    memset(&seen, 0, sizeof seen);
    CHECK_OK(kestrin_ls(h, NULL, collect, &seen));
    CHECK(seen.count == 5);
    CHECK(strcmp(seen.keys[0], "") == 0 && strcmp(seen.keys[1], "ab") == 0 && strcmp(seen.keys[2], "bin") == 0 &&
          strcmp(seen.keys[3], "empty") == 0 && strcmp(seen.keys[4], "colour") == 0);

    memset(&seen, 0, sizeof seen);
    /* Only "empty" with 5 letters and "colour" with 6 are long enough; the empty key, "ab" and
       "bin" fall short. */
    CHECK_OK(kestrin_ls(h, "[a-z]{5,}", collect, &seen));
    CHECK(seen.count == 2 && strcmp(seen.keys[0], "empty") == 0);

    /* A nonzero return stops the walk at once. */
    memset(&seen, 0, sizeof seen);
    seen.stop_after = 2;
    /* The empty pattern lists keys that are not empty too, or the walk would not reach a second
       entry. */
    CHECK(kestrin_ls(h, "", collect, &seen) == KESTRIN_STOPPED);
    CHECK(seen.count == 2);

    /* Inside the callback the store can be read but not written, and the
     * lock is free again afterwards. */
    memset(&seen, 0, sizeof seen);
    seen.handle = h;
    /* The pattern matches one key only, so the codes kept in `seen` come from a single callback. */
    CHECK_OK(kestrin_ls(h, "colour", collect, &seen));
    CHECK(seen.read_code == KESTRIN_OK);
    CHECK(seen.write_code == KESTRIN_IN_WALK);
    CHECK(strstr(seen.write_error, store) != NULL);
    CHECK_OK(kestrin_set(h, "after", 5, "walk", 4, NULL));

    CHECK_OK(kestrin_rm(h, "after", 5));
    CHECK(kestrin_rm(h, "after", 5) == KESTRIN_NOT_FOUND);
    kestrin_close(h);
}

/* ---- Errors ---- */

struct outcome {
    /* A result together with its message, copied so that later calls can't change it. */
    int code;
    char message[512];
};

/* Must run right after the call whose code it gets, because the message is read from the library's
   last error. Success gives an empty message. */
static struct outcome outcome_of(int code) {
    struct outcome o;
    o.code = code;
    snprintf(o.message, sizeof o.message, "%s", code == KESTRIN_OK ? "" : kestrin_last_error());
    return o;
}

static void errors(void) {
    kestrin *rw = NULL;
    kestrin *ro = NULL;
    kestrin *none = NULL;
    char small[2];
    size_t length = 0;
    /* 65536 bytes is one more than a key may have. The key is filled to the last byte without a
       terminator, so it can only be passed with its length. */
    char *long_key = (char *)calloc(65536, 1);
    /* 100000 bytes can't fit in a store of 65536. */
    char *big = (char *)calloc(100000, 1);
    int exists = -1;
    size_t i;

    memset(long_key, 'k', 65536);
    /* The read-write open has to come first: it creates the store, and a read-only open of an
       absent one is refused. */
    CHECK_OK(kestrin_open(store, 1 << 16, KESTRIN_READ_WRITE, NULL, &rw));
    CHECK_OK(kestrin_open(store, 1 << 16, KESTRIN_READ_ONLY, NULL, &ro));
    CHECK_OK(kestrin_set(rw, "k", 1, "value", 5, NULL));
    {
        /* The calls run while the array is being filled, before the loop looks at any result. C
           does not fix the order of the rows' calls, so no row may build on the effect of another. */
        const struct {
            const char *label;
            struct outcome got;
            int code;
            const char *message; /* a part of the message; the store's name is checked too when it has one */
            int names_store;
        } cases[] = {
            {"set on a read-only handle", outcome_of(kestrin_set(ro, "k", 1, "v", 1, NULL)), KESTRIN_ACCESS,
             "set refused", 1},
            {"rm on a read-only handle", outcome_of(kestrin_rm(ro, "k", 1)), KESTRIN_ACCESS, "rm refused", 1},
            {"remove on a read-only handle", outcome_of(kestrin_remove(ro)), KESTRIN_ACCESS, "remove refused", 1},
            {"the reserved key", outcome_of(kestrin_set(rw, "__magic__", 9, "v", 1, NULL)), KESTRIN_INVALID, "reserved",
             1},
            {"rm of the reserved key", outcome_of(kestrin_rm(rw, "__magic__", 9)), KESTRIN_INVALID, "reserved", 1},
            {"a key over 65535 bytes", outcome_of(kestrin_set(rw, long_key, 65536, "v", 1, NULL)), KESTRIN_INVALID,
             "65535", 1},
            {"an absent key", outcome_of(kestrin_get(ro, "nope", 4, small, sizeof small, &length)), KESTRIN_NOT_FOUND,
             "no such key", 1},
            {"rm of an absent key", outcome_of(kestrin_rm(rw, "nope", 4)), KESTRIN_NOT_FOUND, "no such key", 1},
            {"a buffer too small", outcome_of(kestrin_get(ro, "k", 1, small, sizeof small, &length)), KESTRIN_RANGE,
             "5 bytes", 1},
            {"a bad pattern", outcome_of(kestrin_ls(ro, "a(", collect, NULL)), KESTRIN_INVALID, "bad pattern", 1},
            {"a value that does not fit", outcome_of(kestrin_set(rw, "big", 3, big, 100000, NULL)), KESTRIN_FULL,
             "no room", 1},
            {"a size below the minimum", outcome_of(kestrin_open(absent, 10, KESTRIN_READ_WRITE, NULL, &none)),
             KESTRIN_INVALID, "minimum", 1},
            {"read-only open of an absent store", outcome_of(kestrin_open(absent, 1 << 16, 0, NULL, &none)),
             KESTRIN_ACCESS, "open refused", 1},
            {"a null name", outcome_of(kestrin_open(NULL, 1 << 16, KESTRIN_READ_WRITE, NULL, &none)), KESTRIN_INVALID,
             "NULL", 0},
            {"a null value with a length", outcome_of(kestrin_set(rw, "k", 1, NULL, 3, NULL)), KESTRIN_INVALID, "NULL",
             0},
            {"a null handle", outcome_of(kestrin_stat(NULL, NULL)), KESTRIN_INVALID, "NULL", 0},
            {"a store that exists", outcome_of(kestrin_exists(store, &exists)), KESTRIN_OK, "", 0},
        };
        for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            const int right_code = cases[i].got.code == cases[i].code;
            /* The rows that use `absent` can be searched for `store` as well, since the absent
               name begins with it. */
            const int right_text = strstr(cases[i].got.message, cases[i].message) != NULL &&
                                   (!cases[i].names_store || strstr(cases[i].got.message, store) != NULL);
            if (!right_code || !right_text) {
                fprintf(stderr, "%s:%d: %s: code %d (%s), expected %d; message \"%s\"\n", __FILE__, __LINE__,
                        cases[i].label, cases[i].got.code, kestrin_strerror(cases[i].got.code), cases[i].code,
                        cases[i].got.message);
                /* Counted by hand instead of through CHECK, so that the message can name the row. */
                ++failures;
            }
        }
    }
    /* Written by the last row of the table, so it can be checked only after the array is filled. */
    CHECK(exists == 1);
    /* None of the failed opens above may have stored a handle. */
    CHECK(none == NULL);
    /* Refused writes changed nothing. */
    CHECK(kestrin_get(ro, "k", 1, NULL, 0, &length) == KESTRIN_RANGE && length == 5);
    /* The value that didn't fit must not leave its key behind either. */
    CHECK(kestrin_get(ro, "big", 3, NULL, 0, &length) == KESTRIN_NOT_FOUND);
    kestrin_close(ro);
    kestrin_close(rw);
    free(long_key);
    free(big);
}

/* ---- Two processes ---- */

static int child_reads_and_answers(void) {
    /* Opens the store by name, as an unrelated program would, instead of using the handle
       inherited across fork. Returns the exit status: 0 when all went well, 1 for a wrong value or
       a failed write, 2 when the store can't be opened. */
    kestrin *h = NULL;
    char *value = NULL;
    size_t length = 0;
    int ok;
    if (kestrin_open(store, 1 << 20, KESTRIN_READ_WRITE, NULL, &h) != KESTRIN_OK)
        return 2;
    ok = kestrin_get_alloc(h, "from-parent", 11, &value, &length) == KESTRIN_OK && strcmp(value, "hello") == 0;
    kestrin_free(value);
    if (ok)
        ok = kestrin_set(h, "from-child", 10, "hi back", 7, NULL) == KESTRIN_OK;
    kestrin_close(h);
    return ok ? 0 : 1;
}

static void two_processes(void) {
    kestrin *h = NULL;
    char buffer[16];
    size_t length = 0;
    int status = -1;
    pid_t child;

    CHECK_OK(kestrin_open(store, 1 << 20, KESTRIN_READ_WRITE, NULL, &h));
    CHECK_OK(kestrin_set(h, "from-parent", 11, "hello", 5, NULL));
    /* Absent before the fork, so finding it later shows that the child wrote it. */
    CHECK(kestrin_get(h, "from-child", 10, buffer, sizeof buffer, &length) == KESTRIN_NOT_FOUND);
    child = fork();
    if (child == 0) {
        /* An alarm is not inherited across fork, so the one set in main ends the parent alone.
           With this, the kernel kills the child when the parent dies. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        /* _exit rather than exit: the child must not flush output buffers or run exit handlers
           that it copied from the parent. */
        _exit(child_reads_and_answers());
    }
    CHECK(child > 0);
    /* Waiting first makes sure that the child's write is done before the parent looks for it. */
    CHECK(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK_OK(kestrin_get(h, "from-child", 10, buffer, sizeof buffer, &length));
    CHECK(length == 7 && memcmp(buffer, "hi back", 7) == 0);
    CHECK_OK(kestrin_remove(h));
    /* The handle is still open, but the name is gone after the first removal. */
    CHECK(kestrin_remove(h) == KESTRIN_NOT_FOUND);
    kestrin_close(h);
}

/* ---- Options and bounded waits ---- */

struct pipes {
    int told;  /* the child reads a byte here to let go */
    int tells; /* the child writes a byte here once it holds the lock */
};

/* Runs inside a listing, so the lock stays held for as long as this blocks. It first reports
   through `tells`, then waits on `told`. */
static int hold_until_told(const char *key, size_t key_length, const char *value, size_t value_length, void *user) {
    const struct pipes *p = (const struct pipes *)user;
    char byte = 'h';
    (void)key;
    (void)key_length;
    (void)value;
    (void)value_length;
    const int told = write(p->tells, &byte, 1) == 1 && read(p->told, &byte, 1) == 1;
    return told ? 1 : -1; /* the walk ends either way */
}

/* Needs a store with at least one entry: without one the callback never runs, the listing ends
   with KESTRIN_OK and the child exits with 1. */
static int child_holds(struct pipes pipes) {
    kestrin *h = NULL;
    int code = kestrin_open(store, 1 << 16, KESTRIN_READ_ONLY, NULL, &h);
    if (code == KESTRIN_OK)
        code = kestrin_ls(h, NULL, hold_until_told, &pipes);
    kestrin_close(h);
    return code == KESTRIN_STOPPED ? 0 : 1;
}

/* The permission bits of the store's segment file, or 0 when there is no such file. */
static unsigned int mode_of(const char *name) {
    char path[200];
    struct stat st;
    snprintf(path, sizeof path, "/dev/shm/%s", name);
    return stat(path, &st) == 0 ? (unsigned int)(st.st_mode & 0777) : 0;
}

static void options_and_bounded_waits(void) {
    kestrin_options options;
    kestrin_options older;
    kestrin *h = NULL;
    kestrin *bounded = NULL;
    kestrin *other = NULL;
    int to_child[2];
    int from_child[2];
    struct pipes pipes;
    char byte = 0;
    size_t length = 0;
    int status = -1;
    int exists = -1;
    pid_t child;

    kestrin_options_init(&options);
    CHECK(options.struct_size == sizeof options && options.timeout_ms == 0 && options.mode == 0644);
    options.mode = 0600;
    CHECK_OK(kestrin_open(store, 1 << 16, KESTRIN_READ_WRITE, &options, &h));
    CHECK(mode_of(store) == 0600);
    CHECK_OK(kestrin_set(h, "k", 1, "v", 1, NULL));

    /* A reader in another process holds the lock until told. */
    CHECK(pipe(to_child) == 0 && pipe(from_child) == 0);
    /* The child gets the read end of one pipe and the write end of the other; the parent keeps to
       the opposite ends. */
    pipes.told = to_child[0];
    pipes.tells = from_child[1];
    child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        _exit(child_holds(pipes));
    }
    /* Blocks until the child is inside its callback. Without this the write below could come
       before the child's lock and succeed. */
    CHECK(read(from_child[0], &byte, 1) == 1);
    /* Applies only to the handle opened next; `h` was opened with a timeout of 0. */
    options.timeout_ms = 100;
    CHECK_OK(kestrin_open(store, 1 << 16, KESTRIN_READ_WRITE, &options, &bounded));
    CHECK(kestrin_set(bounded, "k", 1, "w", 1, NULL) == KESTRIN_TIMEOUT);
    CHECK(strstr(kestrin_last_error(), store) != NULL);
    CHECK(kestrin_rm(bounded, "k", 1) == KESTRIN_TIMEOUT);
    /* Readers share the lock with the holder. */
    CHECK_OK(kestrin_get(bounded, "k", 1, &byte, 1, &length));
    CHECK(length == 1 && byte == 'v');
    /* Lets the child go. Its exit status 0 confirms that the listing ended by the callback's
       return, and the write that timed out before then succeeds on the same handle. */
    CHECK(write(to_child[1], "x", 1) == 1);
    CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK_OK(kestrin_set(bounded, "k", 1, "w", 1, NULL));
    close(to_child[0]);
    close(to_child[1]);
    close(from_child[0]);
    close(from_child[1]);

    /* A program built when the options had no fields passes a shorter
     * struct: what lies beyond it is not read, and the defaults apply. */
    memset(&older, 0x5a, sizeof older);
    /* Covers the size field alone. The other fields hold 0x5a bytes, so reading the mode from them
       would not give the 0644 checked below. */
    older.struct_size = sizeof(size_t);
    CHECK_OK(kestrin_open(absent, 1 << 16, KESTRIN_READ_WRITE, &older, &other));
    CHECK(mode_of(absent) == 0644);
    kestrin_close(other);

    CHECK_OK(kestrin_remove_name(absent));
    CHECK(kestrin_remove_name(absent) == KESTRIN_NOT_FOUND);
    /* Asking about an absent store is a success; the answer is in `exists`. */
    CHECK_OK(kestrin_exists(absent, &exists));
    CHECK(exists == 0);
    kestrin_close(bounded);
    kestrin_close(h);
}

/* ---- Atomic updates and consistent reads ---- */

struct reading {
    int found;
    /* The values of "a" and "b" joined, with room for a NUL. */
    char pair[16];
    int listed;
    int write_code;
    kestrin *handle;
    /* What the callback returns: 0 lets the call finish, anything else ends it with
       KESTRIN_STOPPED. */
    int stop;
};

static int count_entries(const char *key, size_t key_length, const char *value, size_t value_length, void *user) {
    (void)key;
    (void)key_length;
    (void)value;
    (void)value_length;
    /* Only adds, so the caller sets the counter to 0 first. */
    ++*(int *)user;
    return 0;
}

/* Reads two keys, lists and tries a write, all within one view. The values are copied before it
   returns, so no pointer into the view is used after the view has ended. */
static int read_two(kestrin_view *view, void *user) {
    struct reading *r = (struct reading *)user;
    const char *a = NULL;
    const char *b = NULL;
    size_t la = 0;
    size_t lb = 0;
    r->found = kestrin_view_find(view, "a", 1, &a, &la) == KESTRIN_OK &&
               kestrin_view_find(view, "b", 1, &b, &lb) == KESTRIN_OK;
    if (r->found && la + lb < sizeof r->pair) {
        memcpy(r->pair, a, la);
        memcpy(r->pair + la, b, lb);
        r->pair[la + lb] = '\0';
    }
    kestrin_view_ls(view, NULL, count_entries, &r->listed);
    /* Goes through the plain handle while the view is open, and the caller expects it to be
       refused with KESTRIN_IN_WALK. */
    r->write_code = kestrin_set(r->handle, "w", 1, "v", 1, NULL);
    return r->stop;
}

/* Sets "a" and removes "b", then looks at both through the transaction. It runs twice, first
   stopped and then committed, so the same writes are seen both dropped and kept. */
static int move_one(kestrin_txn *txn, void *user) {
    struct reading *r = (struct reading *)user;
    const char *seen = NULL;
    size_t length = 0;
    int created = -1;
    kestrin_txn_set(txn, "a", 1, "moved", 5, &created);
    kestrin_txn_rm(txn, "b", 1);
    /* The transaction reads its own writes; the store does not have them yet. */
    r->found = kestrin_txn_find(txn, "a", 1, &seen, &length) == KESTRIN_OK && length == 5 &&
               memcmp(seen, "moved", 5) == 0 && kestrin_txn_find(txn, "b", 1, &seen, &length) == KESTRIN_NOT_FOUND;
    /* Reset because the same struct serves both runs. */
    r->listed = 0;
    kestrin_txn_ls(txn, NULL, count_entries, &r->listed);
    /* A refused write only returns its code. The transaction goes on, and the second run commits
       although this call failed. */
    r->write_code = kestrin_txn_set(txn, "__magic__", 9, "x", 1, NULL);
    return r->stop;
}

static int too_big(kestrin_txn *txn, void *user) {
    /* 200000 bytes, more than the whole store of 65536. Static, to keep it off the stack. */
    static char big[200000];
    (void)user;
    /* A small write that would fit by itself comes first, so the caller can see that it is dropped
       along with the large one. */
    kestrin_txn_set(txn, "a", 1, "changed", 7, NULL);
    return kestrin_txn_set(txn, "big", 3, big, sizeof big, NULL);
}

/* Checks a value as text; a null `expected` means that the key must be absent. The caller passes
   its own line number, because __LINE__ in here would point at this function. */
static void value_is(kestrin *h, const char *key, const char *expected, int line) {
    char *value = NULL;
    size_t length = 0;
    const int code = kestrin_get_alloc(h, key, strlen(key), &value, &length);
    if (expected == NULL ? code != KESTRIN_NOT_FOUND : code != KESTRIN_OK || strcmp(value, expected) != 0) {
        fprintf(stderr, "%s:%d: %s holds %s, expected %s\n", __FILE__, line, key, value ? value : "nothing",
                expected ? expected : "nothing");
        ++failures;
    }
    kestrin_free(value);
}

/* Adds 1 to "count" through a handle of its own. Parent and child both run it, and the child
   passes the result on as its exit status. */
static int adds(int times) {
    kestrin *h = NULL;
    int i;
    if (kestrin_open(store, 1 << 16, KESTRIN_READ_WRITE, NULL, &h) != KESTRIN_OK)
        return 2;
    for (i = 0; i < times; ++i)
        if (kestrin_add(h, "count", 5, 1, NULL) != KESTRIN_OK)
            return 1;
    kestrin_close(h);
    return 0;
}

static void updates_and_views(void) {
    kestrin *h = NULL;
    struct reading r;
    int flag = -1;
    long long count = 0;
    pid_t child;
    int status = -1;

    CHECK_OK(kestrin_open(store, 1 << 16, KESTRIN_READ_WRITE, NULL, &h));
    CHECK_OK(kestrin_set_if_absent(h, "a", 1, "1", 1, &flag));
    CHECK(flag == 1);
    CHECK_OK(kestrin_set_if_absent(h, "a", 1, "2", 1, &flag));
    CHECK(flag == 0);
    value_is(h, "a", "1", __LINE__);
    /* The store holds "1", not the "2" expected here. A mismatch is no error: the call returns
       KESTRIN_OK and the flag says that nothing was set. */
    CHECK_OK(kestrin_compare_and_set(h, "a", 1, "2", 1, "3", 1, &flag));
    CHECK(flag == 0);
    CHECK_OK(kestrin_compare_and_set(h, "a", 1, "1", 1, "3", 1, &flag));
    CHECK(flag == 1);
    value_is(h, "a", "3", __LINE__);
    CHECK_OK(kestrin_set(h, "b", 1, "4", 1, NULL));

    /* An absent key counts from 0, so this gives 5, and the next add gives 5 - 7 = -2. */
    CHECK_OK(kestrin_add(h, "n", 1, 5, &count));
    CHECK(count == 5);
    CHECK_OK(kestrin_add(h, "n", 1, -7, &count));
    CHECK(count == -2);
    /* "a" was stored as the text "3" by the compare above, so add works on numbers that were
       written as text. */
    CHECK(kestrin_add(h, "a", 1, 1, &count) == KESTRIN_OK && count == 4);
    CHECK_OK(kestrin_set(h, "text", 4, "x", 1, NULL));
    CHECK(kestrin_add(h, "text", 4, 1, &count) == KESTRIN_INVALID);
    CHECK_OK(kestrin_set(h, "max", 3, "9223372036854775807", 19, NULL));
    /* The stored number is the largest a long long can hold. One more would overflow, so the add
       is refused and the value stays. */
    CHECK(kestrin_add(h, "max", 3, 1, &count) == KESTRIN_RANGE);
    value_is(h, "max", "9223372036854775807", __LINE__);
    /* The add above made "a" 4. It goes back to 3 for the pair "34" expected from the view. */
    CHECK_OK(kestrin_set(h, "a", 1, "3", 1, NULL));

    memset(&r, 0, sizeof r);
    r.handle = h;
    CHECK_OK(kestrin_read(h, read_two, &r));
    CHECK(r.found && strcmp(r.pair, "34") == 0);
    /* The keys are "a", "b", "n", "text" and "max". */
    CHECK(r.listed == 5);
    CHECK(r.write_code == KESTRIN_IN_WALK);
    r.stop = 1;
    CHECK(kestrin_read(h, read_two, &r) == KESTRIN_STOPPED);

    /* A transaction that stops writes nothing; one that returns 0 commits. */
    memset(&r, 0, sizeof r);
    r.stop = 1;
    CHECK(kestrin_update(h, move_one, &r) == KESTRIN_STOPPED);
    /* The listing inside the transaction leaves out the removed "b": 5 - 1 = 4. The store itself
       still has both keys, as the next two checks show. */
    CHECK(r.found && r.listed == 4 && r.write_code == KESTRIN_INVALID);
    value_is(h, "a", "3", __LINE__);
    value_is(h, "b", "4", __LINE__);
    r.stop = 0;
    CHECK_OK(kestrin_update(h, move_one, &r));
    value_is(h, "a", "moved", __LINE__);
    value_is(h, "b", NULL, __LINE__);
    /* Writes that do not fit: the store stays as it was. */
    CHECK(kestrin_update(h, too_big, NULL) == KESTRIN_FULL);
    CHECK(strstr(kestrin_last_error(), store) != NULL);
    value_is(h, "a", "moved", __LINE__);
    value_is(h, "big", NULL, __LINE__);

    /* Counts from two processes at once lose nothing. */
    child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        _exit(adds(500));
    }
    /* Runs while the child does the same. If reading and writing back were two separate steps,
       some additions would overwrite each other and the total would stay below 500 + 500 = 1000. */
    CHECK(adds(500) == 0);
    CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    value_is(h, "count", "1000", __LINE__);
    kestrin_close(h);
}

/* Takes its arguments by position; main has already checked that there are seven. The new value is
   written only after the expected one was found. */
static int share(char **argv) {
    kestrin *h = NULL;
    char *value = NULL;
    size_t length = 0;
    int code = kestrin_open(argv[2], 1 << 20, KESTRIN_READ_WRITE, NULL, &h);
    if (code == KESTRIN_OK)
        code = kestrin_get_alloc(h, argv[3], strlen(argv[3]), &value, &length);
    /* Lengths are compared first, so memcmp never reads past the shorter of the two. */
    if (code == KESTRIN_OK && (length != strlen(argv[4]) || memcmp(value, argv[4], length) != 0)) {
        fprintf(stderr, "kestrin-c-test: %s holds \"%s\", not \"%s\"\n", argv[3], value, argv[4]);
        /* Marks a mismatch that has already been reported, so that the library's last error is not
           printed for it below. */
        code = KESTRIN_ERROR;
    } else if (code == KESTRIN_OK) {
        code = kestrin_set(h, argv[5], strlen(argv[5]), argv[6], strlen(argv[6]), NULL);
    }
    if (code != KESTRIN_OK && code != KESTRIN_ERROR)
        fprintf(stderr, "kestrin-c-test: %s\n", kestrin_last_error());
    kestrin_free(value);
    kestrin_close(h);
    return code == KESTRIN_OK ? 0 : 1;
}

static int wait_for_input(const char *key, size_t key_length, const char *value, size_t value_length, void *user) {
    struct pollfd input;
    (void)key;
    (void)key_length;
    (void)value;
    (void)value_length;
    (void)user;
    printf("held\n");
    /* Output to a pipe is buffered, so without the flush the program waiting for "held" would not
       see it while this one sleeps. */
    fflush(stdout);
    input.fd = STDIN_FILENO;
    input.events = POLLIN;
    /* Returns on input, when the other end closes or after 60 seconds. All three mean letting go,
       so the result isn't looked at. */
    poll(&input, 1, 60000);
    /* Ends the walk at the first entry; otherwise it would wait again for each further one. */
    return 1;
}

static int hold(const char *name) {
    kestrin *h = NULL;
    int code = kestrin_open(name, 1 << 20, KESTRIN_READ_ONLY, NULL, &h);
    if (code == KESTRIN_OK)
        code = kestrin_ls(h, NULL, wait_for_input, NULL);
    /* KESTRIN_OK means that the walk ended without calling the callback, so the lock was never
       held for anyone. That counts as a failure, like an error. */
    if (code != KESTRIN_STOPPED)
        fprintf(stderr, "kestrin-c-test: %s\n", code == KESTRIN_OK ? "the store is empty" : kestrin_last_error());
    kestrin_close(h);
    return code == KESTRIN_STOPPED ? 0 : 1;
}

/* The two helper modes return before the alarm is set, so the time limit covers only the checks. */
int main(int argc, char **argv) {
    if (argc == 7 && strcmp(argv[1], "share") == 0)
        return share(argv);
    if (argc == 3 && strcmp(argv[1], "hold") == 0)
        return hold(argv[2]);
    if (argc != 1) {
        fprintf(stderr, "usage: kestrin-c-test [share STORE READ_KEY EXPECTED SET_KEY VALUE | hold STORE]\n");
        return 2;
    }
    /* Nothing here should take long: a hang ends the run as a failure. */
    alarm(60);
    /* The process id keeps runs at the same time apart. Both names must be set before the first
       remove_all. */
    snprintf(store, sizeof store, "kestrin-c-test-%ld", (long)getpid());
    snprintf(absent, sizeof absent, "%s-absent", store);
    /* Clears what an earlier run with the same process id may have left behind. */
    remove_all();
    entries_and_listings();
    remove_all();
    errors();
    remove_all();
    two_processes();
    remove_all();
    options_and_bounded_waits();
    remove_all();
    updates_and_views();
    remove_all();
    if (failures != 0)
        fprintf(stderr, "%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
