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
