// Stress run: several processes with several threads each share one store for
// a bounded time, doing random set, get, rm and ls, with reads nested inside
// listing callbacks. Every value carries its key, its writer, a sequence
// number and a CRC-32, so a torn or foreign read shows. A watchdog in the
// parent fails the run when a worker stops making progress, and prints where
// the stuck process is (its threads' wait channels and a gdb backtrace).
//
// Settings, from the environment (defaults in brackets):
//   KESTRIN_STRESS_SECONDS [5]     how long the workers run
//   KESTRIN_STRESS_PROCESSES [4]   worker processes
//   KESTRIN_STRESS_THREADS [3]     threads in each worker process
//   KESTRIN_STRESS_SIZE [98304]    store size in bytes (small enough to fill)
//   KESTRIN_STRESS_STALL [30]      seconds without progress that count as stuck
//                                  (times KESTRIN_TEST_TIME_SCALE)
//   KESTRIN_STRESS_SEED [time]     seed of the random operations
//   KESTRIN_STRESS_FREEZE [0]      1: one worker takes the store lock and
//                                  never lets go, to show the watchdog at work
// Exit status: 0 when every check held, 1 otherwise.
#include "checked_value.hpp"

#include <kestrin.hpp>

#include <boost/interprocess/shared_memory_object.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <semaphore.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bip = boost::interprocess;
using namespace kestrin_test;
using Clock = std::chrono::steady_clock;

namespace {

// An empty variable counts as unset. Text that is no number gives 0 through atol and not the
// fallback, so KESTRIN_STRESS_PROCESSES=x is refused by the range check in main.
long setting(const char *name, long fallback) {
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atol(text) : fallback;
}

// Sets the size of the shared Board. main checks processes times threads against it, which keeps
// each worker number inside `slots`.
constexpr int max_workers = 256;
constexpr int max_processes = 64;
constexpr int own_keys = 16;
constexpr int shared_keys = 32;

// op_count has to stay last, since it sizes the counters and op_names. The order must match
// op_names, which is indexed by these values.
enum Op { op_set, op_get, op_rm, op_ls, op_nested, op_stat, op_txn, op_view, op_count };
const char *const op_names[op_count] = {"set", "get", "rm", "ls", "nested read", "stat", "transaction", "view"};

// The same rule as for Op: fault_count stays last, and the order matches fault_names.
enum Fault {
    torn_value,        // a value whose checksum or layout is wrong
    foreign_value,     // a value that carries another key
    out_of_order,      // a listing not in strict name order
    duplicate,         // a listing that shows one key twice
    own_key_wrong,     // an own key (only this worker writes it) not as last written
    wrong_result,      // set or rm said new/removed wrongly
    nested_differs,    // a read inside a callback differs from the walk's view
    write_not_refused, // a write inside a callback did not raise logic_error
    unexpected_error,  // an exception no operation should raise here
    lost_at_end,       // after the run, an own key not as its worker left it
    half_transaction,  // the two keys of one transaction seen from different ones
    fault_count
};
const char *const fault_names[fault_count] = {"torn value",
                                              "foreign value",
                                              "listing out of order",
                                              "duplicate in a listing",
                                              "own key not as last written",
                                              "wrong set/rm result",
                                              "nested read differs from the walk",
                                              "write inside a callback not refused",
                                              "unexpected exception",
                                              "own key lost after the run",
                                              "half a transaction seen"};

// What the workers report to the parent, in memory shared across fork.
struct Slot {
    // Rises after each step, also a failed one. The watchdog only asks whether it has changed
    // since the last look.
    std::atomic<std::uint64_t> beat;
    // Index into op_names, or -1 outside the random operations. Zero would mean op_set, so main
    // has to set -1 before the workers start.
    std::atomic<int> op;
    std::atomic<int> tid;
    // Set as a worker's last act. From then on a beat that stands still no longer counts as a
    // stall.
    std::atomic<bool> done;
    std::atomic<std::uint64_t> ops[op_count];
    std::atomic<std::uint64_t> full; // sets refused with bad_alloc
    std::atomic<std::uint64_t> faults[fault_count];
    // Filled in only at the end of Worker::run, so check_store reads it just for processes that
    // ended with status 0.
    std::atomic<std::int64_t> final_seq[own_keys]; // -1: removed or never written
};

// Fixed in size because it is mapped once, before the forks. Worker w of the whole run owns
// slots[w], with w = process * threads + thread.
struct Board {
    std::array<Slot, max_workers> slots;
};

struct Settings {
    int processes;
    int threads;
    long seconds;
    unsigned int size;
    long stall;
    std::uint64_t seed;
    bool freeze;
    std::string store;
};

// The dot ends the worker number: without it the prefix of worker 1 would also fit the keys of
// worker 12.
std::string own_key(int worker, int k) { return "w" + std::to_string(worker) + "." + std::to_string(k); }
std::string shared_key(int k) { return "s" + std::to_string(k); }
// The two keys that each transaction of a worker writes with one sequence number.
std::string pair_key(int worker, char which) { return "t" + std::to_string(worker) + "." + which; }

// The sequence number of a pair key's value, or -1 when absent or unsound.
std::int64_t seq_of(const std::string &key, const std::optional<std::string> &value) {
    ValueFields fields;
    // parse_value returns no fault for a sound value. Workers number their values from 1, so -1
    // cannot be mistaken for a real sequence number.
    return value && !parse_value(key, *value, &fields) ? fields.seq : -1;
}

// The fault a value read under `key` shows, if any.
std::optional<Fault> value_fault(const std::string &key, const std::string &value, ValueFields *fields = nullptr) {
    const auto fault = parse_value(key, value, fields);
    if (!fault)
        return std::nullopt;
    return *fault == ValueFault::torn ? torn_value : foreign_value;
}

using Listing = std::vector<std::pair<std::string, std::string>>;

// One worker thread: its own keys (only it writes them, so it knows their
// values exactly), the shared keys that everyone writes, and its counters.
class Worker {
  public:
    // The worker number is mixed into the seed, so each worker draws its own sequence and the same
    // seed gives the same draws. How the threads interleave still varies from run to run.
    Worker(const Settings &settings, Slot &slot, int id, Kestrin &store, Kestrin &other)
        : settings_(settings), slot_(slot), id_(id), store_(store), other_(other),
          random_(settings.seed * 1000003 + static_cast<std::uint64_t>(id)) {}

