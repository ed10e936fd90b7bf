// The C interface: each call runs the C++ one and turns what it throws into
// a code and a per-thread message.
#include "kestrin.h"

#include "names.hpp"

#include <kestrin.hpp>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <regex>
#include <string>
#include <utility>

namespace bip = boost::interprocess;
using kestrin_detail::store_message;

// Gives C callers opaque handles around the C++ store, its views and its transactions. A function
// first checks its pointers, then does its work in a lambda run by guarded, which chooses the
// return code for an exception and leaves the text in last_error for the calling thread. An open
// store is a heap object that the caller closes. The view and transaction wrappers live on the
// stack of kestrin_read and kestrin_update, so they and what is found through them must not be
// used after the callback returns.
struct kestrin_view {
    Kestrin::View &view;
    const std::string &name;
};

struct kestrin_txn {
    Kestrin::Txn &txn;
    const std::string &name;
};

// Owns the open store together with its name, which the error messages and the view and
// transaction wrappers refer to.
struct kestrin {
    kestrin(const char *store_name, unsigned int size, KestrinAccessType access, const KestrinOptions &options)
        : name(store_name), store(name, size, access, options) {}
    // Must stay declared before store: members are initialised in declaration order, and the store
    // is constructed from this string.
    std::string name;
    Kestrin store;
};

namespace {

// Each thread sees the text of its own latest failure. Success does not clear it, and neither does
// a stop asked for by a callback, so it is worth reading only after a code that comes with a
// message.
thread_local std::string last_error;

// Records the text and returns the code unchanged, so that a caller can write both in one return
// statement.
int failure(int code, std::string message) {
    last_error = std::move(message);
    return code;
}

// `what` names the store when the library wrote it; Boost's and the
// standard library's messages do not.
int failure(int code, const std::string &store, const char *operation, const std::string &what) {
    // A prefix test at position 0, so a message that already names the store is kept as it is and
    // the name is not added twice.
    if (what.rfind(store_message(store, ""), 0) == 0)
        return failure(code, what);
    return failure(code, store_message(store, std::string(operation) + " failed: " + what));
}

// Thrown through the walk when a callback asks to stop.
struct StopWalk {};

// An exception must not cross into C code, so the handlers turn each kind into a code. The order
// matters, since the first matching handler wins and derived classes have to come before their
// bases. Being noexcept, the function ends the program if a handler itself throws, for example
// when there is no memory for the message.
template <class Call> int guarded(const std::string &store, const char *operation, Call &&call) noexcept {
    try {
        return call();
    } catch (const StopWalk &) {
        // The caller's own callback asked for this, so no message is recorded.
        return KESTRIN_STOPPED;
    } catch (const KestrinAccessError &e) {
        return failure(KESTRIN_ACCESS, store, operation, e.what());
    } catch (const KestrinTimeout &e) {
        return failure(KESTRIN_TIMEOUT, store, operation, e.what());
    } catch (const bip::bad_alloc &) {
        // Comes before interprocess_exception, its base class, so that a full segment is
        // KESTRIN_FULL and not KESTRIN_SYSTEM. The std::bad_alloc handler further down is about
        // the process heap instead.
        return failure(KESTRIN_FULL, store, operation, "no room in the store");
    } catch (const bip::interprocess_exception &e) {
        // A size error comes from the argument the caller gave to open, so it is reported as
        // invalid rather than as a system failure.
        if (e.get_error_code() == bip::size_error)
            return failure(KESTRIN_INVALID, store, operation, "the size is below the segment library's minimum");
        return failure(KESTRIN_SYSTEM, store, operation, e.what());
    } catch (const std::bad_alloc &) {
        return failure(KESTRIN_NO_MEMORY, store, operation, "out of memory");
    } catch (const std::regex_error &e) {
        return failure(KESTRIN_INVALID, store, operation, std::string("bad pattern: ") + e.what());
    } catch (const std::length_error &e) {
        // This handler and the two after it catch classes derived from std::logic_error, so they
        // have to stay above the handler for that base, which would report them as
        // KESTRIN_IN_WALK.
        return failure(KESTRIN_INVALID, store, operation, e.what());
    } catch (const std::out_of_range &e) {
        // kestrin_get returns the same code for a short buffer, so the message is what tells the
        // two cases apart.
        return failure(KESTRIN_RANGE, store, operation, e.what());
    } catch (const std::invalid_argument &e) {
        return failure(KESTRIN_INVALID, store, operation, e.what());
    } catch (const std::logic_error &e) {
        // The library's only other logic_error: a write inside a walk.
        return failure(KESTRIN_IN_WALK, store, operation, e.what());
    } catch (const std::exception &e) {
        return failure(KESTRIN_ERROR, store, operation, e.what());
    } catch (...) {
        return failure(KESTRIN_ERROR, store, operation, "an unknown exception");
    }
}

// Used before guarded is entered, when there may be no handle to take a store name from. The text
// therefore names only the call: kestrin_open with a null name gives "kestrin: open refused: the
// name is NULL".
int null_argument(const char *operation, const char *what) {
    return failure(KESTRIN_INVALID, std::string("kestrin: ") + operation + " refused: " + what + " is NULL");
}

// The length is explicit, so a key may contain zero bytes and needs no terminator. A null key with
// length 0 passes the callers' checks and becomes an empty view.
std::string_view key_of(const char *key, size_t key_length) { return std::string_view(key, key_length); }

// True when a caller's options, of its own struct_size, hold the member at
// `offset` of `size` bytes: a program built against an older header passes
// a shorter struct.
bool holds(const kestrin_options &options, size_t offset, size_t size) { return options.struct_size >= offset + size; }

// Starts from the library's defaults and replaces just the members that the caller's struct really
// has. If timeout_ms ended at byte 16 and mode at byte 20, a struct_size of 16 would take the
// caller's timeout and keep the default mode, without reading past the end of the struct.
KestrinOptions options_of(const kestrin_options *given) {
    KestrinOptions options;
    // Null options are valid and mean the defaults.
    if (given == nullptr)
        return options;
    if (holds(*given, offsetof(kestrin_options, timeout_ms), sizeof given->timeout_ms))
        options.timeout = std::chrono::milliseconds(given->timeout_ms);
    if (holds(*given, offsetof(kestrin_options, mode), sizeof given->mode))
        options.mode = given->mode;
    return options;
}

} // namespace

