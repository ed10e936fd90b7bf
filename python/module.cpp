// kestrin._kestrin: the handle that kestrin.Store (kestrin/__init__.py)
// builds the mapping on. Every call that takes the store lock or copies a
// value runs with the GIL released.
#include "names.hpp"

#include <kestrin.hpp>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace bip = boost::interprocess;
namespace py = pybind11;
using kestrin_detail::store_message;

namespace {

// Wraps a Kestrin object for Python in two layers: Handle makes one-shot calls, and SessionHandle
// drives a Session, which keeps a view or a transaction open on a thread of its own. A method
// turns its Python arguments into C++ strings or buffer views while it has the GIL, runs the
// library call through guarded, and builds the Python result once the GIL is back. A Session and
// its thread share one mutex and one condition variable, over which requests and their results
// pass. The exception object below is filled in by the module initialiser, which has to run before
// guarded can raise it.
py::object store_full_error;

// Needs the GIL. The error is set in the interpreter first, because py::error_already_set picks up
// the pending error when it is constructed, and pybind11 hands it back when the exception reaches
// the Python caller.
[[noreturn]] void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

[[noreturn]] void raise_os_error(int code, const std::string &message) {
    // OSError(errno, text) becomes the subclass of the errno, such as
    // FileNotFoundError or PermissionError.
    const py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(code, message);
    // The class is read back from the object just built: with ENOENT the constructor call returns
    // a FileNotFoundError, and that is the type raised.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// Gives a message the store's name and the operation unless it already starts with the store's
// prefix, so the name is not printed twice. For operation "get" and text "x", the part after the
// prefix is "get failed: x".
std::string named(const std::string &store, const char *operation, const std::string &what) {
    // Starting rfind at position 0 makes it a pure prefix test: a prefix further inside the text
    // does not count.
    return what.rfind(store_message(store, ""), 0) == 0
               ? what
               : store_message(store, std::string(operation) + " failed: " + what);
}

// Runs `call` without the GIL and raises what it throws as the Python
// exception a user expects, its message naming the store.
template <class Call> auto guarded(const std::string &store, const char *operation, Call &&call) {
    // The release object lives inside the try block, so unwinding destroys it and takes the GIL
    // back before a handler runs. The handlers can therefore use the Python API, while `call`
    // itself must not touch Python objects.
    try {
        const py::gil_scoped_release released;
        return call();
    } catch (const KestrinAccessError &e) {
        raise(PyExc_PermissionError, e.what());
    } catch (const KestrinTimeout &e) {
        // KestrinTimeout becomes the built-in TimeoutError, so Python code can catch it without
        // importing a class from this module.
        raise(PyExc_TimeoutError, e.what());
    } catch (const bip::bad_alloc &) {
        // This handler must stay above the one for interprocess_exception, its base class, or a
        // full store would be reported as an OSError.
        raise(store_full_error.ptr(), named(store, operation, "no room in the store"));
    } catch (const bip::interprocess_exception &e) {
        // A size error is the caller's argument being too small, not a refusal by the system, so
        // it is a ValueError. Other segment errors keep the system's own error code.
        if (e.get_error_code() == bip::size_error)
            raise(PyExc_ValueError, named(store, operation, "the size is below the segment library's minimum"));
        raise_os_error(e.get_native_error(), named(store, operation, e.what()));
    } catch (const std::regex_error &e) {
        raise(PyExc_ValueError, named(store, operation, std::string("bad pattern: ") + e.what()));
    } catch (const std::length_error &e) {
        raise(PyExc_ValueError, named(store, operation, e.what()));
    } catch (const std::invalid_argument &e) {
        raise(PyExc_ValueError, named(store, operation, e.what()));
    } catch (const std::out_of_range &e) {
        raise(PyExc_OverflowError, named(store, operation, e.what()));
    } catch (const std::bad_alloc &) {
        // The process heap ran out, which is different from a full store. pybind11 turns
        // std::bad_alloc into MemoryError by itself, and passing it on avoids building a message
        // when memory is short.
        throw;
    } catch (const std::exception &e) {
        // The last resort, which also receives the std::logic_error thrown here for an ended
        // session or a write in a view: both reach Python as RuntimeError.
        raise(PyExc_RuntimeError, named(store, operation, e.what()));
    }
}

// A key: bytes as they are, str as UTF-8.
std::string key_of(const py::handle &key) {
    // The length is passed along, so zero bytes inside a key are kept. Patterns go through this
    // function too, and get the same types and the same TypeError.
    if (PyBytes_Check(key.ptr()) != 0)
        return std::string(PyBytes_AS_STRING(key.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(key.ptr())));
    if (PyUnicode_Check(key.ptr()) != 0) {
        Py_ssize_t size = 0;
        // The text belongs to the str object, so it is copied into a std::string that can be used
        // without the GIL. A str with a lone surrogate has no UTF-8 form: the call returns null
        // with the Python error already set.
        const char *text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (text == nullptr)
            throw py::error_already_set();
        return std::string(text, static_cast<std::size_t>(size));
    }
    raise(PyExc_TypeError, std::string("a key is str or bytes, not ") + Py_TYPE(key.ptr())->tp_name);
}

// The bytes of a value: any contiguous bytes-like object but str, kept
// exported (so that it cannot change size) while the view is used.
struct Bytes {
    // Releasing the buffer needs the GIL, so a Bytes must be destroyed outside the lambda given to
    // guarded. The methods below keep it as a local that outlives that call.
    py::buffer_info info;
    std::string_view view;
};

// Checks the type before asking for the buffer, so that a wrong argument gets a message about
// values. The result can be moved: the view points at the exporter's memory, not into the struct.
Bytes bytes_of(const py::object &value) {
    if (PyUnicode_Check(value.ptr()) != 0)
        raise(PyExc_TypeError, "a value is bytes (or another bytes-like object), not str: encode it");
    // None stops here with a TypeError, so it cannot stand for an absent value in compare_and_set.
    if (PyObject_CheckBuffer(value.ptr()) == 0)
        raise(PyExc_TypeError, std::string("a value is bytes, not ") + Py_TYPE(value.ptr())->tp_name);
    Bytes bytes{py::reinterpret_borrow<py::buffer>(value).request(), {}};
    // A sliced view such as memoryview(b"abcdef")[::2] exports its bytes with gaps between them.
    // Reading it as one run from its first byte would give "abc" instead of "ace".
    if (PyBuffer_IsContiguous(bytes.info.view(), 'C') == 0)
        raise(PyExc_TypeError, "a value is a contiguous bytes-like object");
    // The size counts items, not bytes: an array of three 4-byte integers has size 3 and itemsize
    // 4, which makes a view of 12 bytes.
    bytes.view = std::string_view(static_cast<const char *>(bytes.info.ptr),
                                  static_cast<std::size_t>(bytes.info.size * bytes.info.itemsize));
    return bytes;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// An absent key becomes None, while a key with an empty value becomes b"", so Python can tell them
// apart.
py::object optional_bytes(const std::optional<std::string> &value) {
    return value ? py::object(py::bytes(*value)) : py::object(py::none());
}

py::list entry_list(const Entries &entries) {
    py::list list;
    for (const auto &[key, value] : entries)
        list.append(py::make_tuple(py::bytes(key), py::bytes(value)));
    return list;
}

// A view or a write transaction that stays open across Python statements
// (a with block). The library runs views and transactions as calls, so the
// call runs on a thread of its own, which holds the store lock and serves
// the Python thread's requests one at a time until told to end. Ending a
// write transaction without commit makes the call throw, which writes
// nothing.
class Session {
  public:
    using Work = std::function<void(Kestrin::View *, Kestrin::Txn *)>;

    // Returns only once the session's thread holds the store lock or has failed to get it, so a
    // timeout is raised here and not at the first request.
    Session(std::shared_ptr<Kestrin> store, std::string name, bool write)
        : store_(std::move(store)), name_(std::move(name)), write_(write) {
        // Waiting with the GIL released lets other Python threads run, among them one that may
        // have to finish its own session before this lock is free.
        guarded(name_, write_ ? "transaction" : "view", [&] {
            thread_ = std::thread([this] { run(); });
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return state_ != Starting; });
            if (state_ == Ended) {
                // The call failed before it held the lock (a timeout, a
                // read-only handle...).
                lock.unlock();
                // The destructor does not run for an object whose constructor throws, and
                // destroying a std::thread that is still joinable ends the program. The thread
                // needs the mutex to finish, so the lock is dropped before the join.
                thread_.join();
                std::rethrow_exception(error_);
            }
            return 0;
        });
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    Session(Session &&) = delete;
    Session &operator=(Session &&) = delete;
    // A session dropped without finish is ended as if by finish(false), so an abandoned
    // transaction is not committed. An error left over from ending it is not raised.
    ~Session() {
        if (thread_.joinable()) {
            const py::gil_scoped_release released;
            end(false);
        }
    }

    // Runs `work` on the session's thread, under its hold.
    void call(const char *operation, const Work &work) {
        // Hands over a pointer to `work` and blocks until the session's thread sets it back to
        // null. That wait is what keeps the caller's lambda, and the locals it captures by
        // reference, alive while the other thread uses them.
        guarded(name_, operation, [&] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (state_ != Open)
                throw std::logic_error(store_message(name_, std::string(operation) + " refused: the " +
                                                                (write_ ? "transaction" : "view") + " has ended"));
            work_ = &work;
            // Cleared for each request, so that a failure of an earlier one is not raised again.
            reply_ = nullptr;
            changed_.notify_all();
            changed_.wait(lock, [&] { return work_ == nullptr; });
            // The exception was caught on the session's thread. It is thrown again here so that
            // guarded translates it on the thread that called from Python.
            if (reply_)
                std::rethrow_exception(reply_);
            return 0;
        });
    }

    // Ends the session: a write transaction commits when `commit` says so.
    // Raises what the commit raised.
    void finish(bool commit) {
        // The commit happens on the session's thread after serve returns, so its outcome is known
        // only after the join inside end. Reading error_ without the mutex is sound because the
        // join orders it after the thread's last write.
        guarded(name_, write_ ? "commit" : "view", [&] {
            end(commit);
            // The exchange empties error_, so calling finish again finds no thread to join and no
            // error, and returns quietly.
            if (error_)
                std::rethrow_exception(std::exchange(error_, nullptr));
            return 0;
        });
    }

  private:
    // The state moves forward only: serve sets Open, end sets Ending and run sets Ended. A session
    // whose library call fails before serve starts goes from Starting straight to Ended. Changes
    // are made under mutex_ and followed by a notify.
    enum State { Starting, Open, Ending, Ended };
    // Carries a rollback out through the library's update. It is private to this class, so run can
    // tell an intended rollback from a real failure.
    struct Abort {};

    void end(bool commit) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // Only the first end of an open session counts. Later calls, such as the destructor's
            // after finish(true), cannot change the commit decision.
            if (state_ == Open) {
                commit_ = commit;
                state_ = Ending;
                changed_.notify_all();
            }
        }
        // The join comes after the lock is released, because run takes the same mutex to record
        // Ended: joining while holding it would deadlock.
        if (thread_.joinable())
            thread_.join();
    }

    // Runs inside the library's view or update call, so returning from here is what ends the hold.
    // One of the two pointers is null, and that tells a request which kind of session it is in.
    void serve(Kestrin::View *view, Kestrin::Txn *txn) {
        std::unique_lock<std::mutex> lock(mutex_);
        state_ = Open;
        changed_.notify_all();
        for (;;) {
            changed_.wait(lock, [&] { return work_ != nullptr || state_ == Ending; });
            // A request that is already waiting is served before an end is acted on, so its caller
            // is not left blocked.
            if (work_ == nullptr)
                break;
            // The exception is kept for the caller instead of leaving the loop, so one failed
            // request does not end the session or roll back its earlier writes.
            try {
                (*work_)(view, txn);
            } catch (...) {
                reply_ = std::current_exception();
            }
            work_ = nullptr;
            changed_.notify_all();
        }
        // Returning normally tells update to commit, so leaving without a commit has to be an
        // exception. A view has nothing to undo and just returns.
        if (txn != nullptr && !commit_)
            throw Abort{};
    }

    // The body of the session's thread. An exception that left it would end the program, so all
    // are caught: Abort counts as success and others are kept for the constructor or finish.
    void run() {
        std::exception_ptr error;
        try {
            if (write_)
                store_->update([&](Kestrin::Txn &txn) { serve(nullptr, &txn); });
            else
                store_->view([&](Kestrin::View &view) { serve(&view, nullptr); });
        } catch (const Abort &) {
        } catch (...) {
            error = std::current_exception();
        }
        // serve has released the mutex by now, whether it returned or threw, so it can be locked
        // again here.
        const std::lock_guard<std::mutex> lock(mutex_);
        error_ = error;
        state_ = Ended;
        changed_.notify_all();
    }

    // The session's own reference: closing the Handle does not destroy the Kestrin object under a
    // running view or transaction.
    std::shared_ptr<Kestrin> store_;
    std::string name_;
    bool write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = Starting;
    bool commit_ = false;
    const Work *work_ = nullptr;
    std::exception_ptr reply_;
    std::exception_ptr error_;
    std::thread thread_;
};