    void run(Clock::time_point until) {
        slot_.tid = static_cast<int>(::syscall(SYS_gettid));
        while (Clock::now() < until) {
            // An exception is counted and the loop goes on, so one failure does not hide later
            // ones. The beat rises either way, which leaves the watchdog to report real hangs
            // only.
            try {
                step();
            } catch (const std::exception &e) {
                fault(unexpected_error, e.what());
            }
            ++slot_.beat;
        }
        slot_.op = -1;
        // This thread has stopped writing, so its keys must still match the model. The sequence
        // numbers go to the board for the parent's check after all processes have ended. The beat
        // stands still meanwhile, so these fetches together must take less than the stall limit.
        for (int k = 0; k < own_keys; ++k) {
            check_own(k, store_.fetch(own_key(id_, k)));
            const auto found = model_.find(k);
            slot_.final_seq[k] = found != model_.end() ? static_cast<std::int64_t>(found->second.first) : -1;
        }
        slot_.done = true;
    }

  private:
    void step() {
        // The ranges give 30% sets of own keys, 10% sets of shared keys, 10% removals, 25% gets,
        // 15% listings, 4% transactions, 4% views and 2% stats. Sets outnumber removals four to
        // one, which tends to keep the store full.
        const unsigned int dice = pick(100);
        if (dice < 30)
            set_own();
        else if (dice < 40)
            set_shared();
        else if (dice < 50)
            rm_own();
        else if (dice < 75)
            get_any();
        else if (dice < 90)
            list();
        else if (dice < 94)
            transaction();
        else if (dice < 98)
            view();
        else
            stat();
    }

    unsigned int pick(unsigned int n) { return static_cast<unsigned int>(random_() % n); }

    // One value in eight gets up to 3999 bytes of padding and the rest up to 199. The mix of sizes
    // fills a small store unevenly and makes sets run out of room.
    std::size_t padding() { return pick(8) == 0 ? pick(4000) : pick(200); }

    // The operation is noted before the store is called, so a worker that hangs in the call is
    // reported with the right name.
    void begin(Op op) {
        slot_.op = op;
        ++slot_.ops[op];
    }

