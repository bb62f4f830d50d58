"""What a user checks before training on a data set (``brellix stats``):
frames, atoms and elements; every numeric info key; energy per atom and
force norms; with a cutoff, the shortest distance per frame and the
coordination numbers; and the frames that look broken.

Each partition of the data set gives a summary (``summarize``) that merges
exactly with the others (``merge``): counts, minima and maxima, histograms
over fixed bins, sums held exactly (as integers over a power of two, so
that their order never matters), and per-frame values to be binned and
judged once all are known (``finish``). The result is the same whatever
the partitions and whoever computed them.
"""

from __future__ import annotations

import math
import os
import textwrap
from fractions import Fraction

import numpy as np
from ase.data import atomic_numbers, chemical_symbols
from ase.io.extxyz import per_config_properties

from ..neighbors.batch import neighbor_list_batch

__all__ = ["summarize", "merge", "finish", "plot"]

# Force norms are binned on fixed logarithmic edges (eV/A), 8 a decade,
# with everything below the first edge in the first bin and above the last
# in the last: the same bins for every part of a data set.
_FORCE_EDGES = np.concatenate(([0.0], 10.0 ** np.arange(-4, 3.001, 1 / 8)))
_BINS = 40  # bins of the histograms of per-frame values


def _exact_sum(values: np.ndarray) -> tuple[int, int]:
    """The exact sum of finite float64 values as (m, e): m * 2**e."""
    values = values[values != 0]
    if not len(values):
        return 0, 0
    mantissa, exponent = np.frexp(values)
    m = (mantissa * 2.0**53).astype(np.int64)  # exact: 53-bit mantissas
    exponent = exponent.astype(np.int64) - 53
    low = int(np.min(exponent))
    total = 0
    for e in np.unique(exponent):
        part = m[exponent == e]
        # int64 sums of at most 512 mantissas of 2**53 cannot overflow
        chunks = np.add.reduceat(part, np.arange(0, len(part), 512)) if len(part) > 512 else \
            [part.sum()]
        total += sum(int(c) for c in chunks) << (int(e) - low)
    return total, low


def _add_sums(a, b):
    (ma, ea), (mb, eb) = a, b
    if ma == 0:
        return b
    if mb == 0:
        return a
    low = min(ea, eb)
    return (ma << (ea - low)) + (mb << (eb - low)), low


def _mean(total, count):
    if not count:
        return None
    m, e = total
    return float(Fraction(m) * Fraction(2) ** e / count)


def _lowest(values):
    """The minimum, -0.0 below 0.0 (so that no order of the values or of the
    merging changes it)."""
    m = float(values.min())
    return -0.0 if m == 0 and np.signbit(values[values == 0]).any() else m


def _highest(values):
    m = float(values.max())
    return 0.0 if m == 0 and (~np.signbit(values[values == 0])).any() else m


def _pick(a, b, pick):
    """pick (_lowest or _highest) of two optional values."""
    values = [v for v in (a, b) if v is not None and not math.isnan(v)]
    return pick(np.array(values)) if values else a if a is not None else b


def _numeric_keys(cols):
    """Per-frame scalar numeric columns: info keys and calculated ones."""
    out = {}
    for source in (cols.info, cols.calc):
        for key, value in source.items():
            per_frame = source is cols.info or key in per_config_properties
            if per_frame and value.ndim == 1 and value.dtype.kind in "iuf":
                out[key] = value
    return out