// What Python calls on a session.
class SessionHandle {
  public:
    // Session can be neither copied nor moved, since its thread uses its address. The unique_ptr
    // lets this handle be moved into the object Python owns.
    SessionHandle(std::shared_ptr<Kestrin> store, const std::string &name, bool write)
        : session_(std::make_unique<Session>(std::move(store), name, write)) {}

    py::object get(const py::handle &key) {
        const std::string k = key_of(key);
        std::optional<std::string> value;
        // The lambda runs on the session's thread and writes to this frame's locals. It works on
        // C++ values only, because that thread does not have the GIL.
        session_->call("get", [&](Kestrin::View *view, Kestrin::Txn *txn) {
            value = view != nullptr ? view->get(k) : txn->get(k);
        });
        return optional_bytes(value);
    }

    py::list items(const py::handle &pattern, bool values) {
        const std::string p = key_of(pattern);
        Entries entries;
        session_->call("ls", [&](Kestrin::View *view, Kestrin::Txn *txn) {
            const auto collect = [&](std::string_view key, std::string_view value) {
                // The views are copied into strings during the walk, and the values only if the
                // caller asked for them, which saves copying large values when just the keys are
                // wanted.
                entries.emplace_back(std::string(key), values ? std::string(value) : std::string());
            };
            if (view != nullptr)
                view->ls(collect, p);
            else
                txn->ls(collect, p);
        });
        if (values)
            return entry_list(entries);
        py::list keys;
        for (const auto &entry : entries)
            keys.append(py::bytes(entry.first));
        return keys;
    }