    void fault(Fault kind, const std::string &detail) {
        // The comparison uses the count before the increment, so each worker prints its first
        // three faults of a kind and only counts the rest.
        if (slot_.faults[kind]++ < 3)
            std::fprintf(stderr, "stress: process %d worker %d: %s: %s\n", static_cast<int>(::getpid()), id_,
                         fault_names[kind], detail.c_str());
    }

    void set_own() {
        begin(op_set);
        const int k = static_cast<int>(pick(own_keys));
        const std::string key = own_key(id_, k);
        const std::string value = make_value(key, id_, ++seq_, padding());
        try {
            // set must say "new" exactly when the model lacks the key. The comparison has to come
            // before the model is updated, or the key would look present each time.
            const bool fresh = store_.set(key, value);
            if (fresh != (model_.count(k) == 0))
                fault(wrong_result, "set of " + key + " said " + (fresh ? "new" : "replaced"));
            // Reached only after a successful set. When the store is full the model keeps the old
            // value, so a refused set that damaged the entry shows in a later check_own. The
            // sequence number is used up all the same, so gaps are normal.
            model_[k] = {seq_, value};
        } catch (const bip::bad_alloc &) {
            ++slot_.full;
        }
    }

    void set_shared() {
        begin(op_set);
        // Any worker may write or remove nothing but replace these keys at any moment, so neither
        // the model nor the return value of set can be checked. Readers still test checksum and
        // key.
        const std::string key = shared_key(static_cast<int>(pick(shared_keys)));
        try {
            store_.set(key, make_value(key, id_, ++seq_, padding()));
        } catch (const bip::bad_alloc &) {
            ++slot_.full;
        }
    }

    void rm_own() {
        begin(op_rm);
        const int k = static_cast<int>(pick(own_keys));
        const bool removed = store_.rm(own_key(id_, k));
        // erase returns 1 when the model held the key, so this line updates the model and compares
        // it with the store's answer in one go.
        if (removed != (model_.erase(k) == 1))
            fault(wrong_result, "rm of " + own_key(id_, k) + " said " + (removed ? "removed" : "absent"));
    }

    void check_own(int k, const std::optional<std::string> &value) {
        const auto found = model_.find(k);
        // With no entry in the model, any value is a fault. With one, the optional is compared to
        // the string, and an empty optional counts as different, so a lost key is caught as well.
        if (found == model_.end() ? value.has_value() : value != found->second.second)
            fault(own_key_wrong, own_key(id_, k) + (value ? " holds another value" : " is absent"));
    }

    void get_any() {
        begin(op_get);
        // One third reads an own key against the model, one third a shared key and one third an
        // own key of a random worker. For the last two the right value is unknown here, so only
        // its soundness is checked.
        const unsigned int which = pick(3);
        if (which == 0) {
            const int k = static_cast<int>(pick(own_keys));
            check_own(k, store_.fetch(own_key(id_, k)));
            return;
        }
        const int workers = settings_.processes * settings_.threads;
        const std::string key = which == 1 ? shared_key(static_cast<int>(pick(shared_keys)))
                                           : own_key(static_cast<int>(pick(static_cast<unsigned int>(workers))),
                                                     static_cast<int>(pick(own_keys)));
        const std::string value = store_.get(key);
        // get gives an empty string for a key that is absent, which is normal here because other
        // workers remove their keys.
        if (!value.empty())
            if (auto bad = value_fault(key, value))
                fault(*bad, "get of " + key);
    }

    void list() {
        begin(op_ls);
        const unsigned int which = pick(3);
        // The whole store, this worker's own keys (for worker 3 the pattern is "w3\..*"), or the
        // shared keys.
        const std::string pattern = which == 0 ? "" : which == 1 ? "w" + std::to_string(id_) + "\\..*" : "s.*";
        const bool nested = pick(4) == 0;
        Listing listed;
        store_.ls(
            [&](std::string key, std::string value) {
                // Has to come before the moves below, which leave key and value without their
                // content.
                if (nested)
                    read_inside(key, value);
                listed.emplace_back(std::move(key), std::move(value));
            },
            pattern);
        // Runs after the walk has ended, so other processes do not wait on the lock while the
        // result is examined.
        check_listing(listed, pattern);
    }

