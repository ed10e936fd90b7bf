"""The tool as the shell meets it: its man page names every command and
option that its help names, its bash completion offers commands, options,
store names and keys, and its Redis export loads into a real redis-server.
Run by ctest with KESTRIN_TOOL and KESTRIN_SOURCE_DIR set."""

import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

TOOL = os.environ.get("KESTRIN_TOOL", "")
SOURCE = pathlib.Path(os.environ.get("KESTRIN_SOURCE_DIR", "."))
BOUND = 30 * max(1, int(os.environ.get("KESTRIN_TEST_TIME_SCALE", "1")))


def help_of(*words):
    return subprocess.run([TOOL, *words, "--help"], capture_output=True, text=True, timeout=BOUND, check=True).stdout


def commands():
    text = help_of()
    block = text[text.index("Commands:\n") :].split("\n\n")[0]
    return [line.split()[0] for line in block.splitlines()[1:]]


def options(command, short=False):
    found = re.findall(r"^  (-\w, | {4})(--[\w-]+)", help_of(command), re.M)
    return sorted({long for _, long in found} | ({s[:2] for s, _ in found if s.strip()} if short else set()))


@pytest.fixture
def name(request):
    store = f"kestrin-shell-{os.getpid()}-{request.node.name}"
    yield store
    for path in (f"/dev/shm/{store}", f"/dev/shm/sem.{store}"):
        if os.path.exists(path):
            os.unlink(path)


def test_the_man_page_names_every_command_and_option():
    page = (SOURCE / "tools" / "kestrin.1").read_text()
    # In the page's source a dash is written "\-".
    shown = page.replace("\\-", "-")
    missing = []
    for command in commands():
        if not re.search(rf"^(\.BI? |\\fB){command}\b", shown, re.M):
            missing.append(command)
        missing += [f"{command} {o}" for o in options(command) if o not in shown]
    assert commands(), "the help lists no commands"
    assert missing == []


def complete(*words):
    """What the completion offers for the last of `words` (the tool first)."""
    script = (
        f"source {SOURCE / 'tools' / 'kestrin.bash-completion'}\n"
        'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kestrin; printf "%s\\n" "${COMPREPLY[@]}"'
    )
    done = subprocess.run(["bash", "-c", script, "bash", TOOL, *words], capture_output=True, text=True,
                          timeout=BOUND, check=True)
    return sorted(line for line in done.stdout.splitlines() if line)


def test_bash_completion_offers_commands_options_stores_and_keys(name):
    subprocess.run([TOOL, "set", "--create", name, "alpha", "1"], check=True, timeout=BOUND)
    subprocess.run([TOOL, "set", name, "a b", "2"], check=True, timeout=BOUND)
    subprocess.run([TOOL, "set", name, "beta", "3"], check=True, timeout=BOUND)
    cases = [
        (["s"], ["set", "stat"]),
        (["--v"], ["--version"]),
        (["ls", "--"], options("ls")),
        (["set", "-"], options("set", short=True)),
        (["get", name[:-1]], [name]),
        (["get", name, "a"], ["a\\ b", "alpha"]),
        (["rm", "--timeout", "5", name, "b"], ["beta"]),
        (["set", "--size", ""], []),  # a value, not a store
        (["get", name, "alpha", ""], []),  # nothing after the key
        (["get", "--", name, "-"], []),  # after "--" no options
    ]
    for words, offered in cases:
        assert complete(*words) == offered, words
    assert complete("") == sorted(commands() + ["--help", "--version"])
    assert {"--null", "--values"} <= set(options("ls")) and {"-s", "--size"} <= set(options("set", short=True))


class RedisServer:
    """A redis-server of this test's own, on a Unix socket in a temporary
    directory, with nothing saved; stopped and removed on exit."""

    def __enter__(self):
        self.directory = tempfile.mkdtemp(prefix="kestrin-redis-")
        self.socket = os.path.join(self.directory, "redis.sock")
        self.process = subprocess.Popen(
            ["redis-server", "--port", "0", "--unixsocket", self.socket, "--save", "", "--appendonly", "no",
             "--dir", self.directory], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + BOUND
        while True:
            try:
                self.connection = socket.socket(socket.AF_UNIX)
                self.connection.settimeout(BOUND)
                self.connection.connect(self.socket)
                self.replies = self.connection.makefile("rb")
                return self
            except OSError:
                self.connection.close()
                assert self.process.poll() is None, "redis-server did not start"
                assert time.monotonic() < deadline, "redis-server did not open its socket"
                time.sleep(0.05)

    def command(self, *words):
        request = b"*%d\r\n" % len(words) + b"".join(b"$%d\r\n%s\r\n" % (len(w), w) for w in words)
        self.connection.sendall(request)
        line = self.replies.readline()
        kind, rest = line[:1], line[1:-2]
        if kind == b"$":
            return None if rest == b"-1" else self.replies.read(int(rest) + 2)[:-2]
        if kind == b":":
            return int(rest)
        assert kind == b"+", line
        return rest

    def __exit__(self, *exception):
        try:
            self.connection.close()
            self.process.terminate()
            self.process.wait(BOUND)
        finally:
            self.process.kill()
            self.process.wait()
            shutil.rmtree(self.directory, ignore_errors=True)


def test_the_redis_export_loads_into_redis_byte_for_byte(name):
    entries = {
        b"plain": b"value",
        b"": b"the empty key",
        "\u00e9t\u00e9".encode(): bytes(range(256)),
        b"crlf\r\nkey": b"\r\n$3\r\n*1\r\n",
        b"empty": b"",
        b"large": bytes(range(256)) * 4096,
    }
    for key, value in entries.items():
        subprocess.run([TOOL, "set", "--size", "8M", name, "--", key], input=value, check=True, timeout=BOUND)
    export = subprocess.run([TOOL, "export", "--redis", name], capture_output=True, check=True, timeout=BOUND).stdout
    with RedisServer() as redis:
        piped = subprocess.run(["redis-cli", "-s", redis.socket, "--pipe"], input=export, capture_output=True,
                               timeout=BOUND)
        assert piped.returncode == 0, piped.stderr
        assert b"errors: 0, replies: %d" % len(entries) in piped.stdout
        assert redis.command(b"DBSIZE") == len(entries)
        for key, value in entries.items():
            assert redis.command(b"GET", key) == value, key
    some = subprocess.run([TOOL, "export", "--redis", name, "plain|empty"], capture_output=True, check=True,
                          timeout=BOUND).stdout
    assert some == b"".join(b"*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n" % (len(k), k, len(v), v)
                            for k, v in [(b"empty", b""), (b"plain", b"value")])
