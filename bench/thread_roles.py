#!/usr/bin/python3
"""The threads of a process by what they run, from gdb's backtraces.

  thread_roles.py PID > roles.txt     (writes the raw backtraces to PID's
                                       stacks with --stacks FILE)

Threads the program never names all carry the process's name, so a count
by name says nothing; the outermost frame of the program's own code (its
namespace, given by --namespace) says what each thread was made for: the
engine's run loop, a pool's worker, the session's writer. A thread with no
such frame is listed by its outermost frame (a library's own thread).
Prints "count role" lines, most first. gdb attaches for a moment: the
process stops while its stacks are read.
"""
import argparse
import collections
import re
import subprocess
import sys

# Frames every thread has below what it runs.
STARTUP = ("clone", "start_thread", "execute_native_thread_routine", "boost_asio_detail_posix_thread_function")
FRAME = re.compile(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(.+?)(?: \(.*)?$")


def names_in(frame, namespace):
    """The program's qualified names in one frame, in order, without their
    arguments and template parameters."""
    frame = frame.replace("(anonymous namespace)", "{anon}")
    found = []
    for m in re.finditer(re.escape(namespace) + r"[\w:{}~]+", frame):
        name = m.group(0).rstrip(":")
        if name not in found:
            found.append(name)
    return found


def roles(text, namespace):
    threads = []
    current = None
    for line in text.splitlines():
        if line.startswith("Thread "):
            current = []
            threads.append(current)
        elif current is not None and line.startswith("#"):
            m = FRAME.match(line)
            if m:
                current.append(line.split(" in ", 1)[-1] if " in " in line else m.group(1))
    out = collections.Counter()
    for frames in threads:
        own = [names_in(f, namespace) for f in frames]
        own = [n for n in own if n]
        if own:
            # The entry (the outermost frame of our code: what the thread was
            # started for, a wrapper's first two names) and where it waits now.
            entry = ", ".join(own[-1][:2])
            wait = own[0][0]
            role = entry if wait in own[-1] else "%s / waits in %s" % (entry, wait)
        else:
            # A library's own thread: its outermost frame past the thread
            # start-up, which names what it serves (Asio's resolver, say).
            inner = [f.split(" (")[0] for f in frames if not f.startswith(STARTUP)]
            role = "(library) " + (inner[-1][:160] if inner else frames[-1].split(" (")[0] if frames else "?")
        out[role] += 1
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("pid", type=int)
    p.add_argument("--namespace", default="kestrune::")
    p.add_argument("--stacks", default="")
    a = p.parse_args()
    try:
        text = subprocess.run(["gdb", "-p", str(a.pid), "-batch", "-nx", "-ex", "set pagination off",
                               "-ex", "thread apply all bt"], capture_output=True, text=True, timeout=120).stdout
    except (OSError, subprocess.TimeoutExpired) as e:
        sys.exit("gdb: %s" % e)
    if a.stacks:
        with open(a.stacks, "w") as f:
            f.write(text)
    for role, n in roles(text, a.namespace).most_common():
        print("%7d %s" % (n, role))


if __name__ == "__main__":
    main()
