// Runs a sequence of operations decoded from the input against a new small
// store and against an in-memory model of it, and checks every result and
// every listing against the model. Any difference aborts, and libFuzzer keeps
// the input.
#include <kestrin.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/interprocess/shared_memory_object.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <semaphore.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bip = boost::interprocess;

namespace {

// The store's order: shorter names first, names of one length bytewise as
// unsigned values (memcmp compares unsigned chars).
struct NameOrder {
    // A difference in length decides alone: "b" comes before "aa". Bytes are compared only for
    // names of equal length, so memcmp stays inside both buffers, and two equal names give false
    // both ways, as std::map requires of its ordering.
    bool operator()(const std::string &a, const std::string &b) const {
        if (a.size() != b.size())
            return a.size() < b.size();
        return std::memcmp(a.data(), b.data(), a.size()) < 0;
    }
};
using Model = std::map<std::string, std::string, NameOrder>;
using Listing = std::vector<std::pair<std::string, std::string>>;

// Ends the process, so no later step runs on a store that has already gone wrong. abort runs no
// atexit handlers, so remove_store is skipped and the store stays behind after a failure.
[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "kestrin-fuzz-ops: %s\n", what.c_str());
    std::abort();
}

// Takes a plain C string, so that the std::string fail wants is built only when a check fails and
// not on every call in the loops below.
void check(bool ok, const char *what) {
    if (!ok)
        fail(what);
}

// The process id keeps fuzzers running side by side on separate stores. The name is built on the
// first call and stays the same for the whole process, so every input reuses it.
const std::string &store_name() {
    static const std::string name = "kestrin-fuzz-ops-" + std::to_string(::getpid());
    return name;
}

// Registered to run at exit. The segment and the semaphore are separate objects, and unlinking one
// leaves the other, so both are removed here.
void remove_store() {
    bip::shared_memory_object::remove(store_name().c_str());
    ::sem_unlink(("/" + store_name()).c_str());
}

// The store's name, after removing what the previous input left.
const std::string &fresh_store_name() {
    // Only the segment goes; the semaphore stays for the next store of this name. The result is
    // ignored because the first input finds nothing to remove.
    bip::shared_memory_object::remove(store_name().c_str());
    return store_name();
}

// The entry a key names: its bytes before the first NUL.
std::string entry_of(const std::string &key) { return std::string(key.c_str()); }

// Expects a name already cut by entry_of: a key such as "__magic__", a NUL and more bytes names
// the reserved entry too.
bool reserved(const std::string &name) { return name == "__magic__"; }

std::string short_key(FuzzedDataProvider &in) {
    // Few distinct bytes make keys collide, so that set, get and rm often meet an existing entry;
    // 'a' and 'b' fill four of the eight slots. The bytes from 0x80 up sort differently when taken
    // as signed, which tests the order of the names.
    static const char alphabet[] = {'a', 'b', 'a', 'b', '.', '\x80', '\xff', '\x01'};
    std::string key;
    const auto length = in.ConsumeIntegralInRange<std::size_t>(0, 24);
    // Also stops when the input runs out, so the key can be shorter than the length drawn.
    for (std::size_t i = 0; i < length && in.remaining_bytes() > 0; ++i)
        key += alphabet[in.ConsumeIntegralInRange<std::size_t>(0, sizeof alphabet - 1)];
    return key;
}

std::string make_key(FuzzedDataProvider &in) {
    // Four of the twelve draws give special keys and the other eight a short one.
    switch (in.ConsumeIntegralInRange(0, 11)) {
    case 0:
        return "__magic__";
    case 1:
        // The two sides of the length limit: Run::set expects 65535 bytes to be accepted as a
        // length and 65536 to be refused.
        return std::string(in.ConsumeBool() ? 65535 : 65536, 'k');
    case 2:
        return std::string(in.ConsumeIntegralInRange<std::size_t>(1000, 3000), 'a') + short_key(in);
    case 3: {
        std::string key = short_key(in);
        // Appended as a char, because a "\0" literal would be read as an empty C string and add
        // nothing. The entry is named by the part before the NUL, so whatever follows must make no
        // difference.
        key += '\0';
        return key + short_key(in);
    }
    default:
        return short_key(in);
    }
}

std::string make_value(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
        return "";
    case 1:
        return in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 16));
    // Two of the four draws come here. A length and one fill byte make a value of up to 6000 bytes
    // from very little input, longer than the two smallest stores, so that sets also run out of
    // room.
    default: {
        const auto length = in.ConsumeIntegralInRange<std::size_t>(0, 6000);
        return std::string(length, static_cast<char>(in.ConsumeIntegral<unsigned char>()));
    }
    }
}

