"""brellix.dask and `brellix stats` on a real distributed cluster of worker
processes on the loopback address: the same frames, graphs, shards and
statistics as a serial run, whatever the workers and partitions; a killed
worker's task retried with the same result and no partial shard; a corrupt
frame named by file and line. Every cluster and process is stopped, and
every wait is bounded."""

import gzip
import json
import os
import shutil
import subprocess
import sys
import time

import ase.io
import distributed  # the [dask] extra, installed with the tests
import numpy as np
import pytest

import brellix.dask as bdask
import brellix.data as bd
from brellix import io as bio
from brellix.cli.stats_run import run as stats_run
from brellix.neighborlist import neighbor_list_batch
from frame_compare import same_atoms
from test_data_dataset import training_frames
from test_io_columns import column_frames

pytestmark = pytest.mark.cluster


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None,
                                       silence_logs=40)
    c = distributed.Client(cluster, timeout="60s")
    try:
        yield c
    finally:
        c.close(timeout=30)
        cluster.close(timeout=30)


@pytest.fixture(scope="module")
def data_set(tmp_path_factory):
    """Three files: two small, one larger (split into partitions), and a
    compressed copy of a small one."""
    folder = tmp_path_factory.mktemp("data")
    frames = {"a.xyz": column_frames(21, 30), "b.xyz": column_frames(22, 11),
              "big.xyz": column_frames(23, 120)}
    for name, images in frames.items():
        bio.write(folder / name, images)
    (folder / "c.xyz.gz").write_bytes(gzip.compress((folder / "a.xyz").read_bytes()))
    return folder, frames


def serial_frames(folder, names):
    return [atoms for name in names for atoms in bio.read(folder / name, ":")]


@pytest.mark.parametrize("per_partition", [1000, 7])
def test_partitions_read_the_frames_a_serial_read_gives(client, data_set, per_partition, tmp_path):
    folder, _ = data_set
    names = ["a.xyz", "big.xyz", "b.xyz", "c.xyz.gz"]
    bag = bdask.read_columns([str(folder / n) for n in names],
                             frames_per_partition=per_partition, index_dir=tmp_path)
    parts = bag.compute()
    assert len(parts) == (4 if per_partition == 1000 else 5 + 18 + 2 + 1)
    frames = [atoms for cols in parts for atoms in cols]
    want = serial_frames(folder, names)
    assert len(frames) == len(want)
    for a, b in zip(frames, want):
        same_atoms(a, b)
    atoms_bag = bdask.read_frames(str(folder / "big.xyz"), frames_per_partition=per_partition,
                                  index_dir=tmp_path)
    for a, b in zip(atoms_bag.compute(), bio.read(folder / "big.xyz", ":")):
        same_atoms(a, b)
    # a glob: its matches in sorted order
    globbed = bdask.read_columns(str(folder / "[ab].xyz"), index_dir=tmp_path).compute()
    assert sum(len(c) for c in globbed) == 41


def test_graphs_do_not_depend_on_the_partitions(client, data_set, tmp_path):
    folder, _ = data_set
    want = neighbor_list_batch("ijd", bio.read(folder / "big.xyz", ":"), 2.6, concatenate=True)
    for per_partition in (120, 13):
        bag = bdask.read_columns(str(folder / "big.xyz"), frames_per_partition=per_partition,
                                 index_dir=tmp_path)
        graphs = bdask.neighbor_lists(bag, 2.6, "ijd").compute()
        # joined: the structures numbered on, i and j counted from the first atom
        shift = np.cumsum([0] + [g["first_atom"][-1] for g in graphs[:-1]])
        joined_i = np.concatenate([g["i"] + s for g, s in zip(graphs, shift)])
        joined_d = np.concatenate([g["d"] for g in graphs])
        assert np.array_equal(joined_i, want["i"])
        assert joined_d.view(np.uint64).tolist() == want["d"].view(np.uint64).tolist()


def test_shards_hold_the_bytes_of_a_serial_write(client, data_set, tmp_path):
    folder, frames = data_set
    bag = bdask.read_columns(str(folder / "big.xyz"), frames_per_partition=50,
                             index_dir=tmp_path)
    out = tmp_path / "out"
    paths = bdask.write(bag, str(out / "part-{:05d}.xyz"))
    assert [os.path.basename(p) for p in paths] == ["part-00000.xyz", "part-00001.xyz",
                                                    "part-00002.xyz"]
    bio.write(tmp_path / "serial.xyz", bio.read(folder / "big.xyz", ":"))
    joined = b"".join(open(p, "rb").read() for p in paths)
    assert joined == (tmp_path / "serial.xyz").read_bytes()
    assert sorted(os.listdir(out)) == ["part-00000.xyz", "part-00001.xyz", "part-00002.xyz"]


# patterns that give several partitions one file: refused before any write
ONE_FILE = ["joined.xyz", "part-{!s:.0}.xyz", "sub/{}/../joined.xyz"]


