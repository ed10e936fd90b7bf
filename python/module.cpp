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
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace bip = boost::interprocess;
namespace py = pybind11;
using kestrin_detail::store_message;

namespace {

py::object store_full_error;

[[noreturn]] void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

[[noreturn]] void raise_os_error(int code, const std::string &message) {
    // OSError(errno, text) becomes the subclass of the errno, such as
    // FileNotFoundError or PermissionError.
    const py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(code, message);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

std::string named(const std::string &store, const char *operation, const std::string &what) {
    return what.rfind(store_message(store, ""), 0) == 0
               ? what
               : store_message(store, std::string(operation) + " failed: " + what);
}

// Runs `call` without the GIL and raises what it throws as the Python
// exception a user expects, its message naming the store.
template <class Call> auto guarded(const std::string &store, const char *operation, Call &&call) {
    try {
        const py::gil_scoped_release released;
        return call();
    } catch (const KestrinAccessError &e) {
        raise(PyExc_PermissionError, e.what());
    } catch (const KestrinTimeout &e) {
        raise(PyExc_TimeoutError, e.what());
    } catch (const bip::bad_alloc &) {
        raise(store_full_error.ptr(), named(store, operation, "no room in the store"));
    } catch (const bip::interprocess_exception &e) {
        if (e.get_error_code() == bip::size_error)
            raise(PyExc_ValueError, named(store, operation, "the size is below the segment library's minimum"));
        raise_os_error(e.get_native_error(), named(store, operation, e.what()));
    } catch (const std::regex_error &e) {
        raise(PyExc_ValueError, named(store, operation, std::string("bad pattern: ") + e.what()));
    } catch (const std::length_error &e) {
        raise(PyExc_ValueError, named(store, operation, e.what()));
    } catch (const std::invalid_argument &e) {
        raise(PyExc_ValueError, named(store, operation, e.what()));
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        raise(PyExc_RuntimeError, named(store, operation, e.what()));
    }
}

// A key: bytes as they are, str as UTF-8.
std::string key_of(const py::handle &key) {
    if (PyBytes_Check(key.ptr()) != 0)
        return std::string(PyBytes_AS_STRING(key.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(key.ptr())));
    if (PyUnicode_Check(key.ptr()) != 0) {
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (text == nullptr)
            throw py::error_already_set();
        return std::string(text, static_cast<std::size_t>(size));
    }
    raise(PyExc_TypeError, std::string("a key is str or bytes, not ") + Py_TYPE(key.ptr())->tp_name);
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// An open store. close() may come from one thread while another waits for
// the lock: each call holds its own reference to the handle.
class Handle {
  public:
    Handle(std::string name, unsigned long long size, bool readonly, double timeout, unsigned int mode)
        : name_(std::move(name)) {
        if (size > UINT_MAX)
            raise(PyExc_ValueError, store_message(name_, "open refused: a store has at most 4294967295 bytes"));
        if (!(timeout >= 0) || timeout > 1e9)
            raise(PyExc_ValueError,
                  store_message(name_, "open refused: the timeout is a number of seconds, 0 or more"));
        KestrinOptions options;
        options.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout * 1000)));
        options.mode = mode;
        // A read-only handle would create an absent segment.
        if (readonly && !Kestrin::exists(name_))
            raise_os_error(ENOENT, store_message(name_, "open failed: no such store"));
        store_ = guarded(name_, "open", [&] {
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
    void close() { store_.reset(); }

    py::object get(const py::handle &key) const {
        const std::string k = key_of(key);
        const auto store = open();
        const auto value = guarded(name_, "get", [&] { return store->fetch(k); });
        if (!value)
            return py::none();
        return py::bytes(*value);
    }

    bool set(const py::handle &key, const py::object &value) const {
        std::string k = key_of(key);
        if (PyUnicode_Check(value.ptr()) != 0)
            raise(PyExc_TypeError, "a value is bytes (or another bytes-like object), not str: encode it");
        if (PyObject_CheckBuffer(value.ptr()) == 0)
            raise(PyExc_TypeError, std::string("a value is bytes, not ") + Py_TYPE(value.ptr())->tp_name);
        const py::buffer_info bytes = py::reinterpret_borrow<py::buffer>(value).request();
        if (PyBuffer_IsContiguous(bytes.view(), 'C') == 0)
            raise(PyExc_TypeError, "a value is a contiguous bytes-like object");
        const auto *data = static_cast<const char *>(bytes.ptr);
        const auto length = static_cast<std::size_t>(bytes.size * bytes.itemsize);
        const auto store = open();
        return guarded(name_, "set", [&] { return store->set(k, std::string(data, length)); });
    }

    bool rm(const py::handle &key) const {
        const std::string k = key_of(key);
        const auto store = open();
        return guarded(name_, "rm", [&] { return store->rm(k); });
    }

    py::list items(const py::handle &pattern) const {
        py::list list;
        for (const auto &[key, value] : walk(pattern))
            list.append(py::make_tuple(py::bytes(key), py::bytes(value)));
        return list;
    }

    py::list keys(const py::handle &pattern) const {
        py::list list;
        for (const auto &entry : walk(pattern))
            list.append(py::bytes(entry.first));
        return list;
    }

    py::tuple stat() const {
        const auto store = open();
        const KestrinStats s = guarded(name_, "stat", [&] { return store->stat(); });
        return py::make_tuple(s.size, s.free_bytes, s.entries, s.value_bytes);
    }

    bool remove() const {
        const auto store = open();
        return guarded(name_, "remove", [&] { return store->remove(); });
    }

  private:
    std::shared_ptr<Kestrin> open() const {
        if (!store_)
            raise(PyExc_ValueError, store_message(name_, "the store is closed"));
        return store_;
    }

    // Every entry that `pattern` matches, under one shared hold.
    Entries walk(const py::handle &pattern) const {
        const std::string p = key_of(pattern);
        const auto store = open();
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
        .def("remove", &Handle::remove);
}
