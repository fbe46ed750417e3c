#!/usr/bin/env python3
"""The shell completions of quillon-convert, run by the shells themselves.

    completion_test.py QUILLON_CONVERT COMPLETION_DIR

bash: the completion is loaded into a bash with bash-completion, and each case sets COMP_WORDS,
COMP_CWORD, COMP_LINE and COMP_POINT as readline does for the line typed so far (the words cut
at COMP_WORDBREAKS too, so that "4:2:" is three words) and calls the function bash would; what
it leaves in COMPREPLY is compared. fish: `complete -C` on the line. zsh: an interactive zsh
in a pseudo-terminal, with compinit loading the function by its #compdef line, is sent the line
and a Tab, and the matches its completion system took are compared. Every long option of
`quillon-convert --help` must be offered by each shell, so that an option added later is not
forgotten there.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

# The pictures and folders each case completes among.
FILES = ["a.bmp", "B.BMP", "c.Bmp", "sp ace.bmp", "notes.txt", "--odd.bmp"]
FOLDERS = ["pics", "sub dir"]
WORDBREAKS = " \t\n\"'><=;|&(:"

# The line typed so far, and what bash offers for its last word.
BASH_CASES = [
    ("--sa", ["--sampling"]),
    ("--gr", ["--grayscale", "--greyscale"]),
    ("--keep-", ["--keep-metadata", "--keep-date"]),
    ("--sampling ", ["4:2:0", "4:2:2", "4:4:4"]),
    # readline replaces only what follows the last colon.
    ("--sampling 4:2:", ["0", "2"]),
    ("--sampling=4:4", ["4:4"]),
    ("--sampling=", ["4:2:0", "4:2:2", "4:4:4"]),
    ("--sampling x", []),
    ("-o ", FOLDERS),
    ("--output ", FOLDERS),
    ("--output=", FOLDERS),
    ("-rqo ", FOLDERS),
    ("-o s", ["sub dir"]),
    ("--quality ", []),
    ("-j ", []),
    ("--jobs=", []),
    # An option without a value takes none after "=".
    ("--json=", []),
    # A PATH: BMP files in any letter case and folders, nothing else.
    ("", ["a.bmp", "B.BMP", "c.Bmp", "sp ace.bmp", "--odd.bmp"] + FOLDERS),
    ("-r ", ["a.bmp", "B.BMP", "c.Bmp", "sp ace.bmp", "--odd.bmp"] + FOLDERS),
    ("s", ["sp ace.bmp", "sub dir"]),
    ("--quality 90 a", ["a.bmp"]),
    ("n", []),
    # After "--" every word is a PATH, even one that begins with a dash.
    ("-- --", ["--odd.bmp"]),
    ("-- -r --o", ["--odd.bmp"]),
    # Watched PATHs are folders.
    ("--watch ", FOLDERS),
    ("--watch -r s", ["sub dir"]),
    ("-- --watch ", ["a.bmp", "B.BMP", "c.Bmp", "sp ace.bmp", "--odd.bmp"] + FOLDERS),
]

FISH_CASES = [
    ("--sa", ["--sampling"]),
    ("--sampling ", ["4:2:0", "4:2:2", "4:4:4"]),
    ("--output ", [f + "/" for f in FOLDERS]),
    ("--quality ", []),
    ("", ["a.bmp", "B.BMP", "c.Bmp", "sp ace.bmp", "--odd.bmp"] + [f + "/" for f in FOLDERS]),
    ("s", ["sp ace.bmp", "sub dir/"]),
    ("--watch ", [f + "/" for f in FOLDERS]),
]


ZSH_CASES = [
    ("--sa", ["--sampling"]),
    ("--gr", ["--grayscale", "--greyscale"]),
    ("--sampling ", ["4:2:0", "4:2:2", "4:4:4"]),
    ("--sampling=", ["4:2:0", "4:2:2", "4:4:4"]),
    ("-o ", FOLDERS),
    ("--quality ", []),
    ("--json=", []),
    ("", ["a.bmp", "B.BMP", "c.Bmp", "sp ace.bmp", "--odd.bmp"] + FOLDERS),
    ("s", ["sp ace.bmp", "sub dir"]),
    ("-- -", ["--odd.bmp"]),
    ("--watch ", FOLDERS),
]

# zsh DRIVER FPATH_DIR WORK LINE...: for each LINE, the matches zsh's completion system takes
# for it, one a line, then "==". Keys typed reach the line editor only while it reads a line,
# which zle-line-init says; the matches are those compadd is handed and keeps.
ZSH_DRIVER = r"""
zmodload zsh/zpty
local dir=$1 work=$2; shift 2
zpty z zsh -f -i
zpty -w z "PS1=''; fpath=(${(q)dir} \$fpath); autoload -U compinit; compinit -u -d ${(q)work}/zcompdump"
zpty -w z "compadd () { if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then builtin compadd \"\$@\"; return; fi; local -a hits; builtin compadd -A hits \"\$@\"; (( \$#hits )) && print -rl -- \$hits >> ${(q)work}/matches; builtin compadd \"\$@\"; }"
zpty -w z "zstyle ':completion:*' menu no; unsetopt autolist listambiguous"
zpty -w z "zle-line-init() { print -n -- '<READY''>' }; zle -N zle-line-init"
local line out
zpty -r z out '*<READY>*' || exit 1
for line in "$@"; do
  : > $work/matches
  zpty -w -n z "quillon-convert $line"$'\t'$'\x15'"print -r -- __DO''NE__"$'\n'
  zpty -r z out '*__DONE__*<READY>*' || exit 1
  cat $work/matches
  print -r -- "=="
