"""Run a snippet in a child interpreter under fixed limits on CPU seconds
and address space, so that a search that runs away fails the test by a
bound on work or memory (never by wall-clock time)."""

import json
import resource
import subprocess
import sys
import textwrap


def run_bounded(code, cpu_seconds=60, address_space=6 << 30, **kwargs):
    """Runs `code` (which prints one JSON value last); returns that value."""
    def limit():
        resource.setrlimit(resource.RLIMIT_CPU, (cpu_seconds, cpu_seconds))
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], preexec_fn=limit,
                          capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])
