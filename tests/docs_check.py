#!/usr/bin/env python3
"""Checks that the manual pages and the bash completion keep up with the programs.

Usage: docs_check.py ZEMBOCTL ZEMBOSIM SRCDIR

- both manual pages format with groff without a warning (skipped when groff is missing);
- every option a program's --help lists is described under OPTIONS in its manual page;
- the console commands of zemboctl's manual page, of its --help and of the bash completion
  of "zemboctl -c" agree, and the completion offers exactly the documented options and the
  right files after --config, --script and --log-config, with and without bash-completion's
  helpers loaded.

Prints one line per problem and exits with 1 when there is any, 0 otherwise.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

TIMEOUT = 60  # seconds for any one program run

# Where bash-completion keeps its helpers (_init_completion, _filedir) on common systems.
BASH_COMPLETION_MAIN = (
    "/usr/share/bash-completion/bash_completion",
    "/usr/local/share/bash-completion/bash_completion",
    "/etc/bash_completion",
)

# An option in running text: "-c", "--log-config"; not the "-port" of "command-port=N",
# not "-40.03", not the "-D" of "Ctrl-D".
OPTION_RE = re.compile(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)")

failures = []


def fail(message):
    failures.append(message)
    print(f"FAIL: {message}", flush=True)


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=TIMEOUT, **kwargs)


# ---------------------------------------------------------------------------------------------
# roff, as far as the manual pages use it

ROFF_ESCAPES = [
    (re.compile(r"\\f(\[[^\]]*\]|\(..|.)"), ""),  # font changes
    (re.compile(r"\\[%&:/,]"), ""),  # hyphenation and spacing hints
    (re.compile(r"\\\(dq"), '"'),
    (re.compile(r"\\\(aq"), "'"),
    (re.compile(r"\\\((lq|rq)"), '"'),
    (re.compile(r"\\\(ti"), "~"),
    (re.compile(r"\\\(ha"), "^"),
    (re.compile(r"\\-"), "-"),
    (re.compile(r"\\ "), " "),
    (re.compile(r"\\e"), "\\\\"),
]


def unescape(text):
    for pattern, replacement in ROFF_ESCAPES:
        text = pattern.sub(replacement, text)
    return text


def macro_arguments(text):
    """The arguments of a macro line, split as troff does: blanks, or double quotes."""
    arguments = []
    i = 0
    while i < len(text):
        if text[i] in " \t":
            i += 1
            continue
        if text[i] == '"':
            j = i + 1
            word = ""
            while j < len(text):
                if text[j] == '"':
                    if j + 1 < len(text) and text[j + 1] == '"':
                        word += '"'
                        j += 2
                        continue
                    break
                word += text[j]
                j += 1
            arguments.append(word)
            i = j + 1
        else:
            j = i
            while j < len(text) and text[j] not in " \t":
                j += 1
            arguments.append(text[i:j])
            i = j
    return arguments


def line_text(line):
    """The words a source line puts on the page, fonts dropped."""
    if not line.startswith((".", "'")):
        return unescape(line)
    match = re.match(r"[.'](\S+)\s*(.*)", line)
    if not match:
        return ""
    name, rest = match.groups()
    arguments = macro_arguments(rest)
    if name in ("BR", "RB", "BI", "IB", "IR", "RI"):  # alternating fonts, no space between
        return unescape("".join(arguments))
    if name in ("B", "I", "SM", "SB", "SH", "SS"):
        return unescape(" ".join(arguments))
    return ""


def read_roff(path):
    """Joins escaped newlines and drops comments."""
    with open(path, encoding="utf-8") as f:
        source = f.read().replace("\\\n", "")
    lines = []
    for line in source.split("\n"):
        if line.startswith(('.\\"', "'\\\"")) or line.startswith('\\"'):
            continue
        lines.append(line)
    return lines


def tags_by_section(path):
    """{section name: [tag text of every .TP in it]}; section names as on the page."""
    sections = {}
    section = ""
    tag_next = False
    for line in read_roff(path):
        if re.match(r"\.SH\b", line):
            section = line_text(line).strip().upper()
            sections.setdefault(section, [])
            tag_next = False
        elif re.match(r"\.TP\b", line):
            tag_next = True
        elif tag_next and line.strip():
            sections.setdefault(section, []).append(line_text(line).strip())
            tag_next = False
    return sections


def options_in(text):
    return set(OPTION_RE.findall(text))


# ---------------------------------------------------------------------------------------------
# The programs

def help_text(program):
    try:
        result = run([program, "--help"])
    except (OSError, subprocess.TimeoutExpired) as error:
        fail(f"{program} --help did not run: {error}")
        return ""
    if result.returncode != 0 or not result.stdout.strip():
        fail(f"{program} --help ended with {result.returncode} and printed "
             f"{len(result.stdout)} characters")
    return result.stdout


def help_commands(text):
    """The console commands zemboctl --help names: "... console of commands:\\na, b, c."."""
    match = re.search(r"commands:\s*([a-z][a-z, \n]*)\.", text)
    if not match:
        return None
    return {word for word in re.split(r"[,\s]+", match.group(1)) if word}


# ---------------------------------------------------------------------------------------------
# Checks

def check_renders(pages):
    groff = shutil.which("groff")
    if groff is None:
        print("note: groff is not installed; the formatting check is skipped")
        return
    for page in pages:
        result = run([groff, "-man", "-Tutf8", "-ww", "-z", page])
        output = (result.stdout + result.stderr).strip()
        if result.returncode != 0 or output:
            fail(f"groff -man -Tutf8 -ww -z {page} (exit status {result.returncode}) says:\n"
                 f"{output}")


def check_options_documented(program, page, text):
    documented = set()
    for tag in tags_by_section(page).get("OPTIONS", []):
        documented |= options_in(tag)
    if not documented:
        fail(f"{page}: no option found under OPTIONS")
    listed = options_in(text)
    if not listed:
        fail(f"{program} --help lists no option")
    for option in sorted(listed - documented):
        fail(f"{page}: option {option} of {os.path.basename(program)} --help is not "
             f"described under OPTIONS")
    return documented


COMPLETE_SCRIPT = r"""
set -u
script=$1 helpers=$2
shift 2
if [[ -n $helpers ]]; then
    source "$helpers" || exit 90
    declare -F _init_completion >/dev/null || exit 91
