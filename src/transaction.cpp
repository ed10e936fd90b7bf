// Views and write transactions: several reads or writes under one hold of the
// store lock, and the one-call forms built on a single exclusive hold.
#include "transaction.hpp"
#include "entry.hpp"
#include "hold.hpp"
#include "kestrin.hpp"
#include "names.hpp"
#include "walk.hpp"

#include <charconv>
#include <vector>

using namespace kestrin_detail;

namespace {

// A change that the commit makes once every block it needs is in hand. None
// of its steps can fail: a write over an entry's characters stays within the
// entry's capacity, a swap exchanges pointers, and a removal gives memory
// back.
// NOLINTNEXTLINE(bugprone-exception-escape): giving a block back to the segment does not throw
struct Change {
    enum class Kind { write_over, swap_in, remove } kind;
    SegmentString *entry;
    std::string_view value;
    SegmentString fresh; // the new characters for swap_in; the old ones after

    void apply(Segment &segment) {
        switch (kind) {
        case Kind::write_over:
            write_over(*entry, value);
            break;
        case Kind::swap_in:
            entry->swap(fresh);
            break;
        case Kind::remove:
            segment.destroy_ptr(entry);
            break;
        }
    }
};

// Brings the writes of `pending` into the segment, all or none. First every
// block is had: a new entry for each new key (filled at once, as nobody can
// see it before the hold ends), and a right-sized block for each value that
// does not fit its entry. If one cannot be had, the new entries are removed
// again and the blocks given back, which cannot fail, and the store is as it
// was. Then the changes to existing entries are made, none of which can fail.
void commit(Segment &segment, const SegmentAllocator &allocator, const Pending &pending) {
    std::vector<Change> changes;
    std::vector<SegmentString *> made;
    changes.reserve(pending.writes.size());
    made.reserve(pending.writes.size());
    try {
        for (const auto &[name, write] : pending.writes) {
            if (!write.value) {
                if (write.entry != nullptr)
                    changes.push_back({Change::Kind::remove, write.entry, {}, SegmentString(allocator)});
                continue;
            }
            const std::string_view value = *write.value;
            if (write.entry == nullptr) {
                made.push_back(segment.construct<SegmentString>(name.c_str())(allocator));
                write_over(*made.back(), value);
                continue;
            }
            if (fits_in_place(*write.entry, value.size())) {
                changes.push_back({Change::Kind::write_over, write.entry, value, SegmentString(allocator)});
                continue;
            }
            SegmentString fresh(allocator);
            try {
                write_over(fresh, value);
            } catch (const boost::interprocess::bad_alloc &) {
                // No right-sized block: a value that fits the old one goes there.
                if (value.size() > write.entry->capacity())
                    throw;
                changes.push_back({Change::Kind::write_over, write.entry, value, SegmentString(allocator)});
                continue;
            }
            changes.push_back({Change::Kind::swap_in, write.entry, value, std::move(fresh)});
        }
    } catch (...) {
        for (SegmentString *entry : made)
            segment.destroy_ptr(entry);
        throw;
    }
    for (Change &change : changes)
        change.apply(segment);
}

std::optional<std::string> copied(const std::optional<std::string_view> &value) {
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

} // namespace

void Kestrin::view(const std::function<void(View &)> &fn) {
    const ReadHold hold(lock_site(), "view");
    const Walk walk(name);
    View view(*this);
    fn(view);
}

void Kestrin::update(const std::function<void(Txn &)> &fn) {
    if (!is_rw())
        throw KestrinAccessError(name, "update", "read-only handle");
    refuse_nested(name, "update");

    Pending pending;
    Hold hold(lock_site(), Hold::exclusive, "update");
    const Walk walk(name, &pending);
    pending.record = &walk;
    Txn txn(*this, pending);
    fn(txn);
    // commit begins: the segment has not changed before this point.
    hold.writing();
    commit(segment, allocator, pending);
}

std::optional<std::string_view> Kestrin::View::find(std::string_view key) const {
    return store_.look_up(EntryName(key));
}

std::optional<std::string> Kestrin::View::get(std::string_view key) const { return copied(find(key)); }

std::optional<std::string_view> Kestrin::Txn::find(std::string_view key) const {
    return store_.look_up(EntryName(key));
}

std::optional<std::string> Kestrin::Txn::get(std::string_view key) const { return copied(find(key)); }

namespace {

// The refusals of a transaction's write, made before it changes anything.
void check_txn_write(const std::string &store, const EntryName &key, const Pending &pending, const char *operation,
                     bool is_set) {
    if (is_set && key.view().size() > max_name_length)
        throw std::length_error(store_message(store, std::string(operation) + " refused: key longer than 65535 bytes"));
    if (is_lock_name(key.view()))
        throw std::invalid_argument(
            store_message(store, std::string(operation) + " refused: \"__magic__\" is reserved"));
    if (Walk::innermost(store) != pending.record)
        throw std::logic_error(store_message(store, std::string(operation) +
                                                        " refused inside an ls callback or a view of the same store"));
}

SegmentString *stored_entry(Segment &segment, const EntryName &key) {
    const auto found = segment.find_no_lock<SegmentString>(key.c_str());
    return found.second != 0 ? found.first : nullptr;
}

} // namespace

bool Kestrin::Txn::set(std::string_view key, std::string_view value) {
    const EntryName entry(key);
    check_txn_write(store_.name, entry, pending_, "set", true);
    const auto it = pending_.writes.find(entry.view());
    if (it != pending_.writes.end()) {
        const bool fresh = !it->second.value;
        it->second.value = std::pmr::string(value, &pending_.arena);
        return fresh;
    }
    SegmentString *stored = stored_entry(store_.segment, entry);
    pending_.writes.emplace(std::piecewise_construct, std::forward_as_tuple(entry.view()),
                            std::forward_as_tuple(PendingWrite{std::pmr::string(value, &pending_.arena), stored}));
    return stored == nullptr;
}

bool Kestrin::Txn::rm(std::string_view key) {
    const EntryName entry(key);
    check_txn_write(store_.name, entry, pending_, "rm", false);
    if (entry.view().size() > max_name_length)
        return false;
    const auto it = pending_.writes.find(entry.view());
    if (it != pending_.writes.end()) {
        const bool present = it->second.value.has_value();
        it->second.value.reset();
        return present;
    }
    SegmentString *stored = stored_entry(store_.segment, entry);
    if (stored == nullptr)
        return false;
    pending_.writes.emplace(std::piecewise_construct, std::forward_as_tuple(entry.view()),
                            std::forward_as_tuple(PendingWrite{std::nullopt, stored}));
    return true;
}

bool Kestrin::set_if_absent(std::string_view key, std::string_view value) {
    const EntryName entry(key);
    check_store(name, is_rw(), entry.view(), "set");

    Hold hold(lock_site(), Hold::exclusive, "set");
    hold.writing();
    bool made = false;
    SegmentString *stored = find_or_make(segment, allocator, entry.c_str(), made);
    if (made)
        fill_new_entry(segment, *stored, value);
    return made;
}

bool Kestrin::compare_and_set(std::string_view key, std::string_view expected, std::string_view desired) {
    const EntryName entry(key);
    check_store(name, is_rw(), entry.view(), "set");

    Hold hold(lock_site(), Hold::exclusive, "set");
    SegmentString *stored = stored_entry(segment, entry);
    if (stored == nullptr || std::string_view(stored->data(), stored->size()) != expected)
        return false;
    hold.writing();
    replace_entry(*stored, allocator, desired);
    return true;
}

long long Kestrin::add(std::string_view key, long long delta) {
    const EntryName entry(key);
    check_store(name, is_rw(), entry.view(), "add");

    Hold hold(lock_site(), Hold::exclusive, "add");
    SegmentString *stored = stored_entry(segment, entry);
    long long count = delta;
    if (stored != nullptr) {
        const char *first = stored->data();
        const char *last = first + stored->size();
        long long current = 0;
        const auto parsed = std::from_chars(first, last, current);
        if (first == last || parsed.ec != std::errc() || parsed.ptr != last)
            throw std::invalid_argument(store_message(name, "add refused: the value is not a decimal integer"));
        if (__builtin_add_overflow(current, delta, &count))
            throw std::out_of_range(store_message(name, "add refused: the count would overflow"));
    }
    char text[24];
    const auto written = std::to_chars(std::begin(text), std::end(text), count);
    const std::string_view value(text, static_cast<std::size_t>(written.ptr - text));
    hold.writing();
    if (stored != nullptr)
        replace_entry(*stored, allocator, value);
    else
        put_entry(segment, allocator, entry.c_str(), value);
    return count;
}
