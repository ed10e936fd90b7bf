"""The Python module: the mapping, its errors, and stores shared with other
Python processes, a C program and the C++ tool. Run by ctest, which sets
PYTHONPATH to the built package and names the programs in KESTRIN_TOOL and
KESTRIN_C_TEST."""

import ast
import multiprocessing
import os
import pathlib
import random
import re
import select
import subprocess
import threading
import time

import pytest

import kestrin

TOOL = os.environ.get("KESTRIN_TOOL", "")
C_PROGRAM = os.environ.get("KESTRIN_C_TEST", "")
SCALE = max(1, int(os.environ.get("KESTRIN_TEST_TIME_SCALE", "1")))
BOUND = 30 * SCALE  # seconds for anything that should happen at once


def unlink(name):
    for path in (f"/dev/shm/{name}", f"/dev/shm/sem.{name}"):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


@pytest.fixture
def name(request):
    """A store name of this test, with nothing left of it before or after."""
    store = re.sub(r"[^A-Za-z0-9_.-]", "_", f"kestrin-py-{os.getpid()}-{request.node.name}")
    unlink(store)
    yield store
    unlink(store)


def run(*words):
    return subprocess.run(words, capture_output=True, timeout=BOUND, check=True)


def test_a_store_is_a_mapping_of_byte_strings(name):
    with kestrin.Store(name, size=1 << 16) as store:
        store["colour"] = b"blue"
        store["\u00e9t\u00e9"] = b"summer"
        store[b"bin\xff"] = b"\x00\x01"
        store[""] = b""
        assert store[b"colour"] == b"blue", "a str key and its UTF-8 bytes name one entry"
        assert store["\u00e9t\u00e9".encode()] == b"summer"
        assert store.set("colour", bytearray(b"red")) is False
        assert store.set("new", memoryview(b"xnewx")[1:4]) is True
        assert store["new"] == b"new"
        assert "colour" in store and b"colour" in store and "absent" not in store

        order = [b"", b"new", b"bin\xff", "\u00e9t\u00e9".encode(), b"colour"]
        assert list(store) == order, "name order: shorter keys first, then bytewise"
        assert store.keys() == order
        assert len(store) == 5
        assert store.items("[a-z]{3}") == [(b"new", b"new")]
        assert store.keys(b"bin.*") == [b"bin\xff"]
        assert store.values("c.*") == [b"red"]
        assert store.get("absent") is None and store.get("absent", 7) == 7
        assert store.get("") == b""

        with pytest.raises(KeyError):
            store["absent"]
        with pytest.raises(KeyError):
            del store["absent"]
        del store["new"]
        assert "new" not in store

        # What MutableMapping adds works on top.
        store.update({"u": b"1", b"v": b"2"})
        assert store.pop("u") == b"1" and store.setdefault("v", b"other") == b"2"
        assert dict(store.items("v")) == {b"v": b"2"}
        stats = store.stat()
        assert (stats.size, stats.entries, stats.value_bytes) == (1 << 16, 5, 3 + 6 + 2 + 0 + 1)


def test_large_values_pass_whole(name):
    value = random.Random(3).randbytes(4 << 20)
    with kestrin.Store(name, size=16 << 20) as store:
        store["large"] = value
        store["view"] = memoryview(value)[1 << 20 :]
        assert store["large"] == value
        assert store["view"] == value[1 << 20 :]


ERRORS = [
    ("set on a read-only store", lambda rw, ro: ro.__setitem__("k", b"v"), PermissionError, "set refused"),
    ("del on a read-only store", lambda rw, ro: ro.__delitem__("k"), PermissionError, "rm refused"),
    ("remove on a read-only store", lambda rw, ro: ro.remove(), PermissionError, "remove refused"),
    ("the reserved key", lambda rw, ro: rw.__setitem__("__magic__", b"v"), ValueError, "reserved"),
    ("a key over 65535 bytes", lambda rw, ro: rw.__setitem__(b"k" * 65536, b""), ValueError, "65535"),
    ("a value that does not fit", lambda rw, ro: rw.__setitem__("big", bytes(100000)), kestrin.StoreFullError,
     "no room"),
    ("a bad pattern", lambda rw, ro: ro.keys("a("), ValueError, "bad pattern"),
    ("a str value", lambda rw, ro: rw.__setitem__("k", "text"), TypeError, "encode"),
    ("a key of another type", lambda rw, ro: rw[1], TypeError, "str or bytes"),
]


