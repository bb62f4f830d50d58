"""Running Python children (the brellix command, scripts) from the tests."""

import os
import subprocess
import sys


def child_env(**extra):
    """The environment of a child interpreter (conftest.py has already taken
    the sanitizer's exit-time leak check out of it)."""
    return dict(os.environ, **extra)


def run_python(*args, **extra_env):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=300,
                          env=child_env(**extra_env))


def run_cli(*args, **extra_env):
    return run_python("-m", "brellix", *args, **extra_env)