def summarize(cols, path: str, start: int, cutoff=None) -> dict:
    """The summary of one partition: frames start .. of the file at path,
    held as FrameColumns."""
    frames = len(cols)
    frame_ids = np.arange(start, start + frames, dtype=np.int64)
    out: dict = {"frames": frames, "atoms": int(cols.natoms.sum()),
                 "elements": np.bincount(cols.numbers, minlength=len(chemical_symbols)),
                 "info": {}, "per_frame": {}, "flags": []}
    for key, value in _numeric_keys(cols).items():
        v = value[cols.present[key]].astype(np.float64)
        finite = v[np.isfinite(v)]
        numbers = v[~np.isnan(v)]
        out["info"][key] = {"count": len(v), "nan": int(np.isnan(v).sum()),
                            "min": _lowest(numbers) if len(numbers) else None,
                            "max": _highest(numbers) if len(numbers) else None,
                            "sum": _exact_sum(finite), "finite": len(finite),
                            "inf": int(np.isinf(v).sum()), "integer": value.dtype.kind in "iu"}
    per_frame = out["per_frame"]

    def record(name, mask, values):
        per_frame[name] = (frame_ids[mask], values[mask])

    owner = np.repeat(np.arange(frames), cols.natoms)  # the frame of each atom
    non_finite = _non_finite(cols, owner)
    if "energy" in cols.calc and frames and cols.calc["energy"].dtype.kind in "iuf":
        energy = np.asarray(cols.calc["energy"], dtype=np.float64)
        has = cols.present["energy"] & (cols.natoms > 0)
        with np.errstate(invalid="ignore", divide="ignore"):
            record("energy_per_atom", has & np.isfinite(energy), energy / cols.natoms)
        out["fit"] = _fit_sums(cols, energy, owner, has & np.isfinite(energy))
    forces = cols.calc.get("forces")
    if forces is not None and len(cols.numbers) and forces.dtype.kind == "f":
        norms = np.sqrt((forces ** 2).sum(axis=1))
        # atoms of frames without forces hold NaN, and are not counted
        held = cols.present["forces"][owner]
        finite = np.isfinite(norms)
        finite &= held
        counts, _ = np.histogram(np.clip(norms[finite], 0, _FORCE_EDGES[-1]), _FORCE_EDGES)
        out["force_histogram"] = counts
        out["force_norms"] = {"count": int(finite.sum()), "sum": _exact_sum(norms[finite]),
                              "max": float(norms[finite].max()) if finite.any() else None,
                              "squares": _exact_sum((forces[finite] ** 2).ravel())}
        largest = np.zeros(frames)
        np.maximum.at(largest, owner, np.where(finite, norms, 0.0))
        record("largest_force", (cols.natoms > 0) & cols.present["forces"], largest)
    out["flags"] += [(int(frame_ids[k]), f"a NaN or infinite value ({', '.join(keys)})")
                     for k, keys in sorted(non_finite.items())]
    if cutoff is not None and frames:
        # frames with a non-finite position or cell have no neighbor list
        # (they are listed above); a frame whose search fails is listed too
        searched = np.array([k for k in range(frames)
                             if not {"Lattice", "positions"} & set(non_finite.get(k, ()))],
                            dtype=np.int64)
        shortest = np.full(frames, np.inf)
        coordination = np.zeros(len(cols.numbers), np.int64)
        for k, message in _search(cols, searched, cutoff, shortest, coordination):
            out["flags"].append((int(frame_ids[k]), f"no neighbor list: {message}"))
        record("shortest_distance", np.isfinite(shortest), shortest)
        out["coordination"] = np.bincount(coordination)
    return out


def _non_finite(cols, owner) -> dict:
    """Frame -> the names of its numeric values that are NaN or infinite:
    the cell (as "Lattice"), positions, and every numeric info key,
    property and calculated quantity (a per-frame key only where the frame
    has it)."""
    frames = len(cols)
    found: dict = {}

    def note(name, frame_mask):
        for k in np.flatnonzero(frame_mask):
            found.setdefault(int(k), []).append(name)

    def rows_bad(value):
        return ~np.isfinite(value.reshape(len(value), -1)).all(axis=1)

    note("Lattice", rows_bad(cols.cell))
    note("positions", np.bincount(owner, weights=rows_bad(cols.positions), minlength=frames) > 0)
    for source in (cols.info, cols.arrays, cols.calc):
        for key, column in source.items():
            value = np.asarray(column)  # a sparse column made dense (fills where absent)
            if value.dtype.kind not in "fc" or not value.size:
                continue
            bad = rows_bad(value)
            held = cols.present.get(key)  # the frames that have the key
            if source is cols.info or (source is cols.calc and key in per_config_properties):
                note(key, bad & held if held is not None else bad)
            else:  # one row an atom
                if held is not None:
                    bad &= held[owner]
                note(key, np.bincount(owner, weights=bad, minlength=frames) > 0)
    return found


