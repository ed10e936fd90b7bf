// The holds of the store lock in progress on this thread (walks of ls, views
// and transactions), so that a call from inside one on the same store reads
// under that hold instead of asking for the store lock again (which could
// deadlock), and a write raises instead.
#ifndef KESTRIN_WALK_HPP
#define KESTRIN_WALK_HPP

#include "names.hpp"

#include <string>
#include <string_view>
#include <unistd.h>

namespace kestrin_detail {

struct Pending;

// This process's id, kept up to date across fork without a system call for
// every look.
pid_t process_id();

// One hold in progress, linked to the hold it runs inside (if any). A walk or
// view inside a transaction carries the transaction's writes, so that its
// reads see them. A child forked inside a callback inherits the record but
// not the hold, so a record counts only in the process that made it.
class Walk {
  public:
    explicit Walk(const std::string &name, const Pending *pending = nullptr)
        : id_(store_id(name)), pid_(process_id()), pending_(pending), outer_(innermost_) {
        if (pending_ == nullptr)
            if (const Walk *enclosing = innermost(name))
                pending_ = enclosing->pending_;
        innermost_ = this;
    }
    ~Walk() { innermost_ = outer_; }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;
    Walk(Walk &&) = delete;
    Walk &operator=(Walk &&) = delete;

    // The innermost hold of the store `name` on this thread, or null. Costs
    // one thread-local load when no hold is in progress.
    static const Walk *innermost(const std::string &name) {
        if (innermost_ == nullptr)
            return nullptr;
        const std::string_view id = store_id(name);
        const pid_t pid = process_id();
        for (const Walk *w = innermost_; w != nullptr; w = w->outer_)
            if (w->id_ == id && w->pid_ == pid)
                return w;
        return nullptr;
    }

    // True when this thread is inside a hold of the store `name`.
    static bool active(const std::string &name) { return innermost(name) != nullptr; }

    // The writes of the transaction this hold belongs to, or null.
    static const Pending *pending(const std::string &name) {
        const Walk *w = innermost(name);
        return w != nullptr ? w->pending_ : nullptr;
    }

  private:
    std::string_view id_;
    pid_t pid_;
    const Pending *pending_;
    Walk *outer_;
    static thread_local Walk *innermost_ __attribute__((tls_model("initial-exec")));
};

} // namespace kestrin_detail

#endif
