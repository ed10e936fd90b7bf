#include "deep_stack.hpp"

#include <cstddef>
#include <exception>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

// The sanitizers cannot follow a stack this deep: AddressSanitizer refuses to
// clean up after an exception on a stack over 64 MiB and then reports false
// errors, and ThreadSanitizer faults on it even when told of the switches.
// Under them the work runs on the caller's stack, where the matcher's meter
// turns a too-deep match into std::regex_error instead of a crash.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRIN_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define KESTRIN_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KESTRIN_ASAN)
#define KESTRIN_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(KESTRIN_TSAN)
#define KESTRIN_TSAN 1
#endif

namespace kestrin_detail {

namespace {

// Some hundreds of bytes per character of the key, for the longest key.
constexpr std::size_t deep_stack_size = std::size_t{128} << 20;

struct Job {
    const std::function<void()> *work;
    const char *floor;
    std::exception_ptr error;
    ucontext_t caller;
    ucontext_t callee;
};

// makecontext passes only int arguments; the job travels beside them.
thread_local Job *current_job = nullptr;

void run_job() {
    Job *job = current_job;
    try {
        (*job->work)();
    } catch (...) {
        job->error = std::current_exception();
    }
}

class Mapping {
  public:
    explicit Mapping(std::size_t size)
        : size_(size), base_(::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0)) {}
    ~Mapping() {
        if (ok())
            ::munmap(base_, size_);
    }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    Mapping(Mapping &&) = delete;
    Mapping &operator=(Mapping &&) = delete;

    bool ok() const { return base_ != MAP_FAILED; }
    void *base() const { return base_; }

  private:
    std::size_t size_;
    void *base_;
};

} // namespace

#if defined(KESTRIN_ASAN) || defined(KESTRIN_TSAN)
void on_deep_stack(const std::function<void()> &work) { work(); }
#else
void on_deep_stack(const std::function<void()> &work) {
    const Mapping stack(deep_stack_size);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // The lowest page stays inaccessible, so an overflow faults instead of
    // writing over whatever lies below.
    if (!stack.ok() || ::mprotect(stack.base(), page, PROT_NONE) != 0) {
        work();
        return;
    }
    Job job{&work, static_cast<const char *>(stack.base()) + page, nullptr, {}, {}};
    if (::getcontext(&job.callee) != 0) {
        work();
        return;
    }
    job.callee.uc_stack.ss_sp = static_cast<char *>(stack.base()) + page;
    job.callee.uc_stack.ss_size = deep_stack_size - page;
    job.callee.uc_link = &job.caller;
    ::makecontext(&job.callee, run_job, 0);

    Job *outer = current_job;
    current_job = &job;
    const int switched = ::swapcontext(&job.caller, &job.callee);
    current_job = outer;
    if (switched != 0)
        work();
    else if (job.error)
        std::rethrow_exception(job.error);
}

#endif

const char *deep_stack_floor() { return current_job != nullptr ? current_job->floor : nullptr; }

} // namespace kestrin_detail
