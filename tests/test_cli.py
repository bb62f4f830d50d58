"""The brellix command: convert never loses a file, errors name the file, the
progress bar keeps off the table; and what the package needs (ASE for the
Python layer, NumPy alone for the compiled modules)."""

import importlib.metadata
import json
import os
import pty
import re
import sys

import ase.io
import numpy as np
import pytest
from ase.build import bulk, molecule

from brellix.neighborlist import neighbor_list
from cli_runner import child_env, run_cli, run_python
from test_io_columns import column_frames

PRECIOUS = "precious content\n"


@pytest.fixture
def trajectory(tmp_path):
    path = tmp_path / "in.xyz"  # three frames
    ase.io.write(path, [bulk("Cu") * 2, molecule("H2O"), bulk("Cu")], format="extxyz")
    return path


def damaged(path):
    """path with a malformed atom line in its last frame (line 24)."""
    lines = path.read_text().splitlines(keepends=True)
    lines[-1] = "Cu x 0 0\n"
    path.write_text("".join(lines))
    return len(lines)


# name, how to set the case up (returns IN, OUT and the line of IN named in
# the error, if any), exit status.
def same_file(tmp_path, trajectory):
    return trajectory, trajectory, None


def missing_input(tmp_path, trajectory):
    out = tmp_path / "keep.xyz"
    out.write_text(PRECIOUS)
    return tmp_path / "missing.xyz", out, None


def bad_input_partway(tmp_path, trajectory):
    out = tmp_path / "keep.xyz"
    out.write_text(PRECIOUS)
    return trajectory, out, damaged(trajectory)


def bad_input_new_output(tmp_path, trajectory):
    return trajectory, tmp_path / "new.xyz", damaged(trajectory)


def bad_input_onto_itself(tmp_path, trajectory):
    return trajectory, trajectory, damaged(trajectory)


CONVERT = [(same_file, 0), (missing_input, 1), (bad_input_partway, 1), (bad_input_new_output, 1),
           (bad_input_onto_itself, 1)]


@pytest.mark.parametrize("setup, status", CONVERT, ids=[c[0].__name__ for c in CONVERT])
def test_convert_never_loses_a_file(tmp_path, trajectory, setup, status):
    source, out, line = setup(tmp_path, trajectory)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    expected = ase.io.read(source, ":", format="extxyz") if status == 0 else None
    result = run_cli("convert", str(source), str(out))
    assert result.returncode == status, result.stderr
    if status == 0:
        assert result.stdout == f"wrote 3 frames to {out}\n"
        assert ase.io.read(out, ":", format="extxyz") == expected
        return
    assert result.stderr.startswith("brellix: error: ") and result.stderr.count("\n") == 1
    assert str(source) in result.stderr
    if line is not None:
        assert f"{source}:{line}:" in result.stderr
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before  # nothing new either


def test_convert_compresses_by_suffix(tmp_path, trajectory):
    out = tmp_path / "out.xyz.gz"
    assert run_cli("convert", str(trajectory), str(out)).returncode == 0
    assert ase.io.read(out, ":") == ase.io.read(trajectory, ":")


def test_errors_of_the_stream_name_the_file(tmp_path):
    fake = tmp_path / "plain.xyz.gz"
    fake.write_text("1\n\nH 0 0 0\n")
    result = run_cli("convert", str(fake), str(tmp_path / "out.xyz"))
    assert result.returncode == 1
    assert result.stderr == f"brellix: error: {fake}: Not a gzipped file (b'1\\n')\n"


def test_bench_on_an_empty_file_names_it(tmp_path):
    empty = tmp_path / "empty.xyz"
    empty.write_text("")
    result = run_cli("bench", str(empty))
    assert result.returncode == 1
    assert result.stderr == f"brellix: error: {empty}: no frames to benchmark\n"


def test_neighbor_list_errors_name_the_file_and_frame(tmp_path):
    path = tmp_path / "cells.xyz"
    tiny = bulk("Cu", cubic=True)
    tiny.cell[0, 0] = 1e-300  # a singular cell
    ase.io.write(path, [bulk("Cu", cubic=True), tiny], format="extxyz")
    result = run_cli("neighbors", str(path), "--cutoff", "3.0")
    assert result.returncode == 1
    assert result.stderr.startswith(f"brellix: error: {path}: frame 1: ")


HEADER = "frame  atoms  pairs  coordination min/mean/max\n"
# file text (None: no such file), exit status, what stdout shows
NEIGHBORS_TABLE = [
    (None, 1, ""),
    ("1\n\nCu x 0 0\n", 1, ""),  # a malformed first frame
    ("1\nno count line follows\n", 1, ""),
    ("", 0, HEADER),  # no frames: an empty table
    ("1\n\nCu 0 0 0\n1\n\nCu x 0 0\n", 1, HEADER + "    0      1      0  0/0.00/0\n"),
]


