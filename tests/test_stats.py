"""brellix stats in one process: counts, extremes and exact means against
NumPy and math.fsum, histograms that hold every value, the frames that
look broken, and the same JSON however the files are partitioned."""

import json
import os
from collections import Counter

import numpy as np
import pytest
from ase.calculators.singlepoint import SinglePointCalculator
from ase.neighborlist import neighbor_list as ase_neighbor_list

from brellix import io as bio
from brellix.cli.stats_run import describe, run as stats_run
from cli_runner import run_cli
from test_io_columns import column_frames


def broken_data_set(folder):
    frames = column_frames(31, 60)
    frames[7].positions[1] = frames[7].positions[0] + [0.1, 0, 0]          # atoms too close
    frames[19].calc.results["forces"][0] = [1e4, 0, 0]                      # a wild force
    results = dict(frames[33].calc.results, energy=float("nan"))
    frames[33].calc = SinglePointCalculator(frames[33], **results)
    bio.write(folder / "one.xyz", frames[:40])
    bio.write(folder / "two.xyz", frames[40:])
    return frames


def test_statistics_and_broken_frames(tmp_path):
    frames = broken_data_set(tmp_path)
    files = [str(tmp_path / "one.xyz"), str(tmp_path / "two.xyz")]
    result = stats_run(files, cutoff=2.0, json_path=tmp_path / "s.json")
    assert json.loads((tmp_path / "s.json").read_text()) == json.loads(json.dumps(result))
    assert result["frames"] == 60 and result["atoms"] == sum(len(a) for a in frames)
    symbols = [s for a in frames for s in a.get_chemical_symbols()]
    assert result["elements"] == dict(Counter(symbols))
    temperatures = [a.info["temperature"] for a in frames if "temperature" in a.info]
    t = result["info"]["temperature"]
    assert t["count"] == len(temperatures) and t["min"] == min(temperatures)
    # the exact sum over the count, rounded once
    from fractions import Fraction
    assert t["mean"] == float(sum(map(Fraction, temperatures)) / len(temperatures))
    energy = result["energy_per_atom"]
    per_atom = [a.calc.results["energy"] / len(a) for a in frames
                if np.isfinite(a.calc.results["energy"])]
    assert energy["count"] == len(per_atom) == sum(energy["histogram"]["counts"])
    assert energy["min"] == min(per_atom) and energy["max"] == max(per_atom)
    forces = np.concatenate([a.calc.results["forces"] for a in frames])
    assert result["force_norm"]["max"] == float(np.sqrt((forces ** 2).sum(axis=1)).max())
    assert sum(result["force_norm"]["histogram"]["counts"]) == result["force_norm"]["count"]
    assert sum(result["coordination"]["counts"]) == result["atoms"]
    flagged = {(b["file"].rsplit("/", 1)[-1], b["frame"]): b["reasons"] for b in result["broken"]}
    close = [k for k, a in enumerate(frames)  # the oracle: ASE's own shortest distances
             if len(a) > 1 and ase_neighbor_list("d", a, 0.5).size]
    assert 7 in close
    want = sorted({("one.xyz" if k < 40 else "two.xyz", k if k < 40 else k - 40)
                   for k in close + [19, 33]})
    assert sorted(flagged) == want
    assert "apart" in flagged[("one.xyz", 7)][0] and "force" in flagged[("one.xyz", 19)][0]
    assert "NaN" in flagged[("one.xyz", 33)][0]
    stats_run(files, cutoff=2.0, plot_path=tmp_path / "s.png")
    assert (tmp_path / "s.png").read_bytes()[:4] == b"\x89PNG"


def test_the_same_json_whatever_the_partitions(tmp_path):
    broken_data_set(tmp_path)
    files = [str(tmp_path / "one.xyz"), str(tmp_path / "two.xyz")]
    results = [json.dumps(stats_run(files, cutoff=2.0, frames_per_partition=k))
               for k in (1000, 7, 1)]
    assert results[0] == results[1] == results[2]


# --- every numeric value of a frame is checked; the run goes on -----------------

GOOD = {"Lattice": "4 0 0 0 4 0 0 0 4", "energy": "-1.5", "stress": "0.1 0 0 0 0.1 0 0 0 0.1",
        "temperature": "300.0", "positions": "1.0", "forces": "0.2", "initial_charges": "0.1"}


def frame(natoms=2, **broken):
    v = dict(GOOD, **broken)
    lines = [str(natoms),
             f'Lattice="{v["Lattice"]}" Properties=species:S:1:pos:R:3:forces:R:3:'
             f'initial_charges:R:1 energy={v["energy"]} stress="{v["stress"]}" '
             f'temperature={v["temperature"]} step=3 pbc="T T T"']
    for a in range(natoms):
        x = v["positions"] if a else "0.0"
        lines.append(f"H {x} 0.5 0.5 {v['forces']} 0 0 {v['initial_charges']}")
    return "\n".join(lines) + "\n"


# (the key named, how frame 2 of b.xyz breaks it)
NON_FINITE = [("Lattice", {"Lattice": "4 0 0 0 nan 0 0 0 4"}),
              ("Lattice", {"Lattice": "4 0 0 0 4 0 0 0 inf"}),
              ("stress", {"stress": "0.1 0 0 0 nan 0 0 0 0.1"}),
              ("temperature", {"temperature": "inf"}),
              ("initial_charges", {"initial_charges": "nan"}),
              ("forces", {"forces": "-inf"}),
              ("energy", {"energy": "nan"}),
              ("positions", {"positions": "nan"})]


