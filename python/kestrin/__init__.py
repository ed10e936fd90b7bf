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

Errors: KeyError for an absent key, PermissionError for what a read-only
handle may not do, StoreFullError (a MemoryError) when a value does not fit,
TimeoutError when a bounded wait for the store lock runs out,
ValueError for a reserved or too long key, a bad pattern or a closed store,
FileNotFoundError when a read-only Store names no store, OSError for what the
system refuses. Messages name the store.
"""

from collections.abc import MutableMapping
from typing import NamedTuple

from ._kestrin import Handle as _Handle
from ._kestrin import StoreFullError
from ._kestrin import exists
from ._kestrin import remove

__all__ = ["Store", "Stats", "StoreFullError", "exists", "remove"]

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

    def __getitem__(self, key):
        value = self._handle.get(key)
        if value is None:
            raise KeyError(key)
        return value

    def __setitem__(self, key, value):
        self._handle.set(key, value)

    def __delitem__(self, key):
        if not self._handle.rm(key):
            raise KeyError(key)

    def __contains__(self, key):
        return self._handle.get(key) is not None

    def __len__(self):
        return self._handle.stat()[2]

    def __iter__(self):
        return iter(self._handle.keys(""))

    def get(self, key, default=None):
        value = self._handle.get(key)
        return default if value is None else value

    def set(self, key, value):
        """Stores value under key; True when the key was new."""
        return self._handle.set(key, value)

    def keys(self, pattern=""):
        """The keys (bytes) that the ECMAScript regular expression `pattern`
        matches whole, in name order (shorter keys first, then bytewise)."""
        return self._handle.keys(pattern)

    def items(self, pattern=""):
        """The (key, value) pairs whose keys `pattern` matches, in name order."""
        return self._handle.items(pattern)

    def values(self, pattern=""):
        """The values of the keys that `pattern` matches, in name order."""
        return [value for _, value in self._handle.items(pattern)]

    def stat(self):
        return Stats(*self._handle.stat())

    def remove(self):
        """Unlinks the store (its semaphore stays); open handles keep working
        on it. False when there was nothing to unlink. kestrin.remove(name)
        does the same without opening the store."""
        return self._handle.remove()
