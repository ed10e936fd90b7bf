// The walks of ls in progress on this thread, so that a call from inside a
// callback on the same store reads under the walk's hold instead of asking
// for the store lock again (which could deadlock).
#ifndef KESTRIN_WALK_HPP
#define KESTRIN_WALK_HPP

#include "names.hpp"

#include <string>
#include <string_view>
#include <unistd.h>

namespace kestrin_detail {

// One walk in progress, linked to the walk it runs inside (if any). A child
// forked inside a callback inherits the record but not the hold, so a record
// counts only in the process that made it.
class Walk {
  public:
    explicit Walk(const std::string &name) : id_(store_id(name)), pid_(::getpid()), outer_(innermost_) {
        innermost_ = this;
    }
    ~Walk() { innermost_ = outer_; }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;
    Walk(Walk &&) = delete;
    Walk &operator=(Walk &&) = delete;

    // True when this thread is inside a walk of the store `name`. Costs one
    // thread-local load when no walk is in progress.
    static bool active(const std::string &name) {
        if (innermost_ == nullptr)
            return false;
        const std::string_view id = store_id(name);
        const pid_t pid = ::getpid();
        for (const Walk *w = innermost_; w != nullptr; w = w->outer_)
            if (w->id_ == id && w->pid_ == pid)
                return true;
        return false;
    }

  private:
    std::string_view id_;
    pid_t pid_;
    Walk *outer_;
    static thread_local Walk *innermost_ __attribute__((tls_model("initial-exec")));
};

} // namespace kestrin_detail

#endif