    // Inside the walk nothing can change: a read of the key just listed sees
    // the listed value, through either handle; a write is refused.
    void read_inside(const std::string &key, const std::string &value) {
        // Only the counter rises. The slot's current operation stays "ls", so a hang in a nested
        // read is reported under the listing that contains it.
        ++slot_.ops[op_nested];
        Kestrin &handle = pick(2) == 0 ? store_ : other_;
        if (handle.get(key) != value)
            fault(nested_differs, "get of " + key + " inside its own listing");
        // Tried in about one nested read in sixteen. It writes back the value already there, so
        // even a set that is wrongly let through leaves the content alone and the fault is the
        // only trace.
        if (pick(16) == 0) {
            try {
                handle.set(key, value);
                fault(write_not_refused, "set of " + key);
            } catch (const std::logic_error &) {
            }
        }
    }

    void check_listing(const Listing &listed, const std::string &pattern) {
        std::map<int, std::string> own;
        // A new array starts as {0, 0}. If a listing shows only one key of a pair, the other
        // number stays 0, which equals neither a real sequence number nor -1, so check_pair
        // reports it.
        std::map<std::string, std::array<std::int64_t, 2>> pairs;
        const std::string prefix = "w" + std::to_string(id_) + ".";
        for (std::size_t i = 0; i < listed.size(); ++i) {
            const auto &[key, value] = listed[i];
            if (auto bad = value_fault(key, value))
                fault(*bad, "listed " + key);
            if (i > 0) {
                // Strict order means that each name is greater than the one before: zero is a
                // repeated key, and a positive result means the two stand the wrong way round.
                const int order = compare_names(listed[i - 1].first, key);
                if (order == 0)
                    fault(duplicate, key);
                else if (order > 0)
                    fault(out_of_order, listed[i - 1].first + " before " + key);
            }
            // Reads the key number behind the prefix: for worker 3, "w3.12" gives 12.
            if (key.compare(0, prefix.size(), prefix) == 0)
                own[std::atoi(key.c_str() + prefix.size())] = value;
            // A pair key such as "t3.a" has a dot as its last character but one. Cutting off the
            // letter puts both halves under "t3.", with the a key's number first and the b key's
            // second.
            if (key.size() > 2 && key[0] == 't' && key[key.size() - 2] == '.')
                pairs[key.substr(0, key.size() - 1)][key.back() == 'a' ? 0 : 1] = seq_of(key, value);
        }
        for (const auto &[pair, seqs] : pairs)
            check_pair(pair + "a", seqs[0], seqs[1]);
        // Only this thread writes its keys, and it is not writing now.
        if (pattern == "s.*")
            return;
        for (int k = 0; k < own_keys; ++k) {
            const auto listed_value = own.find(k);
            check_own(k, listed_value != own.end() ? std::optional<std::string>(listed_value->second) : std::nullopt);
        }
    }

    // Both keys of the pair in one transaction, then a read of them inside it.
    void transaction() {
        begin(op_txn);
        // Both keys get the same number, and that is what check_pair relies on elsewhere. The
        // padding is drawn separately, so the two values usually differ in size.
        const std::uint64_t seq = ++seq_;
        const std::string a = pair_key(id_, 'a');
        const std::string b = pair_key(id_, 'b');
        try {
            store_.update([&](Kestrin::Txn &txn) {
                txn.set(a, make_value(a, id_, seq, padding()));
                txn.set(b, make_value(b, id_, seq, padding()));
                // The value is not visible outside yet, so this read must be answered with the
                // transaction's own write.
                if (seq_of(a, txn.get(a)) != static_cast<std::int64_t>(seq))
                    fault(half_transaction, "a transaction does not read its own write of " + a);
            });
        } catch (const bip::bad_alloc &) {
            // The second set may run out of room after the first has worked. The first must then
            // not remain alone, or a later view or listing sees two different numbers.
            ++slot_.full;
        }
    }

    // Another worker's pair, seen through one view: from one transaction.
    void view() {
        begin(op_view);
        const int workers = settings_.processes * settings_.threads;
        const int other = static_cast<int>(pick(static_cast<unsigned int>(workers)));
        // Both reads have to go through one view: between two separate gets a transaction could
        // commit and give a false alarm. A pair not written yet gives -1 twice, which counts as
        // equal. The worker drawn may also be this one.
        store_.view([&](Kestrin::View &view) {
            const std::string a = pair_key(other, 'a');
            const std::string b = pair_key(other, 'b');
            check_pair(a, seq_of(a, view.get(a)), seq_of(b, view.get(b)));
        });
    }

