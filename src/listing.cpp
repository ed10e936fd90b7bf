// Entry listing: ls and stat walk the segment's name index in name order.
#include "deep_stack.hpp"
#include "hold.hpp"
#include "kestrin.hpp"
#include "names.hpp"
#include "walk.hpp"

#include <regex>

using namespace kestrin_detail;

thread_local Walk *Walk::innermost_ = nullptr;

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

} // namespace

// The callback is taken by value: that is the public signature.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void Kestrin::ls(std::function<void(std::string, std::string)> callback, const std::string &pattern) {
    std::optional<KeyFilter> filter;
    if (!pattern.empty())
        filter.emplace(pattern);

    const ReadHold hold({*lock, static_cast<HolderRecord *>(record), name, options.timeout}, "ls");
    const Walk walk(name);
    for (auto it = segment.named_begin(); it != segment.named_end(); ++it) {
        std::string key(it->name(), it->name_length());
        if (is_lock_name(key))
            continue;
        if (filter && !filter->matches(key))
            continue;
        std::string value = _get(key);
        callback(std::move(key), std::move(value));
    }
}

KestrinStats Kestrin::stat() {
    const ReadHold hold({*lock, static_cast<HolderRecord *>(record), name, options.timeout}, "stat");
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