done
zpty -d z
"""


def readline_words(line):
    """COMP_WORDS and COMP_CWORD for the line, as readline splits it (no quotes in these)."""
    words, word = [], ""
    for c in line:
        if c in " \t\n":
            if word:
                words.append(word)
            word = ""
        elif c in WORDBREAKS:
            if word:
                words.append(word)
            words.append(c)
            word = ""
        else:
            word += c
    words.append(word)  # the word being completed, perhaps empty
    return words


def bash_script(completion, cases):
    lines = ["source /usr/share/bash-completion/bash_completion",
             "source %s" % shlex.quote(completion)]
    for line, _ in cases:
        typed = "quillon-convert " + line
        words = readline_words(typed)
        lines += [
            "COMP_WORDS=(%s)" % " ".join(shlex.quote(w) for w in words),
            "COMP_CWORD=%d" % (len(words) - 1),
            "COMP_LINE=%s" % shlex.quote(typed),
            "COMP_POINT=%d" % len(typed),
            "COMPREPLY=()",
            # As bash calls it: the command, the word to complete and the word before it.
            '_quillon_convert quillon-convert "${COMP_WORDS[COMP_CWORD]}" '
            '"${COMP_WORDS[COMP_CWORD-1]}"',
            "((${#COMPREPLY[@]} == 0)) || printf '%s\\0' \"${COMPREPLY[@]}\"",
            "printf '\\1\\0'",
        ]
    return "\n".join(lines) + "\n"


def help_options(convert):
    text = subprocess.run([convert, "--help"], capture_output=True, text=True, check=True).stdout
    return sorted(set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", text)))


def main(argv):
    convert, completions = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    if not os.path.exists("/usr/share/bash-completion/bash_completion"):
        print("completion_test: bash-completion is missing (scripts/install-deps installs it)")
        return 1 if os.environ.get("CI") else 77
    work = tempfile.mkdtemp(prefix="quillon-completion-")
    failed = []
    try:
        for name in FILES:
            open(os.path.join(work, name), "w").close()
        for name in FOLDERS:
            os.mkdir(os.path.join(work, name))
        env = {k: v for k, v in os.environ.items() if not k.startswith(("COMP", "BASH_"))}
        env.update(LC_ALL="C.UTF-8", HOME=work)

        # bash: each case's replies, separated by a \1 entry.
        done = subprocess.run(["bash", "--norc", "--noprofile", "-c",
                               bash_script(os.path.join(completions, "quillon-convert.bash"),
                                           BASH_CASES + [("-", None)])],
                              cwd=work, env=env, capture_output=True, text=True, timeout=60)
        if done.returncode != 0 or done.stderr:
            failed.append("bash ended with %d: %s" % (done.returncode, done.stderr.strip()))
        replies, current = [], []
        for entry in done.stdout.split("\0")[:-1]:
            if entry == "\1":
                replies.append(current)
                current = []
            else:
                current.append(entry)
        for (line, expected), got in zip(BASH_CASES, replies):
            if sorted(got) != sorted(expected):
                failed.append("bash: 'quillon-convert %s' offers %s, not %s"
                              % (line, sorted(got), sorted(expected)))
        options = help_options(convert)
        if len(replies) == len(BASH_CASES) + 1:
            missing = [o for o in options if o not in replies[-1]]
            if missing:
                failed.append("bash does not offer %s" % missing)
        else:
            failed.append("bash gave %d replies for %d cases" % (len(replies), len(BASH_CASES) + 1))

        # fish, where it is installed (scripts/install-deps installs it).
        if shutil.which("fish"):
            fish_file = os.path.join(completions, "quillon-convert.fish")

            def fish(line):
                out = subprocess.run(
                    ["fish", "--no-config", "-c", "source %s; complete -C %s"
                     % (shlex.quote(fish_file), shlex.quote("quillon-convert " + line))],
                    cwd=work, env=env, capture_output=True, text=True, timeout=60)
                if out.returncode != 0 or out.stderr:
                    failed.append("fish on %r: %s" % (line, out.stderr.strip()))
                return [reply.split("\t")[0] for reply in out.stdout.splitlines()]
            for line, expected in FISH_CASES:
                got = fish(line)
                if sorted(got) != sorted(expected):
                    failed.append("fish: 'quillon-convert %s' offers %s, not %s"
                                  % (line, sorted(got), sorted(expected)))
            missing = [o for o in options if o not in fish("--")]
            if missing:
                failed.append("fish does not offer %s" % missing)
        elif os.environ.get("CI"):
            failed.append("fish is missing")

        # zsh: the completion system, driven as a user types.
        if shutil.which("zsh"):
            driver = os.path.join(work, ".driver.zsh")
            with open(driver, "w") as f:
                f.write(ZSH_DRIVER)
            lines = [line for line, _ in ZSH_CASES] + ["--"]
            out = subprocess.run(["zsh", "-f", driver, completions, work] + lines, cwd=work,
                                 env=env, capture_output=True, text=True, timeout=60)
            if out.returncode != 0 or out.stderr:
                failed.append("zsh ended with %d: %r" % (out.returncode, out.stderr))
            blocks = [set(re.sub(r"\\(.)", r"\1", m) for m in block.splitlines() if m)
                      for block in out.stdout.split("==\n")[:-1]]
            if len(blocks) == len(lines):
                for (line, expected), got in zip(ZSH_CASES, blocks):
                    if got != set(expected):
                        failed.append("zsh: 'quillon-convert %s' offers %s, not %s"
                                      % (line, sorted(got), sorted(expected)))
                missing = [o for o in options if o not in blocks[-1]]
                if missing:
                    failed.append("zsh does not offer %s" % missing)
            else:
                failed.append("zsh answered %d of %d lines: %r" % (len(blocks), len(lines),
                                                                   out.stdout))
        elif os.environ.get("CI"):
            failed.append("zsh is missing")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failed:
        print("FAILED: " + failure)
    print("completion_test: %s" % ("%d failure(s)" % len(failed) if failed else "passed"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