@pytest.mark.parametrize("scheduler", ["cluster", "synchronous"])
@pytest.mark.parametrize("pattern", ONE_FILE)
def test_a_pattern_that_names_one_file_for_many_partitions_is_refused(request, data_set,
                                                                      tmp_path, scheduler,
                                                                      pattern):
    import dask

    folder, _ = data_set
    out = tmp_path / "out"
    with dask.config.set(scheduler=scheduler if scheduler == "synchronous" else None):
        if scheduler == "cluster":
            request.getfixturevalue("client")
        bag = bdask.read_columns(str(folder / "big.xyz"), frames_per_partition=50,
                                 index_dir=tmp_path)
        with pytest.raises(ValueError, match="gives partitions 0 and 1 the same file"):
            bdask.write(bag, str(out / pattern))
        assert not out.exists()  # nothing written, no folder made
        # one partition, one file: no field needed
        whole = bdask.read_columns(str(folder / "b.xyz"), index_dir=tmp_path)
        assert bdask.write(whole, str(out / pattern)) == [str(out / pattern.format(0))]
        assert len(bio.read(os.path.abspath(out / pattern.format(0)), ":")) == 11


def test_a_data_folder_gets_no_index_and_a_second_glob_reads_the_same(tmp_path):
    import dask

    folder = tmp_path / "d"
    folder.mkdir()
    bio.write(folder / "a.xyz", column_frames(24, 12))
    with dask.config.set(scheduler="synchronous"):
        for _ in range(2):  # indices saved on the first run, loaded on the second
            parts = bdask.read_columns(str(folder / "*"), frames_per_partition=5).compute()
            assert sum(len(c) for c in parts) == 12
            assert os.listdir(folder) == ["a.xyz"]


def test_a_file_replaced_by_one_of_the_same_size_and_mtime_is_indexed_again(tmp_path):
    import dask

    from test_io_frame_index import OLD, file_text, same_size_fewer_frames

    path = tmp_path / "s.xyz"
    path.write_text(file_text(OLD))
    with dask.config.set(scheduler="synchronous"):
        before = bdask.read_columns(str(path), index_dir=tmp_path).compute()
        assert sum(len(c) for c in before) == 3
        same_size_fewer_frames(path, os.stat(path))  # as cp -p, rsync -t, tar give it
        after = bdask.read_frames(str(path), frames_per_partition=1, index_dir=tmp_path)
        got = after.compute()
    want = bio.read(path, ":")
    assert len(got) == len(want) == 2
    for a, b in zip(got, want):
        same_atoms(a, b)


def kill_once(marker):
    """A partition step that ends its worker process the first time it runs
    (Dask then runs the task again on a worker that lives)."""
    def step(cols):
        if not os.path.exists(marker):
            open(marker, "w").close()
            os._exit(1)
        return cols
    return step


def test_a_killed_worker_changes_nothing(client, data_set, tmp_path):
    folder, _ = data_set
    bag = bdask.read_columns(str(folder / "big.xyz"), frames_per_partition=40,
                             index_dir=tmp_path)
    graphs = bdask.neighbor_lists(bag.map(kill_once(str(tmp_path / "killed"))), 2.6, "ij")
    got = graphs.compute()
    assert os.path.exists(tmp_path / "killed")
    want = bdask.neighbor_lists(bag, 2.6, "ij").compute()
    assert all(np.array_equal(a["j"], b["j"]) for a, b in zip(got, want))
    client.wait_for_workers(2, timeout=60)


def test_a_shard_interrupted_mid_write_leaves_no_partial_shard(data_set, tmp_path):
    # The shard writer in a process killed while it writes, then run again.
    folder, _ = data_set
    out = tmp_path / "shards"
    code = f"""
import os, signal, brellix.io as bio, brellix.dask as bdask
from brellix.io import writing as _writing
frames = bio.read({str(folder / 'big.xyz')!r}, ':')
real = _writing._format_batch
def dying(*args):
    os.kill(os.getpid(), signal.SIGKILL)
_writing._format_batch = dying
bdask._write_shard(frames, {str(out / 'part-00000.xyz')!r})
"""
    done = subprocess.run([sys.executable, "-c", code], timeout=120)
    assert done.returncode == -9
    assert not (out / "part-00000.xyz").exists()  # a temporary file at most
    frames = bio.read(folder / "big.xyz", ":")
    bdask._write_shard(frames, str(out / "part-00000.xyz"))
    assert os.listdir(out) == ["part-00000.xyz"]
    assert len(bio.read(out / "part-00000.xyz", ":")) == 120


def test_a_corrupt_frame_names_its_file_and_line(client, data_set, tmp_path):
    folder, _ = data_set
    text = (folder / "a.xyz").read_text().split("\n")
    text[14] = text[14].replace(text[14].split()[1], "1.0x", 1)
    (tmp_path / "bad.xyz").write_text("\n".join(text))
    bag = bdask.read_columns(str(tmp_path / "bad.xyz"), frames_per_partition=5,
                             index_dir=tmp_path)
    with pytest.raises(bio.XYZValueError, match=r"bad\.xyz:15: "):
        bag.compute()


