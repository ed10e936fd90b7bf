// The writes of a transaction, kept aside in process memory until it commits.
#ifndef KESTRIN_TRANSACTION_HPP
#define KESTRIN_TRANSACTION_HPP

#include "kestrin.hpp"

#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin_detail {

class Walk;

// The segment's name order: shorter names first, then bytewise as unsigned
// values.
struct NameOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        return a.size() != b.size() ? a.size() < b.size() : a.compare(b) < 0;
    }
};

// One key written by a transaction: its new value, or none for a removal,
// and the entry that held the key when the transaction first wrote it (none
// when the key was absent). Nothing else changes the segment while the
// transaction holds the lock, so the entry stays where it was found.
struct PendingWrite {
    std::optional<std::pmr::string> value;
    SegmentString *entry;
};

struct Pending {
    // Names, values and the map's nodes all come from one arena that the
    // transaction gives back whole: a write costs no allocation of its own.
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::map<std::pmr::string, PendingWrite, NameOrder> writes{&arena};
    // The transaction's own record among this thread's holds: writes are
    // refused while a view or walk runs inside it.
    const Walk *record = nullptr;

    // The transaction's write of `name`, or null when it has none.
    const PendingWrite *written(std::string_view name) const {
        const auto it = writes.find(name);
        return it != writes.end() ? &it->second : nullptr;
    }
};

} // namespace kestrin_detail

#endif
