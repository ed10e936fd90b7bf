// Entry listing: ls and stat walk the segment's name index in name order.
#include "deep_stack.hpp"
#include "kestrin.hpp"
#include "names.hpp"
#include "transaction.hpp"
#include "walk.hpp"

#include <pthread.h>
#include <regex>

using namespace kestrin_detail;

thread_local Walk *Walk::innermost_ = nullptr;

namespace {

pid_t current_pid = ::getpid();
// NOLINTNEXTLINE(cert-err58-cpp): registering a fork handler does not throw
const int fork_handler = ::pthread_atfork(nullptr, nullptr, [] { current_pid = ::getpid(); });

} // namespace

pid_t kestrin_detail::process_id() { return current_pid; }

namespace {

// The filter of a walk. libstdc++ matches depth-first with at least one stack
// frame per character, so a key of some thousands of bytes can overflow the
// stack while the walk holds the store lock. Its polynomial mode keeps the
// depth independent of the key's length; that mode is slower, so it serves
// only long keys, and it cannot take back-references, so long keys under
// such patterns are matched depth-first on a deep stack of their own.
class KeyFilter {
  public:
    explicit KeyFilter(const std::string &pattern) : regex_(pattern, std::regex_constants::ECMAScript) {
#ifdef __GLIBCXX__
        try {
            long_keys_.emplace(pattern, std::regex_constants::ECMAScript | std::regex_constants::__polynomial);
        } catch (const std::regex_error &) {
        }
#endif
    }

    bool matches(const std::string &key) const {
        if (key.size() <= long_key)
            return std::regex_match(key, regex_);
        if (long_keys_)
            return std::regex_match(key, *long_keys_);
        bool matched = false;
        on_deep_stack([&] { matched = std::regex_match(key, regex_); });
        return matched;
    }

  private:
    static constexpr std::size_t long_key = 1024;
    std::regex regex_;
    std::optional<std::regex> long_keys_;
};

// Calls `visit(key, value)` for every entry in name order, the writes of
// `pending` (if any) standing in for the segment's entries of their keys.
template <class Visit> void walk_entries(Segment &segment, const Pending *pending, const Visit &visit) {
    auto it = segment.named_begin();
    const auto end = segment.named_end();
    const NameOrder before;
    auto write = pending != nullptr ? pending->writes.begin() : decltype(pending->writes.begin())();
    const auto writes_end = pending != nullptr ? pending->writes.end() : write;
    while (it != end || write != writes_end) {
        const std::string_view stored = it != end ? std::string_view(it->name(), it->name_length()) : "";
        if (write == writes_end || (it != end && before(stored, write->first))) {
            if (!is_lock_name(stored)) {
                const auto *entry = static_cast<const SegmentString *>(it->value());
                visit(stored, std::string_view(entry->data(), entry->size()));
            }
            ++it;
            continue;
        }
        if (it != end && stored == write->first)
            ++it;
        if (write->second.value)
            visit(std::string_view(write->first), std::string_view(*write->second.value));
        ++write;
    }
}

std::optional<KeyFilter> filter_of(const std::string &pattern) {
    std::optional<KeyFilter> filter;
    if (!pattern.empty())
        filter.emplace(pattern);
    return filter;
}

// Lists for a view or a transaction, under the hold it already has.
void list_views(Segment &segment, const std::string &store, const Kestrin::Visitor &callback,
                const std::string &pattern) {
    const std::optional<KeyFilter> filter = filter_of(pattern);
    const Walk walk(store);
    walk_entries(segment, Walk::pending(store), [&](std::string_view key, std::string_view value) {
        if (filter && !filter->matches(std::string(key)))
            return;
        callback(key, value);
    });
}

} // namespace

// The callback is taken by value: that is the public signature.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void Kestrin::ls(std::function<void(std::string, std::string)> callback, const std::string &pattern) {
    const std::optional<KeyFilter> filter = filter_of(pattern);

    ReadHold hold(lock->mutex, name);
    const Walk walk(name);
    walk_entries(segment, Walk::pending(name), [&](std::string_view name_view, std::string_view value) {
        std::string key(name_view);
        if (filter && !filter->matches(key))
            return;
        callback(std::move(key), std::string(value));
    });
}

void Kestrin::View::ls(const Visitor &callback, const std::string &pattern) const {
    list_views(store_.segment, store_.name, callback, pattern);
}

void Kestrin::Txn::ls(const Visitor &callback, const std::string &pattern) const {
    list_views(store_.segment, store_.name, callback, pattern);
}

KestrinStats Kestrin::stat() {
    ReadHold hold(lock->mutex, name);
    KestrinStats stats{segment.get_size(), segment.get_free_memory(), 0, 0};
    for (auto it = segment.named_begin(); it != segment.named_end(); ++it) {
        if (is_lock_name(std::string_view(it->name(), it->name_length())))
            continue;
        ++stats.entries;
        stats.value_bytes += static_cast<const SegmentString *>(it->value())->size();
    }
    return stats;
}