    void check_pair(const std::string &key, std::int64_t a, std::int64_t b) {
        if (a != b)
            fault(half_transaction,
                  key + " from transaction " + std::to_string(a) + ", its pair from " + std::to_string(b));
    }

    void stat() {
        begin(op_stat);
        const KestrinStats stats = store_.stat();
        const auto most = static_cast<std::size_t>(settings_.processes * settings_.threads * own_keys + shared_keys);
        if (stats.entries > most || stats.free_bytes >= stats.size || stats.size != settings_.size)
            fault(wrong_result, "stat reports " + std::to_string(stats.entries) + " entries, " +
                                    std::to_string(stats.free_bytes) + " free of " + std::to_string(stats.size));
    }

    const Settings &settings_;
    Slot &slot_;
    int id_;
    Kestrin &store_;
    Kestrin &other_;
    // Owned by this worker alone, like the two members below, so none of them needs a lock
    // although the threads share the store handles.
    std::mt19937_64 random_;
    std::uint64_t seq_ = 0;
    // The sequence number and value of the last successful set for each own key, with removed keys
    // erased. This is what the store is compared with.
    std::map<int, std::pair<std::uint64_t, std::string>> model_;
};

// Takes the store lock and never lets go: the watchdog must catch it.
[[noreturn]] void freeze(const Settings &settings) {
    Segment raw(bip::open_only, settings.store.c_str());
    // Takes the mutex inside the segment directly, so no handle's timeout or clean-up gets
    // involved. The loop keeps `raw` alive, and with it the mapping that holds the lock.
    raw.find<Kestrin::SharedLock>("__magic__").first->mutex.lock();
    for (;;)
        ::pause();
}

int worker_process(const Settings &settings, Board &board, int process) {
    // Opened after the fork, so each process has its own mapping. The threads of one process share
    // both handles, and the second lets nested reads go through a handle other than the one that
    // walks.
    Kestrin store(settings.store, settings.size, ReadWrite);
    Kestrin other(settings.store, settings.size, ReadWrite);
    const auto until = Clock::now() + std::chrono::seconds(settings.seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < settings.threads; ++t) {
        // Numbers run through all processes: with three threads each, process 2 has workers 6, 7
        // and 8. watch() and check_store() get back to the process by dividing by the thread
        // count.
        const int id = process * settings.threads + t;
        // `id` is copied because it belongs to the loop body and is gone by the time the thread
        // may read it.
        threads.emplace_back([&, id] {
            if (settings.freeze && id == 0) {
                // The frozen thread does not reach Worker::run, so it has to report its thread
                // number itself. Its beat stays at 0, which is what the watchdog should notice.
                board.slots[0].tid = static_cast<int>(::syscall(SYS_gettid));
                freeze(settings);
            }
            Worker(settings, board.slots[static_cast<std::size_t>(id)], id, store, other).run(until);
        });
    }
    for (auto &thread : threads)
        thread.join();
    // Turns faults into exit status 1 after the threads have ended, so main fails the run and
    // check_store leaves this process's keys out.
    for (int t = 0; t < settings.threads; ++t)
        for (const auto &count : board.slots[static_cast<std::size_t>(process * settings.threads + t)].faults)
            if (count != 0)
                return 1;
    return 0;
}

// Returns an empty string when the file cannot be opened. It reads up to the end of the stream and
// does not ask for a size first, since files under /proc report a size of 0.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Where a stuck process is: each thread's wait channel and kernel stack, and
// the user-space stacks from gdb.
void describe(pid_t pid) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    // The process may have ended meanwhile, in which case the directory cannot be opened and this
    // part is left out.
    if (DIR *dir = ::opendir(task.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const std::string base = task + "/" + entry->d_name;
            std::fprintf(stderr, "watchdog: process %d thread %s wchan %s\n", static_cast<int>(pid), entry->d_name,
                         read_file(base + "/wchan").c_str());
            // The kernel stack is usually readable by root only; for others the text is empty and
            // nothing is printed.
            const std::string stack = read_file(base + "/stack");
            if (!stack.empty())
                std::fprintf(stderr, "%s", stack.c_str());
        }
        ::closedir(dir);
    }
    // The time limit keeps a hanging debugger from hanging the watchdog. The order of the
    // redirections matters: the backtrace goes to this program's stderr first, and only then is
    // gdb's own stderr thrown away. Turned round, both would vanish.
    const std::string gdb = "timeout 60 gdb -batch -nx -p " + std::to_string(pid) +
                            " -ex 'thread apply all bt' </dev/null 1>&2 2>/dev/null";
    if (std::system(gdb.c_str()) != 0)
        std::fprintf(stderr, "watchdog: no gdb backtrace of process %d (is gdb installed?)\n", static_cast<int>(pid));
}