fi
source "$script" || exit 92
declare -F _zemboctl >/dev/null || exit 93
complete -p zemboctl >/dev/null 2>&1 || exit 94
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
_zemboctl zemboctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\0' "${COMPREPLY[@]}"
"""

SETUP_ERRORS = {
    90: "bash-completion's helpers could not be sourced",
    91: "bash-completion's helpers define no _init_completion",
    92: "the completion script could not be sourced",
    93: "the completion script defines no function _zemboctl",
    94: "the completion script registers nothing for zemboctl (complete -F _zemboctl zemboctl)",
}


def complete(script, helpers, words, cwd):
    """COMPREPLY for the command line WORDS (the last one is being completed), or None."""
    result = subprocess.run(
        ["bash", "--norc", "--noprofile", "-c", COMPLETE_SCRIPT, "bash", script, helpers or ""]
        + words,
        capture_output=True, text=True, timeout=TIMEOUT, cwd=cwd,
        env={k: v for k, v in os.environ.items()
             if k not in ("BASH_ENV", "ENV") and not k.startswith("BASH_COMPLETION")})
    mode = "with bash-completion" if helpers else "without bash-completion"
    if result.returncode != 0:
        reason = SETUP_ERRORS.get(result.returncode, f"bash ended with {result.returncode}")
        details = result.stderr.strip()
        fail(f"completion {mode} of {words!r}: {reason}" + (f": {details}" if details else ""))
        return None
    if result.stderr.strip():
        fail(f"completion {mode} of {words!r} wrote to standard error: {result.stderr.strip()}")
    return [reply for reply in result.stdout.split("\0")[:-1]]


def check_completion(script, commands, help_list, options, help_options):
    helpers = next((path for path in BASH_COMPLETION_MAIN if os.path.isfile(path)), None)
    modes = [None] + ([helpers] if helpers else [])
    if not helpers:
        print("note: bash-completion is not installed; only the plain compgen path is checked")

    with tempfile.TemporaryDirectory(prefix="docs_check.") as files:
        for name in ("a.yaml", "b.YML", "c.txt", "d.zcl", "with space.yaml", "e.properties"):
            open(os.path.join(files, name), "w").close()
        os.mkdir(os.path.join(files, "sub"))
        everything = {"a.yaml", "b.YML", "c.txt", "d.zcl", "with space.yaml", "e.properties",
                      "sub"}

        documented_commands = "the commands under COMMANDS in zemboctl.1"
        yaml_files = {"a.yaml", "b.YML", "with space.yaml", "sub"}
        # (what is typed, the prefix every reply keeps, what must be offered, named as)
        cases = [
            (["zemboctl", "-c", ""], "", commands, documented_commands),
            (["zemboctl", "-c", '"'], "", commands, documented_commands),
            (["zemboctl", "--config", "x.yaml", "-c", "'"], "", commands, documented_commands),
            (["zemboctl", "-c", '"connect; '], "connect; ", commands, documented_commands),
            (["zemboctl", "-c", '"status;disconnect;'], "status;disconnect;", commands,
             documented_commands),
            (["zemboctl", "-c", '"help '], "help ", commands, documented_commands),
            (["zemboctl", ""], "", options, "the options under OPTIONS in zemboctl.1"),
            (["zemboctl", "--config", ""], "", yaml_files, "YAML files and folders"),
            (["zemboctl", "--config", "w"], "", {"with space.yaml"}, "the one file"),
            (["zemboctl", "--script", ""], "", {"d.zcl", "sub"}, "scripts and folders"),
            (["zemboctl", "--log-config", ""], "", everything, "every file"),
        ]
        for helpers_path in modes:
            mode = "with bash-completion" if helpers_path else "without bash-completion"
            # A script that does not load says so once, not once per case.
            if complete(script, helpers_path, ["zemboctl", ""], files) is None:
                continue
            for words, prefix, expected, named in cases:
                replies = complete(script, helpers_path, words, files)
                if replies is None:
                    continue
                offered = set()
                for reply in replies:
                    if not reply.startswith(prefix):
                        fail(f"completion {mode} of {words!r}: {reply!r} lost {prefix!r}")
                    offered.add(reply[len(prefix):])
                missing = sorted(set(expected) - offered)
                extra = sorted(offered - set(expected))
                if missing or extra:
                    fail(f"completion {mode} of {words!r} should offer {named}:"
                         + (f" not offered {missing}" if missing else "")
                         + (f" offered beyond them {extra}" if extra else ""))

            # The documentation's lists are what the completion was compared with; --help's
            # lists must be part of them.
            replies = complete(script, helpers_path, ["zemboctl", "-c", ""], files) or []
            for command in sorted(help_list - set(replies)):
                fail(f"completion {mode}: command {command} of zemboctl --help is not offered")
            replies = complete(script, helpers_path, ["zemboctl", ""], files) or []
            for option in sorted(help_options - set(replies)):
                fail(f"completion {mode}: option {option} of zemboctl --help is not offered")


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    zemboctl, zembosim, source = argv[1:]
    pages = {
        zemboctl: os.path.join(source, "app", "zemboctl.1"),
        zembosim: os.path.join(source, "sim", "zembosim.1"),
    }
    completion = os.path.join(source, "app", "zemboctl.bash-completion")
    for path in list(pages.values()) + [completion]:
        if not os.path.isfile(path):
            fail(f"{path} is missing")
    if failures:
        return 1

    check_renders(list(pages.values()))

    helps = {program: help_text(program) for program in pages}
    documented = {program: check_options_documented(program, page, helps[program])
                  for program, page in pages.items()}

    ctl_page = pages[zemboctl]
    commands = set()
    for tag in tags_by_section(ctl_page).get("COMMANDS", []):
        commands |= {piece.split()[0] for piece in tag.split(",") if piece.split()}
    if not commands:
        fail(f"{ctl_page}: no command found under COMMANDS")
    help_list = help_commands(helps[zemboctl])
    if help_list is None:
        fail(f"{zemboctl} --help: no list of console commands (\"...commands: a, b, c.\")")
        help_list = set()
    for command in sorted(help_list - commands):
        fail(f"{ctl_page}: command {command} of zemboctl --help is not described under "
             f"COMMANDS")

    check_completion(completion, commands, help_list, documented[zemboctl],
                     options_in(helps[zemboctl]))

    if failures:
        print(f"docs_check: {len(failures)} problem(s)")
        return 1
    print(f"docs_check: ok ({len(commands)} commands, "
          f"{len(documented[zemboctl])} + {len(documented[zembosim])} options)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