def _search(cols, frames, cutoff, shortest, coordination):
    """The neighbor lists of `frames` (frame numbers of cols) at the
    cutoff, into each frame's shortest distance and each atom's neighbor
    count; yields (frame, message) for each frame whose search fails."""
    if not len(frames):
        return
    part = cols.select(frames)
    try:
        graph = neighbor_list_batch("id", part, cutoff, n_threads=1)
    except (ValueError, ArithmeticError, MemoryError, np.linalg.LinAlgError) as err:
        if len(frames) == 1:
            yield int(frames[0]), str(err)
            return
        for k in frames:  # find the frames at fault, one at a time
            yield from _search(cols, np.array([k]), cutoff, shortest, coordination)
        return
    counts = np.bincount(graph["structure"], minlength=len(frames))
    if len(graph["d"]):
        starts = np.concatenate(([0], np.cumsum(counts)[:-1]))
        has_pairs = counts > 0
        shortest[frames[has_pairs]] = np.minimum.reduceat(graph["d"], starts[has_pairs])
    atoms = slice(None) if len(frames) == len(cols) else \
        np.concatenate([np.arange(cols.offsets[k], cols.offsets[k + 1]) for k in frames])
    coordination[atoms] = np.bincount(graph["i"], minlength=len(part.numbers))


def merge(parts: list) -> dict:
    """The summaries of several partitions as one (in any order)."""
    out: dict = {"frames": 0, "atoms": 0, "elements": 0, "info": {}, "per_frame": {},
                 "flags": [], "coordination": np.zeros(0, np.int64)}
    for path_id, part in parts:
        out["frames"] += part["frames"]
        out["atoms"] += part["atoms"]
        out["elements"] = out["elements"] + part["elements"]
        for key, s in part["info"].items():
            t = out["info"].setdefault(key, {"count": 0, "nan": 0, "inf": 0, "finite": 0,
                                             "min": None, "max": None, "sum": (0, 0),
                                             "integer": True})
            t["integer"] = t["integer"] and s["integer"]
            for field in ("count", "nan", "inf", "finite"):
                t[field] += s[field]
            t["min"] = _pick(t["min"], s["min"], _lowest)
            t["max"] = _pick(t["max"], s["max"], _highest)
            t["sum"] = _add_sums(t["sum"], s["sum"])
        for name, (frames, values) in part["per_frame"].items():
            have = out["per_frame"].setdefault(name, [])
            have.append((np.full(len(frames), path_id), frames, values))
        if "force_histogram" in part:
            f = out.setdefault("force_norms", {"count": 0, "sum": (0, 0), "max": None})
            out["force_histogram"] = out.get("force_histogram", 0) + part["force_histogram"]
            f["count"] += part["force_norms"]["count"]
            f["sum"] = _add_sums(f["sum"], part["force_norms"]["sum"])
            f["max"] = _pick(f["max"], part["force_norms"]["max"], _highest)
            f["squares"] = _add_sums(f.get("squares", (0, 0)), part["force_norms"]["squares"])
        if "fit" in part:
            out["fit"] = _merge_fit(out.get("fit"), part["fit"])
        if "coordination" in part:
            a, b = out["coordination"], part["coordination"]
            n = max(len(a), len(b))
            out["coordination"] = np.pad(a, (0, n - len(a))) + np.pad(b, (0, n - len(b)))
        out["flags"] += [(path_id, frame, reason) for frame, reason in part["flags"]]
    return out