@pytest.mark.parametrize("key, broken", NON_FINITE, ids=[f"{k}-{list(b.values())[0]}"
                                                         for k, b in NON_FINITE])
@pytest.mark.parametrize("cutoff", [None, 2.0])
def test_a_non_finite_value_anywhere_lists_its_frame_and_the_run_goes_on(tmp_path, key,
                                                                         broken, cutoff):
    (tmp_path / "a.xyz").write_text(frame() * 3)
    (tmp_path / "b.xyz").write_text(frame() * 2 + frame(**broken) + frame())
    files = [str(tmp_path / "a.xyz"), str(tmp_path / "b.xyz")]
    for per_partition in (1000, 1):
        result = stats_run(files, cutoff=cutoff, frames_per_partition=per_partition)
        assert result["broken"] == [{"file": files[1], "frame": 2,
                                     "reasons": [f"a NaN or infinite value ({key})"]}]
        assert result["frames"] == 7
        if cutoff is not None:  # every other frame searched: 2 atoms, 2 pairs each
            assert result["shortest_distance"]["frames_with_pairs"] == \
                (6 if key in ("Lattice", "positions") else 7)


def test_a_frame_whose_search_fails_is_listed_and_the_run_goes_on(tmp_path):
    # a cutoff no finite list answers on the tiny cell of frame 1
    text = frame() + frame(Lattice="1e-9 0 0 0 1e-9 0 0 0 1e-9") + frame()
    (tmp_path / "a.xyz").write_text(text)
    result = stats_run([str(tmp_path / "a.xyz")], cutoff=2.0)
    [entry] = result["broken"]
    assert entry["frame"] == 1 and entry["reasons"][0].startswith("no neighbor list: ")
    assert result["shortest_distance"]["frames_with_pairs"] == 2


def test_the_summary_prints_nan_and_ints_as_such(tmp_path):
    (tmp_path / "a.xyz").write_text(frame(energy="nan", temperature="nan") * 2)
    lines = describe(stats_run([str(tmp_path / "a.xyz")]))
    assert "step: 2 values, min 3, max 3, mean 3.0" in lines
    assert "temperature: 2 values, min nan, max nan, mean nan" in lines
    assert "energy per atom: no finite values" in lines
    assert not any("None" in line for line in lines)


def test_json_to_standard_output_and_a_plot_into_a_folder(tmp_path):
    (tmp_path / "a.xyz").write_text(frame() * 3)
    folder = tmp_path / "plots"
    folder.mkdir()
    done = run_cli("stats", str(tmp_path / "a.xyz"), "--json", "-", "--plot", str(folder))
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)  # the JSON alone; the summary is on stderr
    assert result == json.loads(json.dumps(stats_run([str(tmp_path / "a.xyz")])))
    assert not (tmp_path / "-").exists()
    plot = folder / "brellix-stats.png"
    assert plot.read_bytes()[:4] == b"\x89PNG" and f"plot: {plot}" in done.stderr


def test_plots_of_sparse_and_crowded_data_sets(tmp_path):
    # no energies, forces or cutoff (panels say "no data"); many files with
    # long names; energies with a large common part
    (tmp_path / "bare.xyz").write_text("1\nProperties=species:S:1:pos:R:3\nH 0 0 0\n" * 3)
    stats_run([str(tmp_path / "bare.xyz")], plot_path=tmp_path / "bare.png")
    names = []
    for k in range(14):
        name = tmp_path / f"a_rather_long_trajectory_name_of_run_{k:03d}_at_300K.xyz"
        name.write_text("".join(frame(energy=f"{-123456.789 + 1e-3 * k * f}")
                                for f in range(2)))
        names.append(str(name))
    stats_run(names, cutoff=2.0, plot_path=tmp_path / "crowded.png")
    for png in ("bare.png", "crowded.png"):
        assert (tmp_path / png).read_bytes()[:4] == b"\x89PNG"


def test_globs_skip_saved_frame_indices(tmp_path):
    # an index kept in the data's own folder (asked for) is no data file
    (tmp_path / "a.xyz").write_text(frame() * 3)
    bio.FrameIndex.load(tmp_path / "a.xyz", tmp_path)
    assert len(os.listdir(tmp_path)) == 2
    for _ in range(2):
        assert stats_run([str(tmp_path / "*")])["files"] == [str(tmp_path / "a.xyz")]
    done = run_cli("stats", str(tmp_path / "*"))
    assert done.returncode == 0 and done.stdout.startswith("3 frames, 6 atoms in 1 file\n")


def test_a_training_set_whose_first_frame_has_no_forces(tmp_path):
    # isolated-atom frames carry an energy and no forces: not broken, not counted
    text = ("1\nProperties=species:S:1:pos:R:3 energy=-0.5\nH 0 0 0\n"
            "2\nProperties=species:S:1:pos:R:3:forces:R:3 energy=-3.0 mu=0\n"
            "H 0 0 0 0.5 0 0\nH 0 0 0.8 -0.5 0 0\n"
            "2\nProperties=species:S:1:pos:R:3:forces:R:3 energy=-3.1 mu=1.5\n"
            "H 0 0 0 0 2 0\nH 0 0 0.8 0 -2 0\n")
    (tmp_path / "train.xyz").write_text(text)
    result = stats_run([str(tmp_path / "train.xyz")])
    assert result["frames"] == 3 and result["broken"] == []
    assert result["force_norm"]["count"] == 4 and result["force_norm"]["max"] == 2.0
    assert result["info"]["mu"]["count"] == 2 and result["info"]["mu"]["max"] == 1.5