@pytest.mark.parametrize("text, status, stdout", NEIGHBORS_TABLE, ids=repr)
def test_neighbors_prints_no_table_before_the_first_frame(tmp_path, text, status, stdout):
    path = tmp_path / "t.xyz"
    if text is not None:
        path.write_text(text)
    result = run_cli("neighbors", str(path), "--cutoff", "3.0")
    assert (result.returncode, result.stdout) == (status, stdout), result.stderr
    assert (result.stderr == "") == (status == 0)


@pytest.mark.parametrize("cutoff, message", [
    ("nan", "--cutoff must be a positive number, got nan"),
    ("-1", "--cutoff must be a positive number, got -1.0"),
    ("inf", "cutoff inf is too large for the periodic cell"),
    ("1e308", "cutoff 1e+308 is too large for the periodic cell"),
])
def test_cutoffs_without_a_finite_answer_are_refused(tmp_path, cutoff, message):
    path = tmp_path / "cu.xyz"
    ase.io.write(path, bulk("Cu", cubic=True), format="extxyz")
    result = run_cli("neighbors", str(path), "--cutoff", cutoff)
    assert result.returncode != 0 and message in result.stderr


def screen(output: str) -> list[str]:
    """The lines a terminal shows for output (carriage return, erase to end of line)."""
    lines = []
    for raw in output.replace("\r\n", "\n").split("\n"):
        line, col = [], 0
        for part in re.split(r"(\r|\x1b\[K)", raw):
            if part == "\r":
                col = 0
            elif part == "\x1b[K":
                del line[col:]
            else:
                for ch in part:
                    line[col:col + 1] = [ch]
                    col += 1
        lines.append("".join(line))
    return lines


def run_in_terminal(*args) -> tuple[int, str]:
    pid, fd = pty.fork()
    if pid == 0:  # the child: stdout and stderr are the terminal
        os.execve(sys.executable, [sys.executable, "-m", "brellix", *args], child_env())
    chunks = []
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the terminal closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(fd)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), b"".join(chunks).decode()


def test_progress_bar_keeps_off_the_table(tmp_path):
    path = tmp_path / "many.xyz"
    ase.io.write(path, [bulk("Cu", cubic=True)] * 4, format="extxyz")
    status, output = run_in_terminal("neighbors", str(path), "--cutoff", "3.0")
    assert status == 0
    assert "frames " in output  # the bar was drawn
    lines = [line for line in screen(output) if line]
    assert lines == ["frame  atoms  pairs  coordination min/mean/max"] + [
        f"{k:5d}      4     48  12/12.00/12" for k in range(4)]


def test_progress_bar_is_erased_before_an_error(tmp_path):
    path = tmp_path / "bad.xyz"
    ase.io.write(path, [bulk("Cu", cubic=True)] * 2, format="extxyz")
    damaged(path)
    status, output = run_in_terminal("neighbors", str(path), "--cutoff", "3.0")
    assert status == 1
    assert screen(output)[-2] == f'brellix: error: {path}:12: cannot parse "x" as float: ' \
                                 "invalid float literal"


WITHOUT_ASE = "import sys; sys.modules['ase'] = None\n"


def test_compiled_modules_need_numpy_only():
    result = run_python("-c", WITHOUT_ASE + "import brellix._pairgrid, brellix._atomblock\n"
                              "print(brellix._pairgrid.__all__, brellix._atomblock.__all__)")
    assert result.returncode == 0, result.stderr
    assert "primitive_neighbor_list_nx" in result.stdout and "write_atoms_nx" in result.stdout


def test_python_layer_says_it_needs_ase(tmp_path):
    result = run_python("-c", WITHOUT_ASE + "import brellix.io")
    assert "ModuleNotFoundError: brellix.io needs ASE: pip install ase" in result.stderr
    result = run_python("-c", WITHOUT_ASE + "from brellix.cli import main; "
                              "sys.exit(main(['convert', 'a.xyz', 'b.xyz']))")
    assert result.returncode == 1
    assert result.stderr == "brellix: error: the brellix command needs ASE: pip install ase\n"


def test_ase_is_a_dependency():
    requires = importlib.metadata.requires("brellix") or []
    assert any(re.match(r"ase\b", r) and "extra" not in r for r in requires), requires


def test_the_installed_package_names_its_ase_format_and_command():
    formats = importlib.metadata.entry_points(group="ase.ioformats")
    assert [(e.name, e.value) for e in formats if e.value.startswith("brellix")] == \
        [("brellix-extxyz", "brellix._ase_plugin:brellix_extxyz")]
    scripts = importlib.metadata.entry_points(group="console_scripts")
    assert [e.value for e in scripts if e.name == "brellix"] == ["brellix.cli:main"]