def _histogram(values):
    if not len(values):
        return {"edges": [], "counts": []}
    low, high = float(values.min()), float(values.max())
    if low == high:
        low, high = low - 0.5, high + 0.5
    counts, edges = np.histogram(values, _BINS, (low, high))
    return {"edges": edges.tolist(), "counts": counts.tolist()}


def finish(merged: dict, files: list, cutoff=None, close=0.5, e0="fit") -> dict:
    """The data set's statistics as JSON-ready values. `e0`: "fit" (the
    reference energies per element by least squares), "none", or a dict
    of element symbols to given reference energies."""
    elements = merged["elements"]
    result: dict = {"files": list(files), "frames": merged["frames"], "atoms": merged["atoms"],
                    "elements": {chemical_symbols[z]: int(n) for z, n in
                                 enumerate(np.atleast_1d(elements)) if n}}
    def exact(value, integer):  # an int column's extremes as ints
        return int(value) if integer and value is not None else value

    result["info"] = {
        key: {"count": s["count"], "nan": s["nan"], "min": exact(s["min"], s["integer"]),
              "max": exact(s["max"], s["integer"]),
              "mean": (math.nan if s["nan"] else math.copysign(math.inf, s["max"])
                       if s["inf"] else _mean(s["sum"], s["finite"]))}
        for key, s in sorted(merged["info"].items())}
    per_frame = {}
    for name, pieces in merged["per_frame"].items():
        ids = np.concatenate([p[0] for p in pieces])
        frames = np.concatenate([p[1] for p in pieces])
        values = np.concatenate([p[2] for p in pieces])
        order = np.lexsort((frames, ids))
        per_frame[name] = (ids[order], frames[order], values[order])
    flags = list(merged["flags"])
    if "energy_per_atom" in per_frame:
        values = per_frame["energy_per_atom"][2]
        some = len(values) > 0  # none when every energy is NaN
        result["energy_per_atom"] = {"count": len(values),
                                     "min": _lowest(values) if some else None,
                                     "max": _highest(values) if some else None,
                                     "mean": _mean(_exact_sum(values), len(values)),
                                     "histogram": _histogram(values)}
    if "force_norms" in merged:
        f = merged["force_norms"]
        rms = _mean(f["squares"], 3 * f["count"])
        result["force_norm"] = {"count": f["count"], "max": f["max"],
                                "mean": _mean(f["sum"], f["count"]),
                                "rms": None if rms is None else math.sqrt(rms),
                                "histogram": {"edges": _FORCE_EDGES.tolist(),
                                              "counts": merged["force_histogram"].tolist()}}
        ids, frames, largest = per_frame["largest_force"]
        if len(largest):
            median = float(np.median(largest))
            spread = float(np.median(np.abs(largest - median)))
            limit = max(median + 20 * spread, 5 * median)
            for i, k, v in zip(ids, frames, largest):
                if v > limit:
                    flags.append((int(i), int(k), f"a force of {v:.4g} eV/A, far above the "
                                                  f"rest (median of the largest {median:.4g})"))
    if cutoff is not None:
        result["cutoff"] = cutoff
        ids, frames, shortest = per_frame.get("shortest_distance", (np.zeros(0),) * 3)
        result["shortest_distance"] = {
            "min": _lowest(shortest) if len(shortest) else None,
            "frames_with_pairs": len(shortest), "histogram": _histogram(shortest)}
        counts = merged["coordination"]
        result["coordination"] = {"values": list(range(len(counts))),
                                  "counts": [int(c) for c in counts]}
        pairs = sum(v * int(c) for v, c in enumerate(counts))
        result["average_neighbors"] = float(Fraction(pairs, int(counts.sum()))) \
            if counts.sum() else None
        for i, k, v in zip(ids, frames, shortest):
            if v < close:
                flags.append((int(i), int(k), f"atoms {v:.4g} A apart (closer than {close})"))
    if merged.get("fit") and merged["fit"]["count"] and e0 != "none":
        result.update(_reference_energies(merged["fit"], e0))
    broken: dict = {}
    for i, k, reason in sorted(flags, key=lambda f: (f[0], f[1], f[2])):
        broken.setdefault((i, k), []).append(reason)
    result["broken"] = [{"file": files[i], "frame": k, "reasons": reasons}
                        for (i, k), reasons in broken.items()]
    return result


