// Entry listing: ls and stat walk the segment's name index in name order.
#include "kestrin.hpp"
#include "names.hpp"
#include "walk.hpp"

#include <regex>

using namespace kestrin_detail;

thread_local Walk *Walk::innermost_ = nullptr;

// The callback is taken by value: that is the public signature.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void Kestrin::ls(std::function<void(std::string, std::string)> callback, const std::string &pattern) {
    std::optional<std::regex> filter;
    if (!pattern.empty())
        filter.emplace(pattern, std::regex_constants::ECMAScript);

    ReadHold hold(lock->mutex, name);
    const Walk walk(name);
    for (auto it = segment.named_begin(); it != segment.named_end(); ++it) {
        std::string key(it->name(), it->name_length());
        if (is_lock_name(key))
            continue;
        if (filter && !std::regex_match(key, *filter))
            continue;
        std::string value = _get(key);
        callback(std::move(key), std::move(value));
    }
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
