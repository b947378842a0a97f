"""The batch host's list of documents: a folder stands for the *.json files
below it, in name order, each resolved (links followed), as the general way
(os.walk, a stat and Path.resolve a file) lists them, whichever way the host
takes for a file."""

from __future__ import annotations

import os
import sys

import pytest

from support.host import REPO

EXAMPLES = REPO / "examples"


@pytest.fixture
def batch_module(monkeypatch):
    monkeypatch.syspath_prepend(str(EXAMPLES))
    import batch
    return batch


def _general_way(batch, folder, suffixes=(".json",)):
    return [batch._resolved(p) for p in batch._json_files(folder, suffixes)]


def _tree(root, links: bool):
    """A folder of documents with what a listing can stumble on: names whose
    order differs between strings and path parts ("a-b/" sorts after "a/"
    as parts, before it as text), subfolders, files that are not *.json, a
    folder named like a document and, where links can be made, links to a
    file inside and outside the folder, to a folder (not entered), and a link
    that leads nowhere."""
    outside = root / "outside"
    outside.mkdir()
    (outside / "far.json").write_text("{}")
    docs = root / "docs"
    for rel in ["b.json", "a.json", "a/x.json", "a-b/x.json", "a/deep/z.json",
                "notes.txt", "a/y.JSON", "c.json.bak"]:
        path = docs / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("{}")
    (docs / "dir.json").mkdir()
    (docs / "dir.json" / "inner.json").write_text("{}")
    if links:
        os.symlink(docs / "b.json", docs / "link-in.json")
        os.symlink(outside / "far.json", docs / "a" / "link-out.json")
        os.symlink(outside, docs / "folder-link")
        os.symlink(outside, docs / "folder-link.json")
        os.symlink(root / "missing.json", docs / "dangling.json")
    return docs


CASES = [
    pytest.param(False, "docs", id="plain-files"),
    pytest.param(True, "docs", id="links"),
    pytest.param(True, "docs/a", id="subfolder"),
    pytest.param(True, "via-link", id="folder-given-through-a-link"),
]


@pytest.mark.parametrize("links, given", CASES)
def test_a_folder_lists_as_the_general_way_lists_it(batch_module, tmp_path, monkeypatch,
                                                    links, given):
    if links and (not hasattr(os, "symlink") or sys.platform == "win32"):
        pytest.skip("needs symbolic links")
    docs = _tree(tmp_path, links)
    if given == "via-link":
        os.symlink(docs, tmp_path / "via-link")
    monkeypatch.chdir(tmp_path)
    folder = batch_module.Path(given)
    expected = _general_way(batch_module, folder)
    found = batch_module.find_documents([given], None)
    assert found == expected
    # what the general way finds is what the folder holds: every *.json file
    # below it (links followed to files, not into folders)
    assert all(os.path.isabs(p) and p.endswith(".json") and os.path.isfile(p) for p in found)
    if given == "docs":
        assert str((docs / "a" / "x.json").resolve()) in found
        assert found.index(str((docs / "a" / "x.json").resolve())) < found.index(
            str((docs / "a-b" / "x.json").resolve()))
        assert str((docs / "dir.json" / "inner.json").resolve()) in found
        assert not any(p.endswith("notes.txt") or p.endswith(".JSON") for p in found)
    if links and given == "docs":
        # reached through its link to the file, not through the folder's link
        assert found.count(str((tmp_path / "outside" / "far.json").resolve())) == 1
        assert found.count(str((docs / "b.json").resolve())) == 2  # the file and its link
        assert not any("dangling" in p or "folder-link" in p for p in found)


@pytest.mark.parametrize("suffixes, names, expected", [
    # the host's own documents: *.json exactly, as a folder always gave them
    ((".json",), ["a.json", "b.JSON", "c.Json"], ["a.json"]),
    # what a scanner or an OCR engine writes, in any case
    ((".png", ".tif"), ["IMG_1.PNG", "img_2.png", "page.Tif", "notes.txt", "x.json"],
     ["IMG_1.PNG", "img_2.png", "page.Tif"]),
    ((".json", ".tsv"), ["a.json", "A.JSON", "p.TSV"], ["a.json", "p.TSV"]),
])
def test_a_folder_gives_the_files_of_its_suffixes(batch_module, tmp_path, suffixes, names,
                                                  expected):
    for name in names:
        (tmp_path / name).write_text("{}", encoding="utf-8")
    found = batch_module.find_documents([str(tmp_path)], None, suffixes)
    assert [os.path.basename(p) for p in found] == sorted(expected)
    assert found == _general_way(batch_module, tmp_path, suffixes)