extern "C" {

void kestrin_options_init(kestrin_options *options) {
    if (options == nullptr)
        return;
    // The values come from the C++ options, so C and C++ callers start with the same defaults and
    // there is one place to change them.
    const KestrinOptions defaults;
    *options = kestrin_options{};
    // Records the struct size known to the library that fills it in. options_of relies on this
    // number later, so a caller should change the other members only after this call.
    options->struct_size = sizeof(kestrin_options);
    options->timeout_ms = static_cast<unsigned long>(defaults.timeout.count());
    options->mode = defaults.mode;
}

// On success the caller owns the new handle and gives it back with kestrin_close. Once the handle
// pointer has been checked, *handle is set to null, so it is null after a failure.
int kestrin_open(const char *name, unsigned int size, int access, const kestrin_options *options, kestrin **handle) {
    if (handle == nullptr)
        return null_argument("open", "the handle pointer");
    *handle = nullptr;
    if (name == nullptr)
        return null_argument("open", "the name");
    // A struct that was only zeroed has a struct_size of 0 and is refused here, instead of having
    // its settings silently ignored.
    if (options != nullptr && options->struct_size < sizeof(size_t))
        return failure(KESTRIN_INVALID, store_message(name, "open refused: options not set by kestrin_options_init"));
    // Only KESTRIN_READ_WRITE gives write access: another value, known or not, opens the store
    // read-only.
    const auto mode = access == KESTRIN_READ_WRITE ? ReadWrite : ReadOnly;
    const KestrinOptions chosen = options_of(options);
    return guarded(name, "open", [&]() -> int {
        // Another process creating the lock object at the same moment makes
        // the constructor fail once; the next attempt finds it.
        for (int attempt = 1;; ++attempt) {
            // If the constructor throws, new frees the memory and the assignment does not happen,
            // so a retry starts from a clean state.
            try {
                *handle = new kestrin(name, size, mode, chosen);
                return KESTRIN_OK;
            } catch (const bip::interprocess_exception &e) {
                // Only a clash over creation is tried again, and the third one is passed on to
                // guarded. Other errors leave at once.
                if (e.get_error_code() != bip::already_exists_error || attempt == 3)
                    throw;
            }
        }
    });
}

// A null handle is accepted, as delete ignores it. No call may still be using the handle,
// including a kestrin_read or kestrin_update whose callback is running. The text of
// kestrin_last_error outlives it, since it belongs to the thread.
void kestrin_close(kestrin *handle) { delete handle; }

// Can also be used to ask for the size: with a null buffer and capacity 0, a 10-byte value gives
// KESTRIN_RANGE and sets *length to 10. The value may have changed by the next call, so a caller
// has to be ready to repeat this. For a missing key *length is left alone.
int kestrin_get(kestrin *handle, const char *key, size_t key_length, void *buffer, size_t capacity, size_t *length) {
    if (handle == nullptr || length == nullptr || (key == nullptr && key_length != 0) ||
        (buffer == nullptr && capacity != 0))
        return null_argument("get", handle == nullptr ? "the handle" : length == nullptr ? "length" : "a pointer");
    return guarded(handle->name, "get", [&]() -> int {
        // Copied from the segment straight into the caller's buffer.
        int code = KESTRIN_OK;
        handle->store.view([&](Kestrin::View &view) {
            // What find returns is used inside the view only, where the bytes are held. The code
            // is carried out in a local, so the messages below are built after the view has ended.
            const auto value = view.find(key_of(key, key_length));
            if (!value) {
                code = KESTRIN_NOT_FOUND;
                return;
            }
            *length = value->size();
            // A value that does not fit is not copied in part: the buffer stays untouched. An
            // empty value fits a capacity of 0 and succeeds.
            if (value->size() > capacity)
                code = KESTRIN_RANGE;
            else
                value->copy(static_cast<char *>(buffer), value->size());
        });
        if (code == KESTRIN_NOT_FOUND)
            return failure(code, store_message(handle->name, "get: no such key"));
        if (code == KESTRIN_RANGE)
            return failure(code, store_message(handle->name, "get: the value has " + std::to_string(*length) +
                                                                 " bytes, the buffer " + std::to_string(capacity)));
        return KESTRIN_OK;
    });
}

// Finds the size and copies the value in one view, so no other writer can change it in between. On
// success the caller owns the memory and frees it with kestrin_free. On failure *value is null if
// the arguments passed the check.
int kestrin_get_alloc(kestrin *handle, const char *key, size_t key_length, char **value, size_t *length) {
    if (handle == nullptr || value == nullptr || length == nullptr || (key == nullptr && key_length != 0))
        return null_argument("get", handle == nullptr ? "the handle" : "a pointer");
    *value = nullptr;
    return guarded(handle->name, "get", [&]() -> int {
        bool found = false;
        handle->store.view([&](Kestrin::View &view) {
            const auto bytes = view.find(key_of(key, key_length));
            if (!bytes)
                return;
            found = true;
            // The extra byte holds a terminator that *length does not count: "abc" takes 4 bytes
            // and reports 3. It also means that an empty value asks malloc for 1 byte, so null can
            // only mean failure.
            auto *copy = static_cast<char *>(std::malloc(bytes->size() + 1));
            // Thrown out through the view, which ends it, and turned into KESTRIN_NO_MEMORY by
            // guarded.
            if (copy == nullptr)
                throw std::bad_alloc();
            bytes->copy(copy, bytes->size());
            copy[bytes->size()] = '\0';
            *value = copy;
            *length = bytes->size();
        });
        if (!found)
            return failure(KESTRIN_NOT_FOUND, store_message(handle->name, "get: no such key"));
        return KESTRIN_OK;
    });
}

// Frees with the C runtime this library was built with, which need not be the caller's own. Null
// is allowed.
void kestrin_free(void *value) { std::free(value); }

// A null value is accepted when its length is 0, and stores an empty value. `created` may be null
// and is written only on success: 1 for a new key, 0 for one that was replaced.
int kestrin_set(kestrin *handle, const char *key, size_t key_length, const void *value, size_t value_length,
                int *created) {
    if (handle == nullptr || (key == nullptr && key_length != 0) || (value == nullptr && value_length != 0))
        return null_argument("set", handle == nullptr ? "the handle" : "a pointer");
    return guarded(handle->name, "set", [&]() -> int {
        const bool fresh = handle->store.set(key_of(key, key_length),
                                             std::string_view(static_cast<const char *>(value), value_length));
        if (created != nullptr)
            *created = fresh ? 1 : 0;
        return KESTRIN_OK;
    });
}

// A missing key is a failure with KESTRIN_NOT_FOUND and a message, so a caller that does not mind
// has to let that code pass.
int kestrin_rm(kestrin *handle, const char *key, size_t key_length) {
    if (handle == nullptr || (key == nullptr && key_length != 0))
        return null_argument("rm", handle == nullptr ? "the handle" : "the key");
    return guarded(handle->name, "rm", [&]() -> int {
        if (!handle->store.rm(key_of(key, key_length)))
            return failure(KESTRIN_NOT_FOUND, store_message(handle->name, "rm: no such key"));
        return KESTRIN_OK;
    });
}

// The callback gets pointers into strings that last only for that one invocation, so it has to
// copy what it wants to keep. A null pattern is passed on as an empty one.
int kestrin_ls(kestrin *handle, const char *pattern, kestrin_ls_callback callback, void *user) {
    if (handle == nullptr || callback == nullptr)
        return null_argument("ls", handle == nullptr ? "the handle" : "the callback");
    return guarded(handle->name, "ls", [&]() -> int {
        handle->store.ls(
            [&](const std::string &key, const std::string &value) {
                // The walk offers no return value for stopping, so an exception unwinds it, and
                // the whole call returns KESTRIN_STOPPED.
                if (callback(key.data(), key.size(), value.data(), value.size(), user) != 0)
                    throw StopWalk{};
            },
            pattern != nullptr ? pattern : "");
        return KESTRIN_OK;
    });
}

// Unlinks the segment but does not free the handle, which still has to be closed.
int kestrin_remove(kestrin *handle) {
    if (handle == nullptr)
        return null_argument("remove", "the handle");
    return guarded(handle->name, "remove", [&]() -> int {
        if (!handle->store.remove())
            return failure(KESTRIN_NOT_FOUND, store_message(handle->name, "remove: no segment to unlink"));
        return KESTRIN_OK;
    });
}

// Works without an open handle, so the name given is also the one used in the messages.
int kestrin_remove_name(const char *name) {
    if (name == nullptr)
        return null_argument("remove", "the name");
    return guarded(name, "remove", [&]() -> int {
        if (!Kestrin::remove(std::string(name)))
            return failure(KESTRIN_NOT_FOUND, store_message(name, "remove: no segment to unlink"));
        return KESTRIN_OK;
    });
}

int kestrin_stat(kestrin *handle, kestrin_stats *stats) {
    if (handle == nullptr || stats == nullptr)
        return null_argument("stat", handle == nullptr ? "the handle" : "stats");
    return guarded(handle->name, "stat", [&]() -> int {
        // The struct is filled by position, so the order of these members has to match their order
        // in kestrin_stats.
        const KestrinStats s = handle->store.stat();
        *stats = kestrin_stats{s.size, s.free_bytes, s.entries, s.value_bytes};
        return KESTRIN_OK;
    });
}

int kestrin_exists(const char *name, int *exists) {
    if (name == nullptr || exists == nullptr)
        return null_argument("exists", name == nullptr ? "the name" : "exists");
    return guarded(name, "exists", [&]() -> int {
        *exists = Kestrin::exists(name) ? 1 : 0;
        return KESTRIN_OK;
    });
}

// Finding the key already present is not an error: the call returns KESTRIN_OK and sets *stored to
// 0. A caller that passes null for `stored` cannot tell the two outcomes apart.
int kestrin_set_if_absent(kestrin *handle, const char *key, size_t key_length, const void *value, size_t value_length,
                          int *stored) {
    if (handle == nullptr || (key == nullptr && key_length != 0) || (value == nullptr && value_length != 0))
        return null_argument("set_if_absent", handle == nullptr ? "the handle" : "a pointer");
    return guarded(handle->name, "set_if_absent", [&]() -> int {
        const bool done = handle->store.set_if_absent(key_of(key, key_length),
                                                      std::string_view(static_cast<const char *>(value), value_length));
        if (stored != nullptr)
            *stored = done ? 1 : 0;
        return KESTRIN_OK;
    });
}

// As with kestrin_set_if_absent, a mismatch is a normal outcome, with KESTRIN_OK and *swapped set
// to 0. KESTRIN_OK alone does not mean that the desired value was written.
int kestrin_compare_and_set(kestrin *handle, const char *key, size_t key_length, const void *expected,
                            size_t expected_length, const void *desired, size_t desired_length, int *swapped) {
    if (handle == nullptr || (key == nullptr && key_length != 0) || (expected == nullptr && expected_length != 0) ||
        (desired == nullptr && desired_length != 0))
        return null_argument("compare_and_set", handle == nullptr ? "the handle" : "a pointer");
    return guarded(handle->name, "compare_and_set", [&]() -> int {
        const bool done = handle->store.compare_and_set(
            key_of(key, key_length), std::string_view(static_cast<const char *>(expected), expected_length),
            std::string_view(static_cast<const char *>(desired), desired_length));
        if (swapped != nullptr)
            *swapped = done ? 1 : 0;
        return KESTRIN_OK;
    });
}

// `count` receives what the store's add returned. It may be null and is left unchanged when the
// call fails.
int kestrin_add(kestrin *handle, const char *key, size_t key_length, long long delta, long long *count) {
    if (handle == nullptr || (key == nullptr && key_length != 0))
        return null_argument("add", handle == nullptr ? "the handle" : "the key");
    return guarded(handle->name, "add", [&]() -> int {
        const long long now = handle->store.add(key_of(key, key_length), delta);
        if (count != nullptr)
            *count = now;
        return KESTRIN_OK;
    });
}

// Runs fn once within a single view, so several lookups see the same hold. A result other than 0
// is carried out in a local rather than thrown, because a view has no writes to undo.
int kestrin_read(kestrin *handle, kestrin_view_fn fn, void *user) {
    if (handle == nullptr || fn == nullptr)
        return null_argument("view", handle == nullptr ? "the handle" : "the function");
    return guarded(handle->name, "view", [&]() -> int {
        int result = 0;
        handle->store.view([&](Kestrin::View &view) {
            // Lives on this stack frame and is valid until fn returns.
            kestrin_view wrapped{view, handle->name};
            result = fn(&wrapped, user);
        });
        return result == 0 ? KESTRIN_OK : KESTRIN_STOPPED;
    });
}

// Hands out a pointer to the value without copying it, so it must not be used after the view's
// callback returns. The bytes are not promised a terminator, which makes *length necessary.
int kestrin_view_find(kestrin_view *view, const char *key, size_t key_length, const char **value, size_t *length) {
    if (view == nullptr || value == nullptr || length == nullptr || (key == nullptr && key_length != 0))
        return null_argument("view find", view == nullptr ? "the view" : "a pointer");
    return guarded(view->name, "view find", [&]() -> int {
        const auto found = view->view.find(key_of(key, key_length));
        if (!found)
            return failure(KESTRIN_NOT_FOUND, store_message(view->name, "view find: no such key"));
        *value = found->data();
        *length = found->size();
        return KESTRIN_OK;
    });
}

// Stopping this listing ends only the listing: the exception is caught by this call's own guarded,
// and the view's callback goes on with KESTRIN_STOPPED as the result.
int kestrin_view_ls(kestrin_view *view, const char *pattern, kestrin_ls_callback callback, void *user) {
    if (view == nullptr || callback == nullptr)
        return null_argument("view ls", view == nullptr ? "the view" : "the callback");
    return guarded(view->name, "view ls", [&]() -> int {
        view->view.ls(
            [&](std::string_view key, std::string_view value) {
                if (callback(key.data(), key.size(), value.data(), value.size(), user) != 0)
                    throw StopWalk{};
            },
            pattern != nullptr ? pattern : "");
        return KESTRIN_OK;
    });
}

// Commits when fn returns 0. A kestrin_txn_ call that fails inside fn reports its code to fn and
// does not cancel the transaction by itself, so fn has to return a value other than 0 if it wants
// the earlier writes dropped.
int kestrin_update(kestrin *handle, kestrin_txn_fn fn, void *user) {
    if (handle == nullptr || fn == nullptr)
        return null_argument("update", handle == nullptr ? "the handle" : "the function");
    return guarded(handle->name, "update", [&]() -> int {
        handle->store.update([&](Kestrin::Txn &txn) {
            kestrin_txn wrapped{txn, handle->name};
            // Thrown through update, which then writes nothing.
            if (fn(&wrapped, user) != 0)
                throw StopWalk{};
        });
        return KESTRIN_OK;
    });
}

// Like kestrin_view_find, it lends a pointer instead of a copy. Use it within the transaction's
// callback and copy what has to last longer.
int kestrin_txn_find(kestrin_txn *txn, const char *key, size_t key_length, const char **value, size_t *length) {
    if (txn == nullptr || value == nullptr || length == nullptr || (key == nullptr && key_length != 0))
        return null_argument("transaction find", txn == nullptr ? "the transaction" : "a pointer");
    return guarded(txn->name, "transaction find", [&]() -> int {
        const auto found = txn->txn.find(key_of(key, key_length));
        if (!found)
            return failure(KESTRIN_NOT_FOUND, store_message(txn->name, "transaction find: no such key"));
        *value = found->data();
        *length = found->size();
        return KESTRIN_OK;
    });
}

// KESTRIN_OK here means that the transaction accepted the write. Whether it reaches the store is
// decided by the result of kestrin_update.
int kestrin_txn_set(kestrin_txn *txn, const char *key, size_t key_length, const void *value, size_t value_length,
                    int *created) {
    if (txn == nullptr || (key == nullptr && key_length != 0) || (value == nullptr && value_length != 0))
        return null_argument("transaction set", txn == nullptr ? "the transaction" : "a pointer");
    return guarded(txn->name, "transaction set", [&]() -> int {
        const bool fresh =
            txn->txn.set(key_of(key, key_length), std::string_view(static_cast<const char *>(value), value_length));
        if (created != nullptr)
            *created = fresh ? 1 : 0;
        return KESTRIN_OK;
    });
}

// A missing key gives KESTRIN_NOT_FOUND to the callback and leaves the transaction open, so the
// callback can ignore it and carry on.
int kestrin_txn_rm(kestrin_txn *txn, const char *key, size_t key_length) {
    if (txn == nullptr || (key == nullptr && key_length != 0))
        return null_argument("transaction rm", txn == nullptr ? "the transaction" : "the key");
    return guarded(txn->name, "transaction rm", [&]() -> int {
        if (!txn->txn.rm(key_of(key, key_length)))
            return failure(KESTRIN_NOT_FOUND, store_message(txn->name, "transaction rm: no such key"));
        return KESTRIN_OK;
    });
}

// A StopWalk thrown here is caught by this function's guarded and does not reach the one in
// kestrin_update, so stopping a listing early does not roll the transaction back.
int kestrin_txn_ls(kestrin_txn *txn, const char *pattern, kestrin_ls_callback callback, void *user) {
    if (txn == nullptr || callback == nullptr)
        return null_argument("transaction ls", txn == nullptr ? "the transaction" : "the callback");
    return guarded(txn->name, "transaction ls", [&]() -> int {
        txn->txn.ls(
            [&](std::string_view key, std::string_view value) {
                if (callback(key.data(), key.size(), value.data(), value.size(), user) != 0)
                    throw StopWalk{};
            },
            pattern != nullptr ? pattern : "");
        return KESTRIN_OK;
    });
}

// The pointer refers to this thread's string and may dangle after its next failure, so copy the
// text to keep it. Before a first failure it is an empty string, not null.
const char *kestrin_last_error(void) { return last_error.c_str(); }

// Returns fixed text that needs no freeing and does not depend on the last failure. KESTRIN_ERROR
// and unknown codes share the default, so the result is not null.
const char *kestrin_strerror(int code) {
    switch (code) {
    case KESTRIN_OK:
        return "success";
    case KESTRIN_NOT_FOUND:
        return "no such key or store";
    case KESTRIN_ACCESS:
        return "refused to a read-only handle";
    case KESTRIN_FULL:
        return "the store has no room";
    case KESTRIN_INVALID:
        return "invalid argument";
    case KESTRIN_IN_WALK:
        return "a write inside a listing of the same store";
    case KESTRIN_RANGE:
        return "the buffer is too small";
    case KESTRIN_STOPPED:
        return "the listing was stopped by its callback";
    case KESTRIN_NO_MEMORY:
        return "out of memory";
    case KESTRIN_SYSTEM:
        return "the system refused";
    case KESTRIN_TIMEOUT:
        return "the wait for the store lock ran out";
    default:
        return "error";
    }
}

} // extern "C"
