"""Kestrin: a key/value store in POSIX shared memory, shared by the processes
of one host, with no server.

    import kestrin

    with kestrin.Store("inventory", size=1 << 20) as store:
        store["apples"] = b"12"           # keys are str (UTF-8) or bytes
        print(store["apples"])            # values are bytes: b'12'
        for key, value in store.items("a.*"):
            print(key, value)             # listed keys are bytes, in name order

A Store is a mapping (collections.abc.MutableMapping) over the store's
entries, seen and changed by every process that opens the same name. Listings
(keys, items, values, iteration) are snapshots taken under one hold of the
store lock. The caveats of the C++ library hold: see kestrin.hpp.

Store.view() and Store.transaction() are context managers: a consistent
view, and a write transaction whose writes reach the store together at the
end of the with block (or not at all when it raises). set_if_absent,
compare_and_set and add are one-call atomic updates.

Errors: KeyError for an absent key, PermissionError for what a read-only
handle may not do, StoreFullError (a MemoryError) when a value does not fit,
TimeoutError when a bounded wait for the store lock runs out,
ValueError for a reserved or too long key, a bad pattern or a closed store,
FileNotFoundError when a read-only Store names no store, OSError for what the
system refuses. Messages name the store.
"""

import threading
from collections.abc import Mapping, MutableMapping
from typing import NamedTuple

from ._kestrin import Handle as _Handle
from ._kestrin import StoreFullError
from ._kestrin import exists
from ._kestrin import remove

__all__ = ["Store", "Stats", "StoreFullError", "View", "Transaction", "exists", "remove"]

# The open views and transactions, by thread and store: the store lock is
# held for them by a thread of the module's own, so calls on the store from
# the thread of the with block go through them instead of waiting for that
# lock. Empty almost always, which keeps the common call cheap.
_sessions = {}


def _session_key(name):
    return (threading.get_ident(), name.lstrip("/"))


def _session_of(name):
    return _sessions.get(_session_key(name)) if _sessions else None

StoreFullError.__module__ = __name__


class Stats(NamedTuple):
    """What Store.stat() reports."""

    size: int  # length of the segment in bytes
    free_bytes: int  # bytes the segment's allocator has free
    entries: int  # number of entries
    value_bytes: int  # sum of the lengths of all values