    bool set(const py::handle &key, const py::object &value) {
        const std::string k = key_of(key);
        const Bytes bytes = bytes_of(value);
        bool fresh = false;
        session_->call("set", [&](Kestrin::View *, Kestrin::Txn *txn) { fresh = writer(txn).set(k, bytes.view); });
        return fresh;
    }

    bool rm(const py::handle &key) {
        const std::string k = key_of(key);
        bool removed = false;
        session_->call("rm", [&](Kestrin::View *, Kestrin::Txn *txn) { removed = writer(txn).rm(k); });
        return removed;
    }

    void finish(bool commit) { session_->finish(commit); }

  private:
    // Throws on the session's thread when the session is a view. call brings the exception back,
    // and the session stays usable for reads.
    static Kestrin::Txn &writer(Kestrin::Txn *txn) {
        if (txn == nullptr)
            throw std::logic_error("a view cannot write: use a transaction");
        return *txn;
    }

    std::unique_ptr<Session> session_;
};

// An open store. close() may come from one thread while another waits for
// the lock: each call holds its own reference to the handle.
class Handle {
  public:
    Handle(std::string name, unsigned long long size, bool readonly, double timeout, unsigned int mode)
        : name_(std::move(name)) {
        if (size > UINT_MAX)
            raise(PyExc_ValueError, store_message(name_, "open refused: a store has at most 4294967295 bytes"));
        // Written as a negated comparison so that NaN, which compares false with everything, is
        // refused too. The upper bound refuses infinity and keeps the conversion in range: 1e9
        // seconds is 1e12 milliseconds, which fits a long long.
        if (!(timeout >= 0) || timeout > 1e9)
            raise(PyExc_ValueError,
                  store_message(name_, "open refused: the timeout is a number of seconds, 0 or more"));
        KestrinOptions options;
        // Rounding up keeps a tiny wait from turning into none: 0.0001 seconds is 0.1 milliseconds
        // and becomes 1, while 0 stays 0.
        options.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout * 1000)));
        options.mode = mode;
        // A read-only handle would create an absent segment.
        if (readonly && !Kestrin::exists(name_))
            raise_os_error(ENOENT, store_message(name_, "open failed: no such store"));
        store_ = guarded(name_, "open", [&] {
            // At most three attempts: the third failure of this kind is thrown on to guarded, as
            // is a failure of another kind at once.
            for (int attempt = 1;; ++attempt) {
                try {
                    return std::make_shared<Kestrin>(name_, static_cast<unsigned int>(size),
                                                     readonly ? ReadOnly : ReadWrite, options);
                } catch (const bip::interprocess_exception &e) {
                    // Another process created the lock object at the same moment.
                    if (e.get_error_code() != bip::already_exists_error || attempt == 3)
                        throw;
                }
            }
        });
    }

    const std::string &name() const { return name_; }
    bool closed() const { return !store_; }
    bool readonly() const { return !open()->is_rw(); }
    // Drops only this object's reference. It runs with the GIL held, as does the copy taken in
    // open, so the two do not overlap. The Kestrin object goes away when the last running call or
    // session lets go of it.
    void close() { store_.reset(); }

    py::object get(const py::handle &key) const {
        const std::string k = key_of(key);
        const auto store = open();
        const auto value = guarded(name_, "get", [&] { return store->fetch(k); });
        return optional_bytes(value);
    }

    bool set(const py::handle &key, const py::object &value) const {
        const std::string k = key_of(key);
        const Bytes bytes = bytes_of(value);
        const auto store = open();
        // The bytes are copied into the segment without the GIL.
        return guarded(name_, "set", [&] { return store->set(k, bytes.view); });
    }

    bool set_if_absent(const py::handle &key, const py::object &value) const {
        const std::string k = key_of(key);
        const Bytes bytes = bytes_of(value);
        const auto store = open();
        return guarded(name_, "set_if_absent", [&] { return store->set_if_absent(k, bytes.view); });
    }

    bool compare_and_set(const py::handle &key, const py::object &expected, const py::object &desired) const {
        const std::string k = key_of(key);
        const Bytes old_bytes = bytes_of(expected);
        const Bytes new_bytes = bytes_of(desired);
        const auto store = open();
        return guarded(name_, "compare_and_set",
                       [&] { return store->compare_and_set(k, old_bytes.view, new_bytes.view); });
    }

    long long add(const py::handle &key, long long delta) const {
        const std::string k = key_of(key);
        const auto store = open();
        return guarded(name_, "add", [&] { return store->add(k, delta); });
    }

    // The new session takes its own copy of the reference and is independent of this object from
    // then on.
    SessionHandle session(bool write) const { return SessionHandle(open(), name_, write); }

    bool rm(const py::handle &key) const {
        const std::string k = key_of(key);
        const auto store = open();
        return guarded(name_, "rm", [&] { return store->rm(k); });
    }

    py::list items(const py::handle &pattern) const { return entry_list(walk(pattern)); }

    // Uses the same walk as items, so the values are collected as well and then left out of the
    // list.
    py::list keys(const py::handle &pattern) const {
        py::list list;
        for (const auto &entry : walk(pattern))
            list.append(py::bytes(entry.first));
        return list;
    }

    py::tuple stat() const {
        const auto store = open();
        const KestrinStats s = guarded(name_, "stat", [&] { return store->stat(); });
        // A plain tuple, so callers depend on the order of these four numbers.
        return py::make_tuple(s.size, s.free_bytes, s.entries, s.value_bytes);
    }

    bool remove() const {
        // Leaves store_ in place: the handle still counts as open after its segment is unlinked.
        const auto store = open();
        return guarded(name_, "remove", [&] { return store->remove(); });
    }

  private:
    // Returns a copy of the pointer, not a reference, so a method that stores it in a local keeps
    // the object alive through its whole call. A closed handle gives a ValueError.
    std::shared_ptr<Kestrin> open() const {
        if (!store_)
            raise(PyExc_ValueError, store_message(name_, "the store is closed"));
        return store_;
    }

    // Every entry that `pattern` matches, under one shared hold.
    Entries walk(const py::handle &pattern) const {
        const std::string p = key_of(pattern);
        const auto store = open();
        // The entries are gathered as C++ strings without the GIL. The Python lists are built by
        // the callers afterwards, when the lock is no longer held.
        return guarded(name_, "ls", [&] {
            Entries entries;
            store->ls(
                [&](std::string key, std::string value) { entries.emplace_back(std::move(key), std::move(value)); }, p);
            return entries;
        });
    }

    std::string name_;
    std::shared_ptr<Kestrin> store_;
};

} // namespace

