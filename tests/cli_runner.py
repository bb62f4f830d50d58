"""Running Python children (the brellix command, scripts) from the tests."""

import os
import subprocess
import sys


def child_env(**extra):
    """The environment of a child interpreter."""
    env = dict(os.environ, **extra)
    if env.get("BRELLIX_SANITIZED"):
        # The child keeps the sanitizers but not the exit-time leak check,
        # which would report CPython's own memory and change the exit status.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "").replace("detect_leaks=1",
                                                                  "detect_leaks=0")
    return env


def run_python(*args, **extra_env):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=300,
                          env=child_env(**extra_env))


def run_cli(*args, **extra_env):
    return run_python("-m", "brellix", *args, **extra_env)