def test_the_bench_checks_compare_every_bit():
    # `brellix bench` prints "same result" from these checks: a sign of zero
    # in the info, a last bit of d, a missing pair each make them say no.
    from brellix.cli.command import _same_frame, _same_pairs

    atoms = bulk("Cu", "fcc", a=3.6).repeat(2)
    atoms.info["energy_shift"] = 0.0
    for change in (lambda a: a.info.update(energy_shift=-0.0),
                   lambda a: a.info.update(energy_shift=np.float64(0.0)),
                   lambda a: a.arrays["positions"].__setitem__((0, 0), -0.0)):
        other = atoms.copy()
        assert _same_frame(atoms, other.copy())
        change(other)
        assert not _same_frame(atoms, other)
    pairs = neighbor_list("ijdS", atoms, 3.0)  # S @ cell exact in this cell: d by bits
    assert _same_pairs(pairs, [a.copy() for a in pairs], atoms)
    last_bit = [a.copy() for a in pairs]
    last_bit[2].view(np.uint64)[5] ^= np.uint64(1)
    assert not _same_pairs(pairs, last_bit, atoms)
    assert not _same_pairs(pairs, [a[1:] for a in pairs], atoms)


# --- every error one line, usage, pipes -------------------------------------------

NO_DASK = ("import sys\n"
           "sys.modules['dask'] = sys.modules['distributed'] = None  # as if not installed\n"
           "from brellix.cli import main\n"
           "sys.exit(main(sys.argv[1:]))\n")


def test_every_error_of_the_command_is_one_line(tmp_path, trajectory):
    cases = [  # (how it is run, its arguments, status, a part of the message)
        (run_cli, ["stats"], 2, "the following arguments are required: FILE"),
        (run_cli, ["neighbors", str(trajectory), "--cutoff", "x"], 2, "invalid float value"),
        (run_cli, ["stats", str(trajectory), "--close", "-1"], 1, "--close must be"),
        (run_cli, ["stats", str(trajectory), "--close", "nan"], 1, "--close must be"),
        (run_cli, ["stats", str(trajectory), "--plot", str(tmp_path / "no" / "s.png")], 1,
         "no such folder"),
        (lambda *a: run_python("-c", NO_DASK, *a), ["stats", str(trajectory), "--scheduler",
                                                    "tcp://127.0.0.1:1"], 1,
         "--scheduler needs Dask: pip install 'brellix[dask]'"),
    ]
    for run, args, status, part in cases:
        done = run(*args)
        assert done.returncode == status, (args, done.stderr)
        assert done.stderr.startswith("brellix") and done.stderr.count("\n") == 1, done.stderr
        assert part in done.stderr and "Traceback" not in done.stderr


def test_no_command_prints_the_usage():
    done = run_cli()
    assert done.returncode == 2 and done.stdout.startswith("usage: brellix")
    assert "bench" in done.stdout and "stats" in done.stdout and done.stderr == ""


def test_one_frame_is_one_frame(tmp_path):
    ase.io.write(tmp_path / "one.xyz", bulk("Cu"), format="extxyz")
    done = run_cli("convert", str(tmp_path / "one.xyz"), str(tmp_path / "out.xyz"))
    assert done.stdout == f"wrote 1 frame to {tmp_path / 'out.xyz'}\n"


def test_a_reader_that_leaves_ends_the_command_quietly(tmp_path):
    import subprocess

    # more lines than a pipe holds (64 KB), so that writing meets the closed pipe
    path = tmp_path / "many.xyz"
    ase.io.write(path, [bulk("Cu")] * 4000, format="extxyz")
    child = subprocess.Popen([sys.executable, "-m", "brellix", "neighbors", str(path),
                              "--cutoff", "3"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=child_env())
    try:
        assert child.stdout.readline().startswith(b"frame")  # as `| head -1`
        child.stdout.close()
        _, err = child.communicate(timeout=300)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, err) == (141, b"")  # 128 + SIGPIPE, as `yes | head -1` gives


def test_stats_gives_the_energies_per_atom_ase_reads(tmp_path):
    # frames of 1 to 8 atoms: each energy over its own frame's atoms
    path = tmp_path / "data.xyz"
    ase.io.write(path, column_frames(41, 15), format="extxyz")
    done = run_cli("stats", str(path), "--json", str(tmp_path / "stats.json"))
    assert done.returncode == 0, done.stderr
    energy = json.loads((tmp_path / "stats.json").read_text())["energy_per_atom"]
    per_atom = [a.get_potential_energy() / len(a) for a in ase.io.read(path, ":")]
    assert len({len(a) for a in ase.io.read(path, ":")}) > 1
    assert energy["count"] == len(per_atom)
    assert energy["min"] == min(per_atom) and energy["max"] == max(per_atom)