PYBIND11_MODULE(_kestrin, m) {
    m.doc() = "The handle beneath kestrin.Store.";
    // PyErr_NewException returns a new reference, so it is stolen rather than borrowed. With
    // MemoryError as the base class, an except clause for MemoryError also catches a full store.
    store_full_error =
        py::reinterpret_steal<py::object>(PyErr_NewException("kestrin.StoreFullError", PyExc_MemoryError, nullptr));
    m.attr("StoreFullError") = store_full_error;
    m.def("exists", &Kestrin::exists, py::arg("name"), "True when a store segment of this name exists.");
    m.def(
        "remove",
        [](const std::string &name) { return guarded(name, "remove", [&] { return Kestrin::remove(name); }); },
        py::arg("name"), "Unlinks the segment of the store `name` without opening it.");
    py::class_<Handle>(m, "Handle")
        .def(py::init<std::string, unsigned long long, bool, double, unsigned int>(), py::arg("name"), py::arg("size"),
             py::arg("readonly"), py::arg("timeout"), py::arg("mode"))
        .def_property_readonly("name", &Handle::name)
        .def_property_readonly("closed", &Handle::closed)
        .def_property_readonly("readonly", &Handle::readonly)
        .def("close", &Handle::close)
        .def("get", &Handle::get, py::arg("key"))
        .def("set", &Handle::set, py::arg("key"), py::arg("value"))
        .def("rm", &Handle::rm, py::arg("key"))
        .def("items", &Handle::items, py::arg("pattern"))
        .def("keys", &Handle::keys, py::arg("pattern"))
        .def("stat", &Handle::stat)
        .def("remove", &Handle::remove)
        .def("set_if_absent", &Handle::set_if_absent, py::arg("key"), py::arg("value"))
        .def("compare_and_set", &Handle::compare_and_set, py::arg("key"), py::arg("expected"), py::arg("desired"))
        .def("add", &Handle::add, py::arg("key"), py::arg("delta"))
        .def("session", &Handle::session, py::arg("write"));
    // No constructor is bound, so Python gets a session only from Handle.session.
    py::class_<SessionHandle>(m, "Session")
        .def("get", &SessionHandle::get, py::arg("key"))
        .def("items", &SessionHandle::items, py::arg("pattern"), py::arg("values"))
        .def("set", &SessionHandle::set, py::arg("key"), py::arg("value"))
        .def("rm", &SessionHandle::rm, py::arg("key"))
        .def("finish", &SessionHandle::finish, py::arg("commit"));
}