struct Child {
    pid_t pid;
    int process;
    bool running;
    // The raw status from waitpid, to be taken apart with WIFEXITED and WEXITSTATUS. It means
    // something only once the process has been reaped.
    int status;
};

// Waits for the workers; fails the run when one stops making progress.
bool watch(const Settings &settings, Board &board, std::vector<Child> &children) {
    const int workers = settings.processes * settings.threads;
    std::vector<std::uint64_t> last(static_cast<std::size_t>(workers), 0);
    // When each worker was last seen to move. It starts at the present time, so a worker that does
    // not even get going is caught as well.
    std::vector<Clock::time_point> since(static_cast<std::size_t>(workers), Clock::now());
    const auto stall = std::chrono::seconds(settings.stall);
    for (;;) {
        bool any = false;
        for (auto &child : children) {
            // WNOHANG returns the pid once the child has ended and 0 while it runs. Clearing
            // `running` keeps a reaped child from being waited for again, and its status stays for
            // main.
            if (child.running && ::waitpid(child.pid, &child.status, WNOHANG) == child.pid)
                child.running = false;
            any = any || child.running;
        }
        // All processes have ended by themselves. Whether they ended well is for main to judge
        // from the stored status.
        if (!any)
            return true;
        const auto now = Clock::now();
        bool stalled = false;
        for (int w = 0; w < workers; ++w) {
            Slot &slot = board.slots[static_cast<std::size_t>(w)];
            const std::uint64_t beat = slot.beat;
            // The clock starts afresh when the beat has moved, when the worker is done, or when
            // its process has ended. Only a live worker that stands still lets the time grow.
            if (beat != last[static_cast<std::size_t>(w)] || slot.done ||
                !children[static_cast<std::size_t>(w / settings.threads)].running) {
                last[static_cast<std::size_t>(w)] = beat;
                since[static_cast<std::size_t>(w)] = now;
            }
            stalled = stalled || now - since[static_cast<std::size_t>(w)] >= stall;
        }
        // Once one worker is stuck, every worker still waiting is named.
        std::vector<pid_t> stuck;
        for (int w = 0; stalled && w < workers; ++w) {
            const Slot &slot = board.slots[static_cast<std::size_t>(w)];
            const Child &child = children[static_cast<std::size_t>(w / settings.threads)];
            const auto waited = std::chrono::duration<double>(now - since[static_cast<std::size_t>(w)]).count();
            // Leaves out workers that were moving until just now. The one that set off the alarm
            // has waited for the whole stall limit, which is at least one second, so `stuck`
            // cannot stay empty after a stall.
            if (waited < 0.5)
                continue;
            const int op = slot.op;
            std::fprintf(stderr, "watchdog: process %d worker %d (thread %d) stuck for %.1f s in %s\n",
                         static_cast<int>(child.pid), w, slot.tid.load(), waited,
                         op >= 0 && op < op_count ? op_names[op] : "its start or end");
            // Workers of one process have neighbouring numbers, so a look at the last pid is
            // enough to keep each process in the list once.
            if (stuck.empty() || stuck.back() != child.pid)
                stuck.push_back(child.pid);
        }
        if (!stuck.empty()) {
            // The stacks have to be taken before the kill below, while the processes are still
            // there.
            for (const pid_t pid : stuck)
                describe(pid);
            // All running processes are killed, not just the stuck ones, since the run has failed
            // and the others may depend on the same lock. Waiting for each fills in its status and
            // leaves no zombie.
            for (auto &child : children)
                if (child.running) {
                    ::kill(child.pid, SIGKILL);
                    ::waitpid(child.pid, &child.status, 0);
                    child.running = false;
                }
            return false;
        }
        ::usleep(100 * 1000);
    }
}