@pytest.mark.parametrize("action, error, text", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_refused_calls_raise_what_python_users_expect_and_change_nothing(name, action, error, text):
    with kestrin.Store(name, size=1 << 16) as rw, kestrin.Store(name, readonly=True) as ro:
        rw["k"] = b"v"
        with pytest.raises(error, match=re.escape(text)) as raised:
            action(rw, ro)
        if error is not TypeError:
            assert name in str(raised.value), "the message names the store"
        assert ro.items() == [(b"k", b"v")]


def test_opening_refused_creates_nothing(name):
    cases = [
        (lambda: kestrin.Store(name, readonly=True), FileNotFoundError, "no such store"),
        (lambda: kestrin.Store(name, size=10), ValueError, "minimum"),
        (lambda: kestrin.Store(name, size=1 << 32), ValueError, "at most"),
    ]
    for opener, error, text in cases:
        with pytest.raises(error, match=text):
            opener()
        assert not kestrin.exists(name)
    assert issubclass(kestrin.StoreFullError, MemoryError)


def test_a_closed_store_refuses_calls_and_the_entries_stay(name):
    with kestrin.Store(name) as store:
        store["kept"] = b"yes"
    assert store.closed
    with pytest.raises(ValueError, match="closed"):
        store["kept"]
    with kestrin.Store(name, readonly=True) as again:
        assert again["kept"] == b"yes" and again.readonly


def _writer(name, index, count):
    with kestrin.Store(name) as store:
        for i in range(count):
            store[f"w{index}-{i}"] = f"{index}:{i}".encode()


def _reader(name, key, answers):
    with kestrin.Store(name, readonly=True) as store:
        answers.put(store.get(key))


def test_python_processes_share_a_store(name):
    context = multiprocessing.get_context("spawn")
    with kestrin.Store(name, size=4 << 20) as store:
        store["from-parent"] = b"hello"
        writers = [context.Process(target=_writer, args=(name, i, 300)) for i in range(3)]
        answers = context.Queue()
        reader = context.Process(target=_reader, args=(name, "from-parent", answers))
        for process in [*writers, reader]:
            process.start()
        assert answers.get(timeout=BOUND) == b"hello"
        for process in [*writers, reader]:
            process.join(timeout=BOUND)
            assert process.exitcode == 0
        expected = [(f"w{i}-{j}".encode(), f"{i}:{j}".encode()) for i in range(3) for j in range(300)]
        assert sorted(store.items("w.*")) == sorted(expected)


def test_python_c_and_cpp_programs_share_one_store(name):
    with kestrin.Store(name) as store:
        store["from-python"] = b"py"
        run(C_PROGRAM, "share", name, "from-python", "py", "from-c", "c")
        assert store["from-c"] == b"c"
        assert run(TOOL, "get", name, "from-c").stdout == b"c"
        run(TOOL, "set", name, "from-cpp", "c++")
        assert store["from-cpp"] == b"c++"
        run(C_PROGRAM, "share", name, "from-cpp", "c++", "from-c-again", "ok")
        assert store.keys("from-.*") == [b"from-c", b"from-cpp", b"from-python", b"from-c-again"]


class Holder:
    """A C process that holds the store lock shared until release()."""

    def __init__(self, name):
        self.process = subprocess.Popen([C_PROGRAM, "hold", name], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [], BOUND)
        assert ready and self.process.stdout.readline() == b"held\n", "the holder did not take the lock"

    def release(self):
        if not self.process.stdin.closed:
            self.process.stdin.write(b"go\n")
            self.process.stdin.close()
            assert self.process.wait(BOUND) == 0

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        try:
            self.release()
        finally:
            self.process.kill()
            self.process.wait()


def test_the_gil_is_released_while_waiting_for_the_lock(name):
    with kestrin.Store(name) as store:
        store["k"] = b"before"
        with Holder(name) as holder:
            started = threading.Event()

            def write():
                started.set()
                store["k"] = b"after"  # waits for the holder's shared hold

            writer = threading.Thread(target=write)
            writer.start()
            assert started.wait(BOUND)
            # Were the GIL held while the writer waits, this thread would run
            # again only after the holder's own 60-second bound.
            deadline = time.monotonic() + 0.5
            while time.monotonic() < deadline:
                pass
            assert writer.is_alive(), "the write did not wait for the lock"
            holder.release()
            writer.join(BOUND)
            assert not writer.is_alive()
        assert store["k"] == b"after"


def test_bounded_waits_modes_and_removal_by_name(name):
    with kestrin.Store(name, mode=0o600) as store:
        assert os.stat(f"/dev/shm/{name}").st_mode & 0o777 == 0o600
        store["k"] = b"v"
        with Holder(name), kestrin.Store(name, timeout=0.1) as bounded:
            with pytest.raises(TimeoutError, match=re.escape(name)):
                bounded["k"] = b"w"
            assert bounded["k"] == b"v", "readers share the lock with the holder"
        with pytest.raises(ValueError, match="timeout"):
            kestrin.Store(name, timeout=-1)
    assert kestrin.remove(name) is True
    assert not kestrin.exists(name)
    assert kestrin.remove(name) is False


def test_the_stubs_name_what_the_module_has():
    stubs = ast.parse(pathlib.Path(kestrin.__file__).with_suffix(".pyi").read_text())
    top = {node.name for node in stubs.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    assert set(kestrin.__all__) <= top
    for cls in (kestrin.Store, kestrin.View, kestrin.Transaction):
        stub = next(node for node in stubs.body if isinstance(node, ast.ClassDef) and node.name == cls.__name__)
        stubbed = {node.name for node in stub.body if isinstance(node, ast.FunctionDef)}
        public = {n for n, v in vars(cls).items() if (callable(v) or isinstance(v, property)) and
                  (n.startswith("__") or not n.startswith("_"))}
        assert public - stubbed == set(), cls.__name__


def _adder(name, times):
    with kestrin.Store(name) as store:
        for _ in range(times):
            store.add("count")


def test_one_call_atomic_updates(name):
    with kestrin.Store(name) as store:
        assert store.set_if_absent("k", b"first") is True
        assert store.set_if_absent("k", b"second") is False and store["k"] == b"first"
        assert store.compare_and_set("k", b"other", b"x") is False and store["k"] == b"first"
        assert store.compare_and_set("k", b"first", b"x") is True and store["k"] == b"x"
        assert store.compare_and_set("absent", b"", b"x") is False and "absent" not in store
        assert store.add("n") == 1 and store.add("n", -5) == -4 and store["n"] == b"-4"
        with pytest.raises(ValueError, match=re.escape(name)):
            store.add("k")
        store["max"] = str(2**63 - 1).encode()
        with pytest.raises(OverflowError):
            store.add("max")
        assert store["max"] == str(2**63 - 1).encode()

        context = multiprocessing.get_context("spawn")
        adders = [context.Process(target=_adder, args=(name, 200)) for _ in range(3)]
        for process in adders:
            process.start()
        for process in adders:
            process.join(timeout=BOUND)
            assert process.exitcode == 0
        assert store["count"] == b"600", "no count is lost between processes"


def _watch_the_sum(name, rounds, answers):
    with kestrin.Store(name, readonly=True) as store:
        for _ in range(rounds):
            with store.view() as view:
                total = int(view["a"]) + int(view["b"])
            if total != 100:
                answers.put(total)
                return
    answers.put(100)


def test_views_see_one_moment_and_transactions_write_all_or_nothing(name):
    with kestrin.Store(name, size=1 << 16) as store:
        store.update({"a": b"100", "b": b"0"})
        context = multiprocessing.get_context("spawn")
        answers = context.Queue()
        watcher = context.Process(target=_watch_the_sum, args=(name, 300, answers))
        watcher.start()
        while watcher.is_alive():
            with store.transaction() as txn:
                a, b = int(txn["a"]), int(txn["b"])
                amount = random.randrange(-b, a + 1)
                txn["a"] = str(a - amount).encode()
                txn["b"] = str(b + amount).encode()
                assert store["a"] == txn["a"], "the store's reads on this thread see the transaction"
        watcher.join(timeout=BOUND)
        assert answers.get(timeout=BOUND) == 100, "a view saw half a transaction"

        with store.view() as view:
            with pytest.raises(RuntimeError, match="refused inside a view"):
                store["x"] = b"1"
            assert set(view) == {b"a", b"b"} and view.get("x") is None
        with pytest.raises(KeyError):
            with store.transaction() as txn:
                txn["x"] = b"1"
                del txn["a"]
                raise KeyError("a failure in the block")
        assert sorted(store) == [b"a", b"b"], "a transaction that raised wrote nothing"
        with pytest.raises(kestrin.StoreFullError):
            with store.transaction() as txn:
                txn["a"] = b"changed"
                txn["big"] = bytes(100000)
        assert store["a"] != b"changed" and "big" not in store, "a commit that did not fit wrote nothing"
        with store.transaction() as txn:
            txn["x"] = b"1"
            del txn["b"]
            assert txn.keys() == [b"a", b"x"]
        assert store.keys() == [b"a", b"x"]
        with pytest.raises(ValueError, match="not open"):
            txn["y"] = b"2"


def test_a_transaction_waits_within_the_timeout(name):
    with kestrin.Store(name) as store:
        store["k"] = b"v"
        with Holder(name), kestrin.Store(name, timeout=0.1) as bounded:
            with pytest.raises(TimeoutError, match=re.escape(name)):
                with bounded.transaction():
                    pass
            with bounded.view() as view:
                assert view["k"] == b"v", "views share the lock with the holder"
        with kestrin.Store(name, readonly=True) as reader:
            with pytest.raises(PermissionError):
                with reader.transaction():
                    pass