# --- reference energies per element (E0s) ----------------------------------------
#
# The E0s w minimise sum_f (E_f - c_f . w)^2 over the frames with an energy,
# c_f the frame's element counts. Each partition adds its part of the
# normal equations, X^T X (integers) and X^T y (sums held exactly), and the
# sums that give the mean and spread of (E_f - c_f . w) / n_f once w is
# known; merged, they are solved in exact rational arithmetic, so that the
# E0s are the least-squares solution rounded once, whatever the partitions.


def _fit_sums(cols, energy, owner, use) -> dict:
    """A partition's part of the E0 fit: frames whose `use` is true."""
    frames = np.flatnonzero(use)
    keep = use[owner]
    z = cols.numbers[keep]
    elements = np.unique(z)
    row = np.searchsorted(frames, owner[keep])
    counts = np.bincount(row * len(elements) + np.searchsorted(elements, z),
                         minlength=len(frames) * len(elements)).reshape(len(frames), len(elements))
    e = energy[frames].astype(np.float64)
    natoms = cols.natoms[frames]
    per_atom = e / natoms
    share = counts / natoms[:, None]  # each element's fraction of the frame
    product = counts.T @ counts
    zs = [int(v) for v in elements]
    out: dict = {"count": len(frames), "xtx": {}, "xty": {}, "x": {}, "ex": {}, "xx": {},
                 "e": _exact_sum(per_atom), "ee": _exact_sum(per_atom * per_atom)}
    for a, za in enumerate(zs):
        out["xty"][za] = _exact_sum(np.repeat(e, counts[:, a]))
        out["x"][za] = _exact_sum(share[:, a])
        out["ex"][za] = _exact_sum(per_atom * share[:, a])
        for b in range(a, len(zs)):
            out["xtx"][(za, zs[b])] = int(product[a, b])
            out["xx"][(za, zs[b])] = _exact_sum(share[:, a] * share[:, b])
    return out


def _merge_fit(a, b) -> dict:
    if a is None:
        return {k: (dict(v) if isinstance(v, dict) else v) for k, v in b.items()}
    out = {"count": a["count"] + b["count"], "xtx": dict(a["xtx"]),
           "e": _add_sums(a["e"], b["e"]), "ee": _add_sums(a["ee"], b["ee"])}
    for key, value in b["xtx"].items():
        out["xtx"][key] = out["xtx"].get(key, 0) + value
    for field in ("xty", "x", "ex", "xx"):
        out[field] = dict(a[field])
        for key, value in b[field].items():
            out[field][key] = _add_sums(out[field].get(key, (0, 0)), value)
    return out


def _fraction(total) -> Fraction:
    m, e = total
    return Fraction(m) * Fraction(2) ** e


def _solve(matrix, vector):
    """The solution of a nonsingular linear system, exactly (Fractions)."""
    n = len(vector)
    rows = [list(matrix[r]) + [vector[r]] for r in range(n)]
    for c in range(n):
        pivot = next(r for r in range(c, n) if rows[r][c] != 0)
        rows[c], rows[pivot] = rows[pivot], rows[c]
        for r in range(n):
            if r != c and rows[r][c] != 0:
                factor = rows[r][c] / rows[c][c]
                rows[r] = [x - factor * y for x, y in zip(rows[r], rows[c])]
    return [rows[r][n] / rows[r][r] for r in range(n)]