// Pieces of patterns: valid and broken syntax, assertions, back-references
// and constructs known to backtrack without end.
std::string make_pattern(FuzzedDataProvider &in) {
    static const char *const tokens[] = {"a",
                                         "b",
                                         ".",
                                         "*",
                                         "+",
                                         "?",
                                         "|",
                                         "(",
                                         ")",
                                         "[ab]",
                                         "[^a]",
                                         "{2}",
                                         "{1,3}",
                                         "^",
                                         "$",
                                         "\\1",
                                         "\\2",
                                         "(?:",
                                         "(?=",
                                         "(?!",
                                         "\\d",
                                         "\\w",
                                         "\\b",
                                         "\\x80",
                                         "\xff",
                                         "\\",
                                         "[",
                                         "]",
                                         "{",
                                         "}",
                                         ".*",
                                         "a*",
                                         "(a*)*b",
                                         "(a|aa)*c",
                                         "((a+)+)+$",
                                         "(.*)*\\1",
                                         "(a?){25}a{25}",
                                         "[\\x80-\\xff]"};
    std::string pattern;
    const auto count = in.ConsumeIntegralInRange<std::size_t>(0, 12);
    // Tokens are joined without regard to syntax, so many patterns do not compile; ModelFilter
    // tells which.
    for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i)
        pattern += tokens[in.ConsumeIntegralInRange<std::size_t>(0, std::size(tokens) - 1)];
    // One draw in eight wraps the pattern in up to 40 nested groups. An exhausted input draws 0
    // here and so wraps as well: an empty pattern becomes "()", which matches the empty key only,
    // whereas "" lists everything.
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
        const auto depth = in.ConsumeIntegralInRange<std::size_t>(1, 40);
        pattern = std::string(depth, '(') + pattern + std::string(depth, ')') + (in.ConsumeBool() ? "*" : "");
    }
    return pattern;
}

// Which keys a pattern matches, as far as the model can afford to tell:
// libstdc++'s breadth-first matcher costs polynomial time on any key but
// refuses back-references; those patterns are matched depth-first, on short
// keys only.
class ModelFilter {
  public:
    explicit ModelFilter(const std::string &pattern) : all_(pattern.empty()) {
        if (all_)
            return;
        // This compile fails both for broken syntax and for a back-reference, so a failure does
        // not yet make the pattern invalid. "(a)\1" fails here and compiles below; "(" fails
        // twice.
        try {
            breadth_.emplace(pattern, std::regex_constants::ECMAScript | std::regex_constants::__polynomial);
            return;
        } catch (const std::regex_error &) {
        }
        try {
            depth_.emplace(pattern, std::regex_constants::ECMAScript);
        } catch (const std::regex_error &) {
            invalid_ = true;
        }
    }

    bool invalid() const { return invalid_; }

    // Gives the expected answer for one whole key, or nullopt when the model makes no prediction.
    // Must not be called when invalid() is true: neither regex is set then, and depth_ would be
    // dereferenced empty.
    std::optional<bool> matches(const std::string &key) const {
        if (all_)
            return true;
        if (breadth_)
            return std::regex_match(key, *breadth_);
        // Depth-first matching can take exponential time in the length of the key, so longer keys
        // get no prediction.
        if (key.size() <= 12)
            return std::regex_match(key, *depth_);
        return std::nullopt;
    }

  private:
    bool all_;
    bool invalid_ = false;
    // At most one of the two is set; neither is for an empty or an invalid pattern.
    std::optional<std::regex> breadth_;
    std::optional<std::regex> depth_;
};

class Run {
  public:
    // The members are initialised in the order they are declared, and the order matters: store_
    // creates the segment, raw_ can then open it with open_only, and lock_ is looked up through
    // raw_.
    explicit Run(unsigned int size)
        : store_(fresh_store_name(), size, ReadWrite), raw_(bip::open_only, store_name().c_str()),
          lock_(raw_.find<Kestrin::SharedLock>("__magic__").first), size_(size) {}