def test_stats_on_the_cluster_match_stats_in_process(client, data_set, tmp_path):
    folder, _ = data_set
    files = [str(folder / n) for n in ("a.xyz", "big.xyz", "c.xyz.gz")]
    here = stats_run(files, cutoff=2.6, frames_per_partition=1000)
    for per_partition in (1000, 9):
        there = stats_run(files, cutoff=2.6, scheduler=client.scheduler.address,
                          frames_per_partition=per_partition)
        assert json.dumps(there) == json.dumps(here)
    assert here["frames"] == 30 + 120 + 30 and sum(here["elements"].values()) == here["atoms"]
    # and against ASE's reading of the files: each energy over its own frame's atoms
    per_atom = [a.get_potential_energy() / len(a) for f in files for a in ase.io.read(f, ":")]
    energy = here["energy_per_atom"]
    assert energy["count"] == len(per_atom)
    assert energy["min"] == min(per_atom) and energy["max"] == max(per_atom)


def scheduler_address(path, deadline):
    """The address in a scheduler file, once the file holds all of it: the
    scheduler writes it in place, so a file that exists may still be empty
    or half written. Raises TimeoutError past the deadline."""
    while True:
        try:
            return json.loads(path.read_text())["address"]
        except (FileNotFoundError, json.JSONDecodeError, KeyError):
            if time.monotonic() > deadline:
                raise TimeoutError(f"no scheduler address in {path} in time") from None
            time.sleep(0.2)


def test_the_stats_command_on_a_scheduler_and_worker_of_its_own(data_set, tmp_path):
    folder, _ = data_set
    dask_cli = shutil.which("dask", path=os.path.dirname(sys.executable))
    scheduler_file = tmp_path / "scheduler.json"
    env = dict(os.environ, DASK_DISTRIBUTED__WORKER__DAEMON="False")
    processes = [subprocess.Popen([dask_cli, "scheduler", "--host", "127.0.0.1", "--port", "0",
                                   "--no-dashboard", "--scheduler-file", str(scheduler_file)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)]
    try:
        address = scheduler_address(scheduler_file, deadline=time.monotonic() + 60)
        assert address.startswith("tcp://127.0.0.1:")
        processes.append(subprocess.Popen(
            [dask_cli, "worker", address, "--nworkers", "1", "--nthreads", "1", "--host",
             "127.0.0.1", "--no-dashboard"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env))
        with distributed.Client(address, timeout="60s") as c:
            c.wait_for_workers(1, timeout=60)
        command = [sys.executable, "-m", "brellix", "stats", str(folder / "big.xyz"),
                   "--cutoff", "2.6"]
        subprocess.run(command + ["--json", str(tmp_path / "here.json")], check=True,
                       timeout=120, capture_output=True)
        subprocess.run(command + ["--json", str(tmp_path / "there.json"), "--scheduler", address,
                                  "--plot", str(tmp_path / "stats.png")],
                       check=True, timeout=120, capture_output=True)
        assert (tmp_path / "there.json").read_text() == (tmp_path / "here.json").read_text()
        assert (tmp_path / "stats.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    finally:
        for p in reversed(processes):
            p.terminate()
        for p in reversed(processes):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=30)


@pytest.mark.parametrize("per_partition", [1000, 5])
def test_a_column_store_by_partition_gives_the_files_frames_graphs_and_bytes(
        client, tmp_path, per_partition):
    bio.write(tmp_path / "train.xyz", training_frames(seed=3, count=9))
    store = bd.pack(str(tmp_path / "train.xyz"), tmp_path / "train.columns")
    want = bio.read(tmp_path / "train.xyz", ":")
    bag = bdask.read_store(store, frames_per_partition=per_partition)
    parts = bag.compute()
    assert [len(p) for p in parts] == ([len(want)] if per_partition == 1000 else
                                      [5, 5, 5, 5, 1])
    got = [atoms for cols in parts for atoms in cols]
    assert len(got) == len(want)
    for a, b in zip(got, want):
        same_atoms(a, b)
    # graphs joined across partitions: those of the frames read from the file
    full = neighbor_list_batch("ijd", want, 2.6, concatenate=True)
    graphs = bdask.neighbor_lists(bag, 2.6, "ijd").compute()
    shift = np.cumsum([0] + [len(p.numbers) for p in parts[:-1]])
    assert np.array_equal(np.concatenate([g["i"] + s for g, s in zip(graphs, shift)]), full["i"])
    assert np.array_equal(np.concatenate([g["j"] + s for g, s in zip(graphs, shift)]), full["j"])
    assert np.concatenate([g["d"] for g in graphs]).view(np.uint64).tolist() == \
        full["d"].view(np.uint64).tolist()
    # shards: together the bytes a serial write of the file's frames gives
    paths = bdask.write(bag, str(tmp_path / "out" / "part-{:05d}.xyz"))
    bio.write(tmp_path / "serial.xyz", want)
    assert b"".join(open(p, "rb").read() for p in paths) == \
        (tmp_path / "serial.xyz").read_bytes()
    with pytest.raises(ValueError, match="frames_per_partition"):
        bdask.read_store(store, frames_per_partition=0)
    with pytest.raises(bd.ColumnStoreError):
        bdask.read_store(tmp_path / "no.columns")