// After the run: the whole store in order, every value sound, and every own
// key as its worker last left it (where its process ended well).
std::uint64_t check_store(const Settings &settings, Board &board, const std::vector<Child> &children) {
    Kestrin store(settings.store, settings.size, ReadOnly);
    std::map<std::string, std::string> seen;
    std::string previous;
    std::uint64_t faults = 0;
    store.ls([&](std::string key, std::string value) {
        // The first key has nothing before it to compare with. Zero counts as a fault too, so a
        // repeated key is caught along with a wrong order.
        if (!seen.empty() && compare_names(previous, key) >= 0) {
            std::fprintf(stderr, "stress: final listing: %s before %s\n", previous.c_str(), key.c_str());
            ++faults;
        }
        if (auto bad = value_fault(key, value)) {
            std::fprintf(stderr, "stress: final listing: %s: %s\n", key.c_str(), fault_names[*bad]);
            ++faults;
        }
        previous = key;
        seen[key] = std::move(value);
    });
    for (int w = 0; w < settings.processes * settings.threads; ++w) {
        const int status = children[static_cast<std::size_t>(w / settings.threads)].status;
        // A process that died or found faults may not have written its final numbers, so a
        // comparison would report keys as lost for no reason.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            continue;
        for (int k = 0; k < own_keys; ++k) {
            const std::int64_t expected = board.slots[static_cast<std::size_t>(w)].final_seq[k];
            const auto found = seen.find(own_key(w, k));
            ValueFields parsed;
            // A damaged value counts as not present, and `parsed` is used only when the value is
            // sound.
            const bool present = found != seen.end() && !value_fault(found->first, found->second, &parsed);
            // The first part catches a key that is there but should be gone, or the reverse:
            // expected 12 and absent is a fault, expected -1 and absent is not. The second catches
            // a sound value with another number or from another writer.
            if ((expected < 0) != !present || (present && (parsed.seq != expected || parsed.writer != w))) {
                std::fprintf(stderr, "stress: %s: %s\n", own_key(w, k).c_str(), fault_names[lost_at_end]);
                // Added to the worker's slot so that the totals in main include it. For that,
                // check_store has to run before main sums the slots.
                ++board.slots[static_cast<std::size_t>(w)].faults[lost_at_end];
                ++faults;
            }
        }
    }
    return faults;
}

// Segment and semaphore are separate objects, and both have to go. Failures are ignored, since
// before the run there is normally nothing to remove.
void remove_store(const std::string &name) {
    bip::shared_memory_object::remove(name.c_str());
    ::sem_unlink(("/" + name).c_str());
}

} // namespace

