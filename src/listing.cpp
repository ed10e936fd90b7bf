// Entry listing: ls and stat walk the segment's name index in name order.
#include "deep_stack.hpp"
#include "hold.hpp"
#include "kestrin.hpp"
#include "names.hpp"
#include "open.hpp"
#include "transaction.hpp"
#include "walk.hpp"

#include <algorithm>
#include <iterator>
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

// What one key's match may cost. Every look of the matcher at a byte of the
// key is a step; a match may take at most
//   base_steps + steps_per_cell * (key length + 1) * (pattern length + 1)
// steps, so a walk is bounded by the sum over its keys. Beyond that, or
// beyond the stack left to it, the match raises std::regex_error.
constexpr std::size_t base_steps = 100000;
constexpr std::size_t steps_per_cell = 64;
// A pattern longer or more deeply nested than this is refused before the
// lock is taken: compiling it recurses with its nesting.
constexpr std::size_t longest_pattern = 4096;
constexpr std::size_t deepest_nesting = 64;
// The stack kept free below the deepest frame the matcher may reach: the
// frames it makes between two looks at the key grow with the pattern.
constexpr std::size_t stack_margin = std::size_t{64} * 1024;
constexpr std::size_t stack_per_pattern_byte = 1024;

// The lowest address this thread's stack may reach.
const char *stack_floor() {
    if (const char *deep = deep_stack_floor())
        return deep;
    thread_local const char *floor = [] {
        pthread_attr_t attributes;
        void *low = nullptr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstack(&attributes, &low, &size);
            pthread_attr_destroy(&attributes);
        }
        return static_cast<const char *>(low);
    }();
    return floor;
}

// Counts the matcher's steps and watches its stack.
struct Meter {
    std::size_t steps;
    std::size_t budget;
    const char *floor;

    void step() {
        if (++steps > budget)
            throw std::regex_error(std::regex_constants::error_complexity);
        const char here = 0;
        if (floor != nullptr && &here < floor)
            throw std::regex_error(std::regex_constants::error_stack);
    }
};

// A key's bytes as the matcher walks them, metered.
class MeteredIterator {
  public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;

    MeteredIterator() = default;
    MeteredIterator(const char *at, Meter *meter) : at_(at), meter_(meter) {}

    reference operator*() const {
        meter_->step();
        return *at_;
    }
    MeteredIterator &operator++() {
        ++at_;
        return *this;
    }
    MeteredIterator operator++(int) {
        MeteredIterator before = *this;
        ++at_;
        return before;
    }
    MeteredIterator &operator--() {
        --at_;
        return *this;
    }
    MeteredIterator operator--(int) {
        MeteredIterator before = *this;
        --at_;
        return before;
    }
    bool operator==(const MeteredIterator &other) const {
        if (meter_ != nullptr)
            meter_->step();
        return at_ == other.at_;
    }
    bool operator!=(const MeteredIterator &other) const { return !(*this == other); }

  private:
    const char *at_ = nullptr;
    Meter *meter_ = nullptr;
};

// Refuses a pattern whose compilation alone could exhaust the stack.
void check_shape(const std::string &pattern) {
    if (pattern.size() > longest_pattern)
        throw std::regex_error(std::regex_constants::error_complexity);
    std::size_t depth = 0;
    std::size_t deepest = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            ++i;
        } else if (pattern[i] == '(') {
            deepest = std::max(deepest, ++depth);
        } else if (pattern[i] == ')' && depth > 0) {
            --depth;
        }
    }
    if (deepest > deepest_nesting)
        throw std::regex_error(std::regex_constants::error_stack);
}

