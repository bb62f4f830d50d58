"""``brellix stats``: the statistics of a data set, in this process (with a
progress bar) or on a Dask cluster (with Dask's progress), the same JSON
either way."""

from __future__ import annotations

import json
import math
import os
import sys

from ase.data import atomic_numbers

from ..io.file_output import output_file
from ..io.frame_index import FrameIndex
from ..io.partitions import expand, plan, read_partition
from .stats import finish, merge, plot, summarize


def _summary_of(part, file_id, cutoff):
    return file_id, summarize(read_partition(part), part.path, part.start, cutoff)


def _json_value(value):
    """JSON's own values: NaN and infinities as null."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: _json_value(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_value(v) for v in value]
    return value


def reference_energies(e0):
    """The --e0 option: "fit", "none", or given values ("H=-13.6,O=-432.1"
    or a dict of element symbols to energies), checked."""
    if e0 in ("fit", "none"):
        return e0
    if isinstance(e0, str):
        given = {}
        for item in e0.split(","):
            symbol, sep, value = item.partition("=")
            try:
                if not sep:
                    raise ValueError
                given[symbol.strip()] = float(value)
            except ValueError:
                raise ValueError(f"--e0 must be fit, none, or values such as H=-13.6,O=-432.1; "
                                 f"got {e0!r}") from None
        e0 = given
    if not isinstance(e0, dict):
        raise TypeError(f"e0 must be 'fit', 'none' or a dict, not {type(e0).__name__}")
    for symbol, value in e0.items():
        if symbol not in atomic_numbers or not math.isfinite(value):
            raise ValueError(f"--e0: {symbol}={value} is no element with a finite energy")
    return {s: float(v) for s, v in e0.items()}


def run(files, cutoff=None, json_path=None, plot_path=None, scheduler=None,
        frames_per_partition=5000, close=0.5, progress=None, e0="fit") -> dict:
    """The statistics of the files (paths or globs), printed as a summary by
    the caller; written as JSON to json_path and drawn to plot_path. `e0`:
    the reference energies per element, fitted ("fit"), none ("none") or
    given (see reference_energies)."""
    if cutoff is not None and not cutoff > 0:
        raise ValueError(f"--cutoff must be a positive number, got {cutoff}")
    e0 = reference_energies(e0)
    if not 0 <= close < math.inf:  # NaN too: it would flag nothing, silently
        raise ValueError(f"--close must be a finite distance, 0 or more, got {close}")
    if plot_path is not None:
        plot_path = plot_file(os.fspath(plot_path))
    files = expand(files)
    ids = {path: k for k, path in enumerate(files)}
    if scheduler:
        summaries = _on_cluster(files, cutoff, scheduler, frames_per_partition)
    else:
        parts = plan(files, [FrameIndex.build(p) for p in files], frames_per_partition)
        summaries = []
        if progress is not None:
            progress.total = len(parts)
        for part in parts:
            summaries.append(_summary_of(part, ids[part.path], cutoff))
            if progress is not None:
                progress.step()
    result = _json_value(finish(merge(summaries), files, cutoff, close, e0))
    if json_path:
        text = json.dumps(result, indent=1, sort_keys=False) + "\n"
        if os.fspath(json_path) == "-":
            sys.stdout.write(text)
            sys.stdout.flush()
        else:
            with output_file(os.fspath(json_path), False) as stream:
                stream.write(text)
    if plot_path:
        plot(result, plot_path)
        result = dict(result, plot=plot_path)
    return result


PLOT_NAME = "brellix-stats.png"


def plot_file(path: str) -> str:
    """Where --plot PATH draws: PATH, or PATH/brellix-stats.png for a
    folder (one that exists, or a name ending in '/'); checked before any
    work, so that a bad name fails at once."""
    if not path:
        raise ValueError("the --plot file name is empty")
    if os.path.isdir(path) or path.endswith(os.sep):
        if not os.path.isdir(path):
            raise FileNotFoundError(f"--plot {path}: no such folder")
        return os.path.join(path, PLOT_NAME)
    folder = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"--plot {path}: no such folder {folder!r}")
    return path


def _on_cluster(files, cutoff, address, frames_per_partition):
    """The partitions' summaries computed by the workers of the Dask cluster
    at `address`, with Dask's progress bar."""
    try:
        from distributed import Client, progress
    except ModuleNotFoundError:
        raise ModuleNotFoundError("--scheduler needs Dask: pip install 'brellix[dask]'",
                                  name="distributed") from None
    from ..dask import partitions  # Dask is optional

    ids = {path: k for k, path in enumerate(files)}
    with Client(address, timeout="30s") as client:
        parts = partitions(files, frames_per_partition=frames_per_partition)
        futures = [client.submit(_summary_of, part, ids[part.path], cutoff, pure=False)
                   for part in parts]
        if sys.stderr.isatty():
            progress(futures)
        return client.gather(futures)


def _shown(value) -> str:
    """A number for a person: None (JSON's NaN) as nan, ints as ints."""
    return "nan" if value is None else str(value)


def describe(result: dict) -> list[str]:
    """The statistics as lines for a person."""
    lines = [f"{result['frames']} frames, {result['atoms']} atoms in {len(result['files'])} "
             f"file{'' if len(result['files']) == 1 else 's'}",
             "elements: " + ", ".join(f"{k} {v}" for k, v in result["elements"].items())]
    for key, s in result["info"].items():
        lines.append(f"{key}: {s['count']} values, min {_shown(s['min'])}, "
                     f"max {_shown(s['max'])}, mean {_shown(s['mean'])}")
    if "energy_per_atom" in result:
        e = result["energy_per_atom"]
        if e["count"]:
            lines.append(f"energy per atom: min {_shown(e['min'])}, max {_shown(e['max'])}, "
                         f"mean {_shown(e['mean'])}")
        else:
            lines.append("energy per atom: no finite values")
    if "force_norm" in result:
        f = result["force_norm"]
        lines.append(f"force norm: max {_shown(f['max'])}, mean {_shown(f['mean'])}; RMS of "
                     f"the force components {_shown(f['rms'])}")
    if "e0" in result:
        e = result["e0"]
        how = "given" if e["method"] == "given" else \
            f"least squares over {e['frames']} frames" + \
            ("" if e["determined"] else ", not determined by the compositions: minimum norm")
        lines.append(f"E0s ({how}): " + ", ".join(f"{k} {_shown(v)}"
                                                  for k, v in e["values"].items()))
        r = result["energy_per_atom_after_e0"]
        lines.append(f"energy per atom after E0s: mean {_shown(r['mean'])}, "
                     f"std {_shown(r['std'])}")
    if "shortest_distance" in result:
        shortest = result["shortest_distance"]["min"]
        lines.append(f"shortest distance within {result['cutoff']}: "
                     f"{'no pairs' if shortest is None else shortest}; average neighbors "
                     f"{_shown(result['average_neighbors'])}")
    lines.append(f"frames that look broken: {len(result['broken'])}")
    for b in result["broken"][:20]:
        lines.append(f"  {b['file']}: frame {b['frame']}: {'; '.join(b['reasons'])}")
    if len(result["broken"]) > 20:
        lines.append(f"  ... and {len(result['broken']) - 20} more (see --json)")
    if "plot" in result:
        lines.append(f"plot: {result['plot']}")
    return lines
