"""The folders of the native core include one another only downwards."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def test_includes_follow_the_layers():
    res = subprocess.run([sys.executable, str(ROOT / "tools" / "include_graph.py"), "--check"],
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    assert "UP" not in res.stdout.split()
    # The graph names real edges: the cursor builds on the execution layer.
    assert any(line.split()[:3] == ["cursor", "->", "pq"] for line in res.stdout.splitlines())


def test_checker_reports_an_upward_include(tmp_path):
    for folder, text in {"base": '#include "pq/pqpath.hpp"\n', "pq": "", "cursor":
                         '#include "cursor/cursor.hpp"\n'}.items():
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "x.cpp").write_text(text)
    res = subprocess.run([sys.executable, str(ROOT / "tools" / "include_graph.py"), "--check",
                          "--root", str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert res.returncode == 1
    assert "base/x.cpp includes pq/pqpath.hpp" in res.stderr