class Store(MutableMapping):
    """The store `name`, created of `size` bytes with permission bits `mode`
    when absent (read-write only: a read-only Store of an absent store raises
    FileNotFoundError and creates nothing). With a `timeout` in seconds, a
    call that cannot have the store lock within it raises TimeoutError and
    changes nothing; None waits without bound. Closed by close() or at the
    end of a with block; the store and its entries stay until remove()."""

    def __init__(self, name, size=1 << 20, readonly=False, timeout=None, mode=0o644):
        self._handle = _Handle(name, size, readonly, 0.0 if timeout is None else timeout, mode)

    @property
    def name(self):
        return self._handle.name

    @property
    def readonly(self):
        return self._handle.readonly

    @property
    def closed(self):
        return self._handle.closed

    def close(self):
        self._handle.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def __repr__(self):
        state = "closed" if self.closed else "read-only" if self.readonly else "read-write"
        return f"<kestrin.Store {self.name!r} {state}>"

    # Reads inside a view or transaction of this store on this thread go
    # through it; writes raise, as the library's do.
    def _reader(self):
        session = _session_of(self.name) if _sessions else None
        return session._session if session is not None else self._handle

    def _writer(self):
        session = _session_of(self.name) if _sessions else None
        if session is not None:
            through = "; write through the transaction" if session._write else ""
            raise RuntimeError(
                f"kestrin: store {self.name!r}: write refused inside a {session._kind} of the same store{through}")
        return self._handle

    def __getitem__(self, key):
        value = self._reader().get(key)
        if value is None:
            raise KeyError(key)
        return value

    def __setitem__(self, key, value):
        self._writer().set(key, value)

    def __delitem__(self, key):
        if not self._writer().rm(key):
            raise KeyError(key)

    def __contains__(self, key):
        return self._reader().get(key) is not None

    def __len__(self):
        return self._handle.stat()[2]

    def __iter__(self):
        return iter(self.keys())

    def get(self, key, default=None):
        value = self._reader().get(key)
        return default if value is None else value

    def set(self, key, value):
        """Stores value under key; True when the key was new."""
        return self._writer().set(key, value)

    def keys(self, pattern=""):
        """The keys (bytes) that the ECMAScript regular expression `pattern`
        matches whole, in name order (shorter keys first, then bytewise)."""
        session = _session_of(self.name)
        return session._session.items(pattern, False) if session is not None else self._handle.keys(pattern)

    def items(self, pattern=""):
        """The (key, value) pairs whose keys `pattern` matches, in name order."""
        session = _session_of(self.name)
        return session._session.items(pattern, True) if session is not None else self._handle.items(pattern)

    def values(self, pattern=""):
        """The values of the keys that `pattern` matches, in name order."""
        return [value for _, value in self.items(pattern)]

    def set_if_absent(self, key, value):
        """Stores value under key only when the key is absent; True when it did."""
        return self._writer().set_if_absent(key, value)

    def compare_and_set(self, key, expected, desired):
        """Replaces the value under key by `desired` only when it is exactly
        `expected`; True when it did."""
        return self._writer().compare_and_set(key, expected, desired)

    def add(self, key, delta=1):
        """Adds delta to the counter under key (decimal text; absent counts as
        0) and returns the new count. ValueError when the value is no such
        number, OverflowError when the sum overflows; both write nothing."""
        return self._writer().add(key, delta)

    def view(self):
        """A consistent view, as a context manager: every read through it sees
        the store at one moment. The store lock is held shared from the start
        of the with block to its end, so keep the block short."""
        return View(self)

    def transaction(self):
        """A write transaction, as a context manager: its writes reach the
        store together at the end of the with block, or not at all when the
        block raises (or they do not fit: StoreFullError). Reads through it
        see its writes. The store lock is held exclusively for the block."""
        return Transaction(self)

    def stat(self):
        return Stats(*self._handle.stat())

    def remove(self):
        """Unlinks the store (its semaphore stays); open handles keep working
        on it. False when there was nothing to unlink. kestrin.remove(name)
        does the same without opening the store."""
        return self._handle.remove()


class View(Mapping):
    """A consistent view of a store (Store.view()), usable in its with block
    on the thread that opened it."""

    _kind = "view"
    _write = False

    def __init__(self, store):
        self._store = store
        self._session = None

    def __enter__(self):
        key = _session_key(self._store.name)
        if key in _sessions:
            raise RuntimeError(f"kestrin: store {self._store.name!r}: a {_sessions[key]._kind} of it is open already")
        self._session = self._store._handle.session(self._write)
        _sessions[key] = self
        return self

    def __exit__(self, kind, error, trace):
        del _sessions[_session_key(self._store.name)]
        session, self._session = self._session, None
        session.finish(kind is None)

    def _open(self):
        if self._session is None:
            raise ValueError(f"kestrin: store {self._store.name!r}: the {self._kind} is not open")
        return self._session

    def __getitem__(self, key):
        value = self._open().get(key)
        if value is None:
            raise KeyError(key)
        return value

    def __contains__(self, key):
        return self._open().get(key) is not None

    def __iter__(self):
        return iter(self.keys())

    def __len__(self):
        return len(self.keys())

    def get(self, key, default=None):
        value = self._open().get(key)
        return default if value is None else value

    def keys(self, pattern=""):
        return self._open().items(pattern, False)

    def items(self, pattern=""):
        return self._open().items(pattern, True)

    def values(self, pattern=""):
        return [value for _, value in self.items(pattern)]


class Transaction(View, MutableMapping):
    """A write transaction of a store (Store.transaction()): commits at the
    end of its with block unless the block raises."""

    _kind = "transaction"
    _write = True

    def __setitem__(self, key, value):
        self._open().set(key, value)

    def __delitem__(self, key):
        if not self._open().rm(key):
            raise KeyError(key)

    def set(self, key, value):
        """Writes value under key at commit; True when the key is new to the
        transaction's view."""
        return self._open().set(key, value)
