"""The tool as the shell meets it: its man page names every command and
option that its help names, and its bash completion offers commands,
options, store names and keys. Run by ctest with KESTRIN_TOOL and
KESTRIN_SOURCE_DIR set."""

import os
import pathlib
import re
import subprocess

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


def options(command):
    return sorted(set(re.findall(r"^  (?:-\w, | {4})(--[\w-]+)", help_of(command), re.M)))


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
        (["ls", "--"], ["--help", "--null", "--timeout", "--values"]),
        (["set", "-"], ["--create", "--help", "--if-absent", "--size", "--timeout", "--verbose", "-c", "-h", "-s", "-t",
                        "-v"]),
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