def _independent_rows(matrix) -> list[int]:
    """Rows of the matrix that span its row space (exact elimination)."""
    basis: list = []  # (pivot column, reduced row)
    chosen = []
    for r, row in enumerate(matrix):
        v = list(row)
        for c, b in basis:
            if v[c] != 0:
                factor = v[c] / b[c]
                v = [x - factor * y for x, y in zip(v, b)]
        c = next((k for k, x in enumerate(v) if x != 0), None)
        if c is not None:
            basis.append((c, v))
            chosen.append(r)
    return chosen


def _least_squares(xtx, xty, zs):
    """The minimum-norm solution of the normal equations X^T X w = X^T y,
    exactly: the least-squares E0s (NumPy's lstsq's answer, exact), and
    whether the counts determine them (full rank)."""
    A = [[Fraction(xtx[(min(a, b), max(a, b))]) for b in zs] for a in zs]
    y = [_fraction(xty[z]) for z in zs]
    rows = _independent_rows(A)
    if len(rows) == len(zs):
        return _solve(A, y), True
    # A is symmetric and the system consistent: the minimum-norm solution
    # is R^T (R R^T)^-1 y_R over a set R of independent rows.
    R = [A[r] for r in rows]
    gram = [[sum(x * y2 for x, y2 in zip(p, q)) for q in R] for p in R]
    t = _solve(gram, [y[r] for r in rows])
    return [sum(R[k][c] * t[k] for k in range(len(rows))) for c in range(len(zs))], False


def _reference_energies(fit: dict, e0) -> dict:
    """The E0s (fitted or given) and the energy per atom left after them."""
    zs = sorted(fit["xty"])
    if e0 == "fit":
        w, determined = _least_squares(fit["xtx"], fit["xty"], zs)
        values = [float(v) for v in w]
        head = {"method": "least squares", "determined": determined}
    else:
        given = {atomic_numbers[s]: float(v) for s, v in e0.items()}
        missing = [chemical_symbols[z] for z in zs if z not in given]
        if missing:
            raise ValueError(f"--e0 gives no reference energy for {', '.join(missing)}")
        values = [given[z] for z in zs]
        head = {"method": "given"}
    w = {z: Fraction(v) for z, v in zip(zs, values)}
    count = fit["count"]
    mean = (_fraction(fit["e"]) - sum(w[z] * _fraction(fit["x"][z]) for z in zs)) / count
    second = _fraction(fit["ee"]) - 2 * sum(w[z] * _fraction(fit["ex"][z]) for z in zs)
    for (a, b), total in fit["xx"].items():
        second += (1 if a == b else 2) * w[a] * w[b] * _fraction(total)
    variance = max(second / count - mean * mean, Fraction(0))
    return {"e0": {**head, "frames": count,
                   "values": {chemical_symbols[z]: v for z, v in zip(zs, values)}},
            "energy_per_atom_after_e0": {"count": count, "mean": float(mean),
                                         "std": math.sqrt(float(variance))}}


_PANELS = {  # key: (x label, y label, colour)
    "energy_per_atom": ("energy per atom (eV)", "frames", "tab:blue"),
    "force_norm": ("|force| (eV/A)", "atoms", "tab:red"),
    "shortest_distance": ("shortest distance in a frame (A)", "frames", "tab:purple"),
}


def _title(files: list, width: int = 110) -> str:
    """The files' base names, shortened to fit a line or two."""
    names = [f.rsplit("/", 1)[-1] for f in files]
    names = [n if len(n) <= 40 else n[:18] + "..." + n[-19:] for n in names]
    shown = ", ".join(names[:6]) + (f" and {len(names) - 6} more" if len(names) > 6 else "")
    head = f"{len(files)} file{'' if len(files) == 1 else 's'}: "
    return "\n".join(textwrap.wrap(head + shown, width, max_lines=2, placeholder=" ..."))


