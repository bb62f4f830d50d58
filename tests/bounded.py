"""Run a snippet in a child interpreter under fixed limits on CPU seconds
and address space, so that a search that runs away fails the test by a
bound on work or memory (never by wall-clock time)."""

import json
import os
import resource
import signal
import subprocess
import sys
import textwrap
import threading
import time


def _sigint_as_python_sets_it():
    # A shell starts background jobs with SIGINT ignored, and Python keeps an
    # ignored SIGINT ignored: the child takes Python's own handler back.
    signal.signal(signal.SIGINT, signal.default_int_handler)


def interrupt_child(code, attempts=200):
    """Starts `code` in a child interpreter; once it has printed its first
    line, sends SIGINT until it exits, at most `attempts` times half a second
    apart (then kills it, so that a child deaf to SIGINT fails the test
    instead of hanging it). Returns (rest of output, exit code). The child
    must catch KeyboardInterrupt and ignore later SIGINTs."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)],
                             stdout=subprocess.PIPE, text=True,
                             preexec_fn=_sigint_as_python_sets_it)
    try:
        first = child.stdout.readline()
        try:
            child.wait(timeout=1.0)  # let the work start; it would take hours
        except subprocess.TimeoutExpired:
            pass
        for _ in range(attempts):
            if child.poll() is not None:
                break
            child.send_signal(signal.SIGINT)
            try:
                child.wait(timeout=0.5)
            except subprocess.TimeoutExpired:
                pass
        else:
            child.kill()
            child.wait()
        return first + child.stdout.read(), child.returncode
    finally:
        child.kill()


def other_threads_ran_during(call):
    """Runs call() and returns (its result, whether another Python thread ran
    while it was in progress). With a long switch interval a thread that
    holds the interpreter lock keeps it, so a watcher thread can only see
    the call in progress if the call released the lock."""
    state = {"inside": False, "done": False, "seen": 0}

    def watch():
        while not state["done"]:
            state["seen"] += state["inside"]
            time.sleep(0)

    old = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    try:
        watcher = threading.Thread(target=watch)
        watcher.start()
        time.sleep(0)
        state["inside"] = True
        try:
            result = call()
        finally:
            state["inside"] = False
            state["done"] = True
            watcher.join()
    finally:
        sys.setswitchinterval(old)
    return result, state["seen"] > 0


def run_bounded(code, cpu_seconds=60, address_space=6 << 30, **kwargs):
    """Runs `code` (which prints one JSON value last); returns that value.
    Under the sanitizer build the address space is not limited: ASan
    reserves terabytes of shadow memory as the child starts."""
    sanitized = bool(os.environ.get("BRELLIX_SANITIZED"))

    def limit():
        resource.setrlimit(resource.RLIMIT_CPU, (cpu_seconds, cpu_seconds))
        if not sanitized:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], preexec_fn=limit,
                          capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])
