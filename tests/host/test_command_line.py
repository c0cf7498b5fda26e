"""``python -m tarn`` on a file it cannot compile: one line on stderr that
names the file (and the line of a syntax error), and exit status 1."""

import pytest

from tarn.__main__ import main
from child_process import run_python


def _missing(tmp_path):
    return tmp_path / "missing.py", "missing.py: No such file or directory"


def _directory(tmp_path):
    return tmp_path, f"{tmp_path}: Is a directory"


def _syntax_error(tmp_path):
    path = tmp_path / "bad.py"
    path.write_text("x = 1\ndef f(:\n    pass\n")
    return path, "bad.py:2: SyntaxError: invalid syntax"


def _not_utf8(tmp_path):
    path = tmp_path / "latin.py"
    path.write_bytes(b"x = '\xe9'\n")
    return path, "latin.py: not UTF-8 text"


@pytest.mark.parametrize("case", [_missing, _directory, _syntax_error, _not_utf8],
                         ids=["missing", "directory", "syntax error", "not UTF-8"])
def test_unusable_file_is_one_line_naming_it(tmp_path, capsys, case):
    path, expected = case(tmp_path)
    assert main([str(path)]) == 1
    out, err = capsys.readouterr()
    assert out == "" and err.count("\n") == 1
    assert str(path) in err and expected in err


def test_the_module_exits_non_zero(tmp_path):
    path, _ = _syntax_error(tmp_path)
    result = run_python("-m", "tarn", str(path), timeout=120)
    assert result.returncode == 1 and result.stderr == f"{path}:2: SyntaxError: invalid syntax\n"
