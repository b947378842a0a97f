"""The wheel workflow and cibuildwheel.toml agree: the cibuildwheel that
.github/workflows/wheels.yml pins knows every wheel the configuration asks for
on both platforms (an older one drops the versions it does not know, silently),
and the workflow's and the README's words say the versions the configuration
builds."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
WORKFLOW = REPO / ".github" / "workflows" / "wheels.yml"
CONFIG = REPO / "cibuildwheel.toml"


def pinned() -> str:
    found = re.findall(r"uses:\s*pypa/cibuildwheel@v([\d.]+)", WORKFLOW.read_text(encoding="utf-8"))
    assert len(found) == 1, found
    return found[0]


def asked_for() -> list[str]:
    text = CONFIG.read_text(encoding="utf-8")
    block = re.search(r"^build\s*=\s*\[(.*?)\]", text, re.M | re.S)
    assert block, "no build list in cibuildwheel.toml"
    return re.findall(r'"([^"]+)"', block.group(1))


def versions(identifiers) -> list[tuple[int, int]]:
    return sorted({(3, int(m.group(1))) for i in identifiers if (m := re.match(r"cp3(\d+)-", i))})


@pytest.mark.parametrize("platform,suffix", [("windows", "win_amd64"), ("linux", "manylinux_x86_64")])
def test_the_pinned_cibuildwheel_knows_every_wheel_asked_for(tmp_path, platform, suffix):
    if sys.version_info < (3, 11):
        pytest.skip("cibuildwheel 4 runs on Python 3.11 and later (the suites on 3.11 to 3.15 run this)")
    try:
        from importlib.metadata import version
        installed = version("cibuildwheel")
    except Exception:
        pytest.fail("cibuildwheel is not installed (the test extra names it)")
    assert installed == pinned(), f"the test environment has cibuildwheel {installed}, the workflow pins {pinned()}"
    proc = subprocess.run([sys.executable, "-m", "cibuildwheel", "--print-build-identifiers", "--platform",
                           platform, "--config-file", str(CONFIG), str(REPO)],
                          capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert proc.returncode == 0, proc.stderr
    listed = proc.stdout.split()
    wanted = [i for i in asked_for() if i.endswith(suffix)]
    assert wanted, f"cibuildwheel.toml asks for no {suffix} wheel"
    assert sorted(listed) == sorted(wanted), f"asked for {wanted}, cibuildwheel {installed} lists {listed}"


def test_the_words_say_the_versions_built():
    built = versions(asked_for())
    low, high = (f"{a}.{b}" for a, b in (built[0], built[-1]))
    header = WORKFLOW.read_text(encoding="utf-8").split("\n\n", 1)[0]
    assert re.search(rf"CPython {re.escape(low)} to {re.escape(high)} wheels", header), header
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    assert f"builds CPython {low} to {high} wheels" in readme
    assert re.findall(r"pip install cibuildwheel==([\d.]+)", readme) == [pinned()]
    assert re.findall(r'"cibuildwheel==([\d.]+)', (REPO / "pyproject.toml").read_text(encoding="utf-8")) == [pinned()]