    void step(FuzzedDataProvider &in) {
        // set gets three of the ten draws and ls two, the others one each, so stores tend to fill
        // up.
        switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0:
        case 1:
        case 2:
            set(make_key(in), make_value(in));
            break;
        case 3:
            get(make_key(in));
            break;
        case 4:
            rm(make_key(in));
            break;
        case 5:
        case 6:
            ls(in);
            break;
        case 7:
            fill(in);
            break;
        case 8:
            stat();
            break;
        default:
            verify_all();
            break;
        }
    }

    // The whole store equals the model, in order.
    void verify_all() {
        Listing listed;
        store_.ls([&](std::string k, std::string v) { listed.emplace_back(std::move(k), std::move(v)); });
        // Has to come before the loop: with equal counts, the iterator cannot run past the model's
        // end.
        check(listed.size() == model_.size(), "the full listing has another number of entries than the model");
        auto it = model_.begin();
        for (const auto &entry : listed) {
            check(entry.first == it->first, "the full listing differs from the model's keys or order");
            check(entry.second == it->second, "the full listing shows another value than the model");
            ++it;
        }
        stat();
    }

  private:
    // The store gets the whole key and the model only its name, so bytes after a NUL that leaked
    // into the store's key would show up as a difference.
    void set(const std::string &key, const std::string &value) {
        const std::string name = entry_of(key);
        if (reserved(name)) {
            expect_refusal<std::invalid_argument>([&] { store_.set(key, value); }, "set of __magic__ not refused");
            return;
        }
        if (name.size() > 65535) {
            expect_refusal<std::length_error>([&] { store_.set(key, value); }, "set of a 65536-byte key not refused");
            return;
        }
        // Taken before the attempt, to show that a failed set gives back whatever it had
        // allocated.
        const KestrinStats before = store_.stat();
        const auto current = model_.find(name);
        try {
            const bool fresh = store_.set(key, value);
            check(fresh == (current == model_.end()), "set said new for an existing key or the other way round");
        } catch (const bip::bad_alloc &) {
            // A value no longer than the one it replaces fits in that one's block.
            check(current == model_.end() || value.size() > current->second.size(),
                  "a replacement no longer than the old value failed with bad_alloc");
            const KestrinStats after = store_.stat();
            check(after.free_bytes == before.free_bytes, "a failed set changed the free bytes");
            check(after.entries == before.entries && after.value_bytes == before.value_bytes,
                  "a failed set changed the entries");
            // The totals can agree while an entry has changed, so the contents are compared too.
            verify_all();
            return;
        }
        // Reached only after the store took the value; the lookup in current had to see the model
        // as it was before.
        model_[name] = value;
    }

    void get(const std::string &key) {
        const auto found = model_.find(entry_of(key));
        const std::string expected = found != model_.end() ? found->second : std::string();
        // get returns an empty string for an absent key, just as for an empty value; only fetch,
        // checked next, tells the two apart.
        check(store_.get(key) == expected, "get returned another value than the model");
        const std::optional<std::string> fetched = store_.fetch(key);
        check(fetched.has_value() == (found != model_.end()), "fetch disagrees with the model on presence");
        check(!fetched || *fetched == expected, "fetch returned another value than the model");
    }

    void rm(const std::string &key) {
        const std::string name = entry_of(key);
        if (reserved(name)) {
            expect_refusal<std::invalid_argument>([&] { store_.rm(key); }, "rm of __magic__ not refused");
            return;
        }
        // The erase updates the model inside the comparison. It returns 1 or 0, which must agree
        // with what the store says about the key having been there.
        check(store_.rm(key) == (model_.erase(name) == 1), "rm disagrees with the model on presence");
    }

    void stat() {
        const KestrinStats stats = store_.stat();
        std::size_t value_bytes = 0;
        for (const auto &entry : model_)
            value_bytes += entry.second.size();
        check(stats.size == size_, "stat reports another size");
        check(stats.entries == model_.size(), "stat counts another number of entries");
        check(stats.value_bytes == value_bytes, "stat sums the values to another length");
        // Strictly less, since the lock object found in the segment takes room of its own.
        check(stats.free_bytes < stats.size, "stat reports more free bytes than the store has");
    }

    // New keys with one value until the store is full.
    void fill(FuzzedDataProvider &in) {
        const auto length = in.ConsumeIntegralInRange<std::size_t>(0, 700);
        // The bound limits the work when values are short; the loop may then end with room left.
        // With 700-byte values, 400 keys ask for 280000 bytes, more than the largest store has.
        for (int i = 0; i < 400; ++i) {
            const std::string key = "fill" + std::to_string(fills_++);
            if (model_.count(key) != 0)
                continue;
            try {
                store_.set(key, std::string(length, 'f'));
            } catch (const bip::bad_alloc &) {
                // The key that did not fit never enters the model. Later steps go on with the
                // nearly full store.
                return;
            }
            model_[key] = std::string(length, 'f');
        }
    }

    void ls(FuzzedDataProvider &in) {
        std::string pattern = make_pattern(in);
        // Long keys under back-references are matched on the library's
        // private stack, which AddressSanitizer cannot follow (it reports
        // the switch as a stack underflow): such listings stay out of this
        // sanitized run. The model orders the longest key last.
        if (!model_.empty() && model_.rbegin()->first.size() > 1024) {
            std::string scrubbed;
            for (std::size_t at = 0; at < pattern.size(); ++at) {
                // Drops the backslash together with its digit: "(a)\1b" becomes "(a)b".
                if (pattern[at] == '\\' && at + 1 < pattern.size() && pattern[at + 1] >= '0' && pattern[at + 1] <= '9')
                    ++at; // the digit goes too
                else
                    scrubbed += pattern[at];
            }
            // Replaced before the filter is built, so the store and the model judge the same
            // pattern.
            pattern = scrubbed;
        }
        const bool nested = in.ConsumeBool();
        const bool throw_inside = in.ConsumeIntegralInRange(0, 7) == 0;
        const std::string probe = short_key(in);
        const ModelFilter filter(pattern);

        Listing listed;
        // A type local to this function, so the handler below can catch nothing but the callback's
        // own throw.
        struct Thrown {};
        try {
            store_.ls(
                [&](std::string k, std::string v) {
                    listed.emplace_back(std::move(k), std::move(v));
                    // Once per listing is enough. This runs before the throw, so one listing can
                    // test both.
                    if (nested && listed.size() == 1)
                        inside_callback(probe);
                    if (throw_inside)
                        throw Thrown{};
                },
                pattern);
        } catch (const Thrown &) {
            // The entry is recorded before the throw, so a second one would mean that the walk
            // continued. When nothing matches, the callback never runs and the ordinary comparison
            // below applies.
            check(listed.size() == 1, "ls went on after its callback threw");
            check_unlocked("ls kept the store lock after its callback threw");
            return;
        } catch (const std::regex_error &e) {
            // Refused: a pattern that does not compile, or one whose match
            // would cost more than the store allows.
            check(filter.invalid() || e.code() == std::regex_constants::error_complexity ||
                      e.code() == std::regex_constants::error_stack,
                  "ls refused a valid pattern with a syntax error");
            check_unlocked("ls kept the store lock after refusing a pattern");
            return;
        }
        check(!filter.invalid(), "ls accepted a pattern that does not compile");

        // Walks the model once and advances next only on a hit. With model keys a, b, aa and the
        // listing a, aa, next goes to 1 at a, stays at b and reaches 2 at aa.
        std::size_t next = 0;
        for (const auto &entry : model_) {
            const std::optional<bool> match = filter.matches(entry.first);
            const bool listed_here = next < listed.size() && listed[next].first == entry.first;
            // Without a prediction, either answer is accepted for the key, but a listed one must
            // still have the right value and place.
            if (match.has_value())
                check(*match == listed_here, "ls lists another set of keys than the pattern matches");
            if (listed_here) {
                check(listed[next].second == entry.second, "ls shows another value than the model");
                ++next;
            }
        }
        // A key out of place stops next for good: for the listing aa, a the model passes a first,
        // hits aa, and ends with next at 1 of 2.
        check(next == listed.size(), "ls listed keys out of order, twice, or absent from the model");
    }

    // Reads reuse the walk's hold; writes are refused instead of deadlocking.
    void inside_callback(const std::string &probe) {
        // The probe comes from short_key, whose alphabet has neither a NUL nor an underscore, so
        // it is its own entry name and never the reserved one.
        const auto found = model_.find(probe);
        check(store_.get(probe) == (found != model_.end() ? found->second : std::string()),
              "get inside a callback returned another value than the model");
        check(store_.stat().entries == model_.size(), "stat inside a callback counts another number of entries");
        // invalid_argument is a logic_error too, so a reserved probe would pass here for the wrong
        // reason; short_key cannot make one.
        expect_refusal<std::logic_error>([&] { store_.set(probe, "x"); }, "set inside a callback not refused");
        expect_refusal<std::logic_error>([&] { store_.rm(probe); }, "rm inside a callback not refused");
    }

    // Passes for Error and the types derived from it. Any other exception leaves this function,
    // and a call that returns normally ends in fail.
    template <typename Error, typename Call> void expect_refusal(Call call, const char *what) {
        try {
            call();
        } catch (const Error &) {
            return;
        }
        fail(what);
    }

    void check_unlocked(const char *what) {
        // Tries the lock through the second mapping instead of waiting, so a lock left held is
        // reported rather than hanging the run. It must be released at once, or the next operation
        // would block on it.
        check(lock_->mutex.try_lock(), what);
        lock_->mutex.unlock();
    }

    Kestrin store_;
    Segment raw_;
    // Points into raw_'s mapping and is valid only as long as raw_ is.
    Kestrin::SharedLock *lock_;
    unsigned int size_;
    Model model_;
    // Never reset during a run, so each fill starts with numbers that earlier fills have not used.
    unsigned int fills_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    store_name(); // made before the handler is registered, so it outlives it
    std::atexit(remove_store);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const unsigned int sizes[] = {2048, 4096, 16384, 131072};
    // Run's constructor replaces the previous segment, so each input starts from an empty store
    // and a failure can be repeated from its input alone.
    Run run(sizes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(sizes) - 1)]);
    for (int i = 0; i < 200 && in.remaining_bytes() > 0; ++i)
        run.step(in);
    // Catches damage done by the last steps, which may not have looked at the whole store
    // themselves.
    run.verify_all();
    return 0;
}