// The filter of a walk. libstdc++ matches depth-first with at least one stack
// frame per character, so a key of some thousands of bytes could overflow the
// stack. Its polynomial mode keeps the depth independent of the key's length;
// that mode is slower, so it serves only long keys, and it cannot take
// back-references, so long keys under such patterns are matched depth-first
// on a deep stack of their own. Every match is metered (see Meter).
class KeyFilter {
  public:
    explicit KeyFilter(const std::string &pattern)
        : pattern_size_((check_shape(pattern), pattern.size())), regex_(pattern, std::regex_constants::ECMAScript) {
#ifdef __GLIBCXX__
        try {
            long_keys_.emplace(pattern, std::regex_constants::ECMAScript | std::regex_constants::__polynomial);
        } catch (const std::regex_error &) {
        }
#endif
    }

    bool matches(const std::string &key) const {
        if (key.size() <= long_key)
            return metered_match(key, regex_);
        if (long_keys_)
            return metered_match(key, *long_keys_);
        bool matched = false;
        on_deep_stack([&] { matched = metered_match(key, regex_); });
        return matched;
    }

  private:
    bool metered_match(const std::string &key, const std::regex &regex) const {
        const std::size_t margin = stack_margin + stack_per_pattern_byte * pattern_size_;
        const char *floor = stack_floor();
        Meter meter{0, base_steps + steps_per_cell * (key.size() + 1) * (pattern_size_ + 1),
                    floor != nullptr ? floor + margin : nullptr};
        const char here = 0;
        if (meter.floor != nullptr && &here < meter.floor)
            throw std::regex_error(std::regex_constants::error_stack);
        return std::regex_match(MeteredIterator(key.data(), &meter), MeteredIterator(key.data() + key.size(), &meter),
                                regex);
    }

    static constexpr std::size_t long_key = 1024;
    std::size_t pattern_size_;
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

    const ReadHold hold(lock_site(), "ls");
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
    const ReadHold hold(lock_site(), "stat");
    KestrinStats stats{segment.get_size(), segment.get_free_memory(), 0, 0, {}};
    for (auto it = segment.named_begin(); it != segment.named_end(); ++it) {
        if (is_lock_name(std::string_view(it->name(), it->name_length())))
            continue;
        ++stats.entries;
        stats.value_bytes += static_cast<const SegmentString *>(it->value())->size();
    }
    if (record != nullptr)
        stats.holders = holders(*static_cast<HolderRecord *>(record), hold.slot());
    return stats;
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity)
std::size_t Kestrin::walk_unlocked(const std::string &name,
                                   const std::function<void(const std::string &, const std::string &)> &callback) {
    const Segment segment(boost::interprocess::open_read_only, object_name(name).c_str());
    const char *base = static_cast<const char *>(segment.get_address());
    const char *end = base + segment.get_size();
    const auto inside = [&](const void *p, std::size_t length) {
        const char *at = static_cast<const char *>(p);
        return at >= base && at <= end && length <= static_cast<std::size_t>(end - at);
    };
    const auto damaged = [&](const std::string &what) {
        return std::runtime_error(store_message(name, "unlocked walk stopped: the segment is damaged (" + what + ")"));
    };
    // Every named object takes a block header, an index node and a name.
    const std::size_t most = segment.get_size() / 32;
    std::size_t seen = 0;
    for (auto it = segment.named_begin(); it != segment.named_end(); ++it) {
        if (++seen > most)
            throw damaged("more elements than the segment can hold: a loop in the index?");
        if (!inside(it->m_val, sizeof(*it->m_val)))
            throw damaged("an index node outside the segment");
        const char *key = it->name();
        const std::size_t length = it->name_length();
        if (!inside(key, length))
            throw damaged("a name outside the segment");
        if (is_lock_name(std::string_view(key, length)))
            continue;
        const auto *entry = static_cast<const SegmentString *>(it->value());
        if (!inside(entry, sizeof(SegmentString)))
            throw damaged("an entry outside the segment");
        const char *bytes = entry->data();
        const std::size_t size = entry->size();
        if (!inside(bytes, size))
            throw damaged("a value outside the segment");
        callback(std::string(key, length), std::string(bytes, size));
    }
    return segment.get_size();
}