def _no_data(ax, title: str, why: str) -> None:
    """A panel for data that is absent: its title and why, no empty axes."""
    ax.set_axis_off()
    ax.set_title(title, fontsize=10)
    ax.text(0.5, 0.5, why, ha="center", va="center", transform=ax.transAxes, color="0.4",
            wrap=True)


def plot(result: dict, path: str) -> None:
    """The counts and histograms in one figure (2 x 3 panels), written to
    path (PNG unless its suffix names another format matplotlib writes):
    elements, energy per atom, force norms, shortest distances,
    coordination, and the frames that look broken. A panel whose data is
    absent says so instead of drawing empty axes."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    def counts_axis(axis):  # counts of frames or atoms: whole numbers only
        axis.set_major_locator(MaxNLocator(integer=True))

    fig, axes = plt.subplots(2, 3, figsize=(14, 8))
    ax = axes[0][0]
    names = list(result["elements"])
    if names:
        ax.bar(names, [result["elements"][n] for n in names], color="tab:gray")
        ax.set_title(f"{result['frames']} frames, {result['atoms']} atoms", fontsize=10)
        ax.set_ylabel("atoms")
        counts_axis(ax.yaxis)
    else:
        _no_data(ax, f"{result['frames']} frames, {result['atoms']} atoms", "no atoms")
    for ax, key in zip([axes[0][1], axes[0][2], axes[1][0]], _PANELS):
        xlabel, ylabel, colour = _PANELS[key]
        data = result.get(key)
        if not data or not data["histogram"]["edges"]:
            why = ("no values" if data else "give --cutoff" if key == "shortest_distance"
                   else "not in the data")
            _no_data(ax, xlabel, f"no data ({why})")
            continue
        ax.set_xlabel(xlabel)
        ax.set_ylabel(ylabel)
        edges = np.array(data["histogram"]["edges"])
        ax.stairs(data["histogram"]["counts"], edges, fill=True, color=colour)
        counts_axis(ax.yaxis)
        if key == "force_norm":
            ax.set_xscale("symlog", linthresh=1e-4)
        else:
            # few ticks, turned, with a common offset: long values never run together
            ax.xaxis.set_major_locator(MaxNLocator(nbins=5))
            ax.ticklabel_format(axis="x", useOffset=True, style="plain")
            ax.tick_params(axis="x", labelrotation=30)
    ax = axes[1][1]
    coordination = result.get("coordination")
    if coordination and any(coordination["counts"]):
        ax.bar(coordination["values"], coordination["counts"], color="tab:green")
        ax.set_xlabel(f"neighbors within {result['cutoff']} A")
        ax.set_ylabel("atoms")
        counts_axis(ax.xaxis)
        counts_axis(ax.yaxis)
    else:
        _no_data(ax, "coordination", "no data (give --cutoff)" if not coordination
                 else "no data (no atoms)")
    ax = axes[1][2]
    ax.axis("off")
    broken = result["broken"]
    lines = [f"{len(broken)} frame{'' if len(broken) == 1 else 's'} that look broken"]
    for b in broken[:12]:
        name = b["file"].rsplit("/", 1)[-1]
        name = name if len(name) <= 24 else "..." + name[-21:]
        reason = b["reasons"][0]
        reason = reason if len(reason) <= 40 else reason[:37] + "..."
        lines.append(f"{name}:{b['frame']}: {reason}")
    if len(broken) > 12:
        lines.append(f"... and {len(broken) - 12} more")
    ax.text(0, 1, "\n".join(lines), va="top", family="monospace", fontsize=8,
            transform=ax.transAxes)
    fig.suptitle(_title(result["files"]), fontsize=11)
    fig.tight_layout()
    suffix = path.rsplit(".", 1)[-1].lower() if "." in os.path.basename(path) else ""
    known = fig.canvas.get_supported_filetypes()
    fig.savefig(path, dpi=100, format=suffix if suffix in known else "png")
    plt.close(fig)