int main() {
    Settings settings{};
    settings.seconds = setting("KESTRIN_STRESS_SECONDS", 5);
    settings.processes = static_cast<int>(setting("KESTRIN_STRESS_PROCESSES", 4));
    settings.threads = static_cast<int>(setting("KESTRIN_STRESS_THREADS", 3));
    settings.size = static_cast<unsigned int>(setting("KESTRIN_STRESS_SIZE", 96 * 1024));
    // The time scale applies to the default alone: with a scale of 3 an unset limit becomes 90
    // seconds, while KESTRIN_STRESS_STALL=10 stays at 10.
    settings.stall = setting("KESTRIN_STRESS_STALL", 30 * std::max(1L, setting("KESTRIN_TEST_TIME_SCALE", 1)));
    settings.seed = static_cast<std::uint64_t>(setting("KESTRIN_STRESS_SEED", static_cast<long>(::time(nullptr))));
    settings.freeze = setting("KESTRIN_STRESS_FREEZE", 0) != 0;
    // The process id keeps runs that go on at the same time from sharing a store.
    settings.store = "kestrin-stress-" + std::to_string(::getpid());
    // Unusable settings end the program with 2 and not 1, as does a failed mmap below, so they can
    // be told from a failed check.
    if (settings.processes < 1 || settings.threads < 1 || settings.processes > max_processes ||
        settings.processes * settings.threads > max_workers || settings.seconds < 0 || settings.stall < 1) {
        std::fprintf(stderr, "stress: at most %d processes and %d workers in all\n", max_processes, max_workers);
        return 2;
    }
    std::printf("stress: %d processes x %d threads for %ld s on a %u-byte store, seed %llu\n", settings.processes,
                settings.threads, settings.seconds, settings.size, static_cast<unsigned long long>(settings.seed));
    // Emptied before the forks so that no child inherits buffered text, and so that the seed can
    // be read while the run is still going.
    std::fflush(stdout);

    // An anonymous shared mapping made before the forks is the same memory in all the processes,
    // so the parent sees the workers' counters even after they have been killed.
    void *shared = ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        std::perror("stress: mmap");
        return 2;
    }
    // Placement new begins the life of the atomics in the raw mapping and sets them to zero. The
    // mapping stays until the program ends, so nothing destroys or unmaps it.
    Board &board = *new (shared) Board();
    for (auto &slot : board.slots)
        slot.op = -1;
    // The store is made anew and closed again before the forks, so the workers find it in place
    // and the parent holds no handle that they would inherit.
    remove_store(settings.store);
    { Kestrin create(settings.store, settings.size, ReadWrite); }

    const auto started = Clock::now();
    std::vector<Child> children;
    for (int p = 0; p < settings.processes; ++p) {
        // Noted before the fork for the check in the child. The death signal works only from the
        // prctl call on, so a parent that died before it would go unnoticed; a changed getppid
        // shows that, and the child gives up.
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(3);
            // Stays 1 when worker_process throws. The child leaves through _exit, so it neither
            // runs the parent's exit handlers nor carries on with the rest of main.
            int code = 1;
            try {
                code = worker_process(settings, board, p);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "stress: process %d: %s\n", static_cast<int>(::getpid()), e.what());
            }
            ::_exit(code);
        }
        children.push_back({pid, p, pid > 0, 0});
    }

    const bool finished = watch(settings, board, children);
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    bool ok = finished;
    // After a stall the killed processes fail this test too, but the watchdog has already
    // described them, so the message is kept for runs that ended by themselves.
    for (const auto &child : children)
        if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0) {
            ok = false;
            if (finished)
                std::fprintf(stderr, "stress: process %d ended with status %d\n", static_cast<int>(child.pid),
                             child.status);
        }
    // Left out after a stall: a killed process may have held the store lock, and the listing would
    // then wait for it without end.
    if (finished && check_store(settings, board, children) != 0)
        ok = false;
    remove_store(settings.store);

    std::uint64_t ops[op_count] = {};
    std::uint64_t faults[fault_count] = {};
    std::uint64_t full = 0;
    std::uint64_t total = 0;
    // The workers have ended, so the counters no longer change and the sums agree with each other.
    // The faults added by check_store are in them by now.
    for (int w = 0; w < settings.processes * settings.threads; ++w) {
        const Slot &slot = board.slots[static_cast<std::size_t>(w)];
        for (int i = 0; i < op_count; ++i)
            ops[i] += slot.ops[i];
        for (int i = 0; i < fault_count; ++i)
            faults[i] += slot.faults[i];
        full += slot.full;
    }
    for (const auto count : ops)
        total += count;
    std::printf("stress: %.1f s, %d processes, %llu operations:", took, settings.processes,
                static_cast<unsigned long long>(total));
    for (int i = 0; i < op_count; ++i)
        std::printf(" %s %llu%s", op_names[i], static_cast<unsigned long long>(ops[i]), i + 1 < op_count ? "," : "");
    std::printf("; %llu sets refused for want of room\n", static_cast<unsigned long long>(full));
    std::printf("stress: failures:");
    bool none = true;
    for (int i = 0; i < fault_count; ++i)
        if (faults[i] != 0) {
            std::printf(" %s %llu;", fault_names[i], static_cast<unsigned long long>(faults[i]));
            none = false;
        }
    std::printf("%s%s\n", none ? " none" : "", finished ? "" : " and a stuck process (see the watchdog above)");
    // Both conditions are needed: `none` covers the faults counted in the slots, while `ok` covers
    // stalls, bad exits and disorder in the final listing, which no slot records.
    return ok && none ? 0 : 1;
}
