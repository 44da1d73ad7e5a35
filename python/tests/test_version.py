"""The version is defined once, by the top CMakeLists.txt's project(): the
library's qm_version, the tools' --version, the Python package and its
pyproject all say the same."""
from __future__ import annotations

import re
import subprocess

import make_constants
import qm900
from conftest import BUILD, REPO


def test_every_part_says_the_projects_version():
    version = make_constants.project_version(REPO / "CMakeLists.txt")
    assert re.fullmatch(r"\d+\.\d+\.\d+", version)
    assert qm900.__version__ == version
    assert qm900.capi.library().qm_version().decode() == version
    pyproject = (REPO / "python" / "pyproject.toml").read_text()
    assert 'version = {attr = "qm900._constants.VERSION"}' in pyproject
    assert not re.search(r'^version\s*=\s*"', pyproject, flags=re.M)  # no second copy typed in
    for tool in ("qm900", "qm900-gateway"):
        path = BUILD / "bin" / tool
        if tool == "qm900-gateway" and not path.exists():
            continue  # a build may leave the gateway out (QM900_GATEWAY=OFF); the CLI comes with the emulator
        out = subprocess.run([str(path), "--version"], capture_output=True, text=True, timeout=30)
        assert out.returncode == 0 and out.stdout.strip() == f"{tool} {version}", (tool, out)

