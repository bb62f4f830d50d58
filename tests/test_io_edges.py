"""Edges users met, each against ASE where ASE has an answer: output names
that name a folder."""

import io

import ase.io
import pytest
from ase.build import bulk

from brellix import io as bio
from cli_runner import run_cli


def _frames():
    images = [bulk("Cu").repeat(4) for _ in range(20)]
    for seed, atoms in enumerate(images):
        atoms.rattle(0.1, seed=seed)
    return images


@pytest.fixture(scope="module")
def xyz_bytes():
    text = io.StringIO()
    ase.io.write(text, _frames(), format="extxyz")
    return text.getvalue().encode()


# --- output names that cannot be a file

# name written (relative to a folder holding the folder "dir"), the error
NOT_A_FILE = [("new/", IsADirectoryError), ("dir/", IsADirectoryError),
              ("dir", IsADirectoryError), ("dir/.", IsADirectoryError),
              ("dir/..", IsADirectoryError), ("new/.", FileNotFoundError),
              ("", FileNotFoundError)]


@pytest.mark.parametrize("name, error", NOT_A_FILE, ids=repr)
@pytest.mark.parametrize("append", [False, True])
def test_names_of_folders_are_refused_before_anything_is_written(tmp_path, monkeypatch, name,
                                                                  error, append):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "dir").mkdir()
    with pytest.raises(error):  # ASE's own, for the same name
        ase.io.write(name, bulk("Cu"), format="extxyz", append=append)
    with pytest.raises(error, match=f"'{name}'$" if name != "dir" else "dir'$"):
        bio.write(name, bulk("Cu"), append=append)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dir"]
    assert not any((tmp_path / "dir").iterdir())
    if not name:
        with pytest.raises(FileNotFoundError, match="The file name is empty"):
            bio.write(name, bulk("Cu"))


def test_convert_says_that_a_name_is_empty(tmp_path):
    path = tmp_path / "in.xyz"
    bio.write(path, bulk("Cu"))
    for args, label in (([str(path), ""], "output"), (["", str(path)], "input")):
        done = run_cli("convert", *args)
        assert (done.returncode, done.stdout) == (1, "")
        assert done.stderr == f"brellix: error: the {label} file name is empty\n"
