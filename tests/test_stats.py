"""brellix stats in one process: counts, extremes and exact means against
NumPy and math.fsum, histograms that hold every value, the frames that
look broken, and the same JSON however the files are partitioned."""

import json
from collections import Counter

import numpy as np
from ase.calculators.singlepoint import SinglePointCalculator
from ase.neighborlist import neighbor_list as ase_neighbor_list

from brellix import io as bio
from brellix.cli.stats_run import run as stats_run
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
