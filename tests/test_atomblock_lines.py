"""read_atom_lines_nx: token grammar, exact values, messages, round trips."""

import math
import struct
from decimal import Decimal

import numpy as np
import pytest

from brellix._atomblock import read_atom_lines_nx, write_atoms_nx
from token_quoting import long_token, quote_as_documented


def one_float(token):
    return read_atom_lines_nx([token], b"f")["floats"][0, 0]


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", float(x)))[0]


def error_of(lines, codes):
    with pytest.raises(ValueError) as err:
        read_atom_lines_nx(lines, codes)
    assert len(err.value.args) == 1
    return str(err.value)


ACCEPTED_FLOATS = ["0", "-0", "+0", ".5", "5.", "+.5e-3", "1E+05", "007.50", "5.e3",
                   "1e0000000000001", "1e309", "-1e309", "1e-400", "2.4703282292062328e-324",
                   "2.4703282292062327e-324", "NaN", "nan", "NAN", "+nan", "-Infinity", "iNf",
                   "INFINITY", "inf", "-0.0e5",
                   "1" * 800, "0." + "0" * 400 + "1", "123456789012345678901234567890e-10"]
REFUSED_FLOATS = [".", "+", "-", "e1", "1e", "1e+", "1.e", ".e5", "+-1", "--1", "1.2.3", "1e5.0",
                  "1_000", "1,5", "1d5", "1D-3", "0x1p3", "0x10", "infin", "infinite", "nana",
                  "NaNQ", "nan(1)", "NaN0", "inf0", "\u0661", "１", "1e\u0661", "++1", "e"]


@pytest.mark.parametrize("token", ACCEPTED_FLOATS)
def test_accepted_floats_match_python(token):
    assert bits(one_float(token)) == bits(float(token)) or math.isnan(float(token))


@pytest.mark.parametrize("token", REFUSED_FLOATS)
def test_refused_floats(token):
    assert error_of(["H " + token], b"sf").endswith("as float: invalid float literal")


# Eight-digit blocks, read eight characters at a time: after the point of a
# plain decimal, and in integer and fraction parts that go the general way.
BLOCK_TEMPLATES = ["7.{}", "-12345678901.{}", "{}e0", "1.{}E-3"]
# Every printable ASCII character that cannot turn the token into another
# valid one, '/' and ':' (the neighbors of '0' and '9') among them.
ODD_CHARACTERS = [chr(c) for c in range(0x21, 0x7F) if chr(c) not in "0123456789.eE+-"] + ["é", "٣"]


@pytest.mark.parametrize("template", BLOCK_TEMPLATES)
def test_eight_digit_blocks_with_one_character_changed(template):
    block = "90817263"
    for pos in range(8):
        for ch in "0123456789":
            token = template.format(block[:pos] + ch + block[pos + 1:])
            assert bits(one_float(token)) == bits(float(token)), token
        for ch in ODD_CHARACTERS:
            token = template.format(block[:pos] + ch + block[pos + 1:])
            assert error_of([token], b"f").endswith("invalid float literal"), token


def test_nan_and_zero_bits():
    assert bits(one_float("nan")) == 0x7FF8000000000000
    assert bits(one_float("-NaN")) == 0xFFF8000000000000
    assert bits(one_float("-0")) == 1 << 63
    assert bits(one_float("-0.0e5")) == 1 << 63
    assert one_float("1e309") == math.inf and one_float("-1e309") == -math.inf


def test_exponent_digits_freeze_at_65536():
    # "e1000000" counts as e100000: the seventh digit arrives after 100000
    assert one_float("1e1000000") == math.inf
    # a 100001-digit fraction needs the frozen exponent to come back to 0.1
    tiny = "0." + "0" * 100000 + "1"  # 1e-100001
    assert one_float(tiny + "e1000000") == 0.1
    assert one_float(tiny + "e100000") == 0.1
    assert one_float("0." + "0" * 70000 + "1e70001") == 1.0


def random_decimal_tokens(rng, count):
    tokens = []
    for _ in range(count):
        kind = rng.integers(0, 4)
        if kind == 0:   # short, the fast path
            digits = "".join(map(str, rng.integers(0, 10, size=rng.integers(1, 18))))
        elif kind == 1:  # long mantissas
            digits = "".join(map(str, rng.integers(0, 10, size=rng.integers(20, 801))))
        else:
            digits = "".join(map(str, rng.integers(0, 10, size=rng.integers(1, 40))))
        point = rng.integers(0, len(digits) + 1)
        token = digits[:point] + "." + digits[point:] if rng.integers(0, 2) else digits
        if rng.integers(0, 2):
            token += rng.choice(["e", "E"]) + rng.choice(["", "+", "-"]) + str(rng.integers(0, 340))
        tokens.append(rng.choice(["", "+", "-"]) + token)
    return tokens


def halfway_tokens(rng, count):
    """Exact decimal midpoints between adjacent doubles (ties), and the same
    midpoints nudged by one unit in the last of many digits."""
    tokens = []
    for x in rng.uniform(1, 2, size=count) * 2.0 ** rng.integers(-1074, 1023, size=count):
        up = math.nextafter(x, math.inf)
        mid = (Decimal(x) + Decimal(up)) / 2
        text = format(mid, "f") if abs(mid.adjusted()) < 30 else format(mid, "e")
        tokens.append(text)
    return tokens


@pytest.mark.parametrize("seed", range(3))
def test_values_equal_python_float_bit_for_bit(seed):
    rng = np.random.default_rng(seed)
    tokens = random_decimal_tokens(rng, 3000) + halfway_tokens(rng, 400)
    got = read_atom_lines_nx(tokens, b"f")["floats"][:, 0]
    want = np.array([float(t) for t in tokens])
    assert np.array_equal(got.view(np.uint64), want.view(np.uint64))


@pytest.mark.parametrize("token, value", [
    ("-9223372036854775808", -2**63), ("9223372036854775807", 2**63 - 1), ("+0", 0), ("-0", 0),
    ("0000", 0), ("-0009223372036854775808", -2**63), ("+42", 42)])
def test_integers(token, value):
    assert read_atom_lines_nx([token], b"i")["ints"][0, 0] == value == int(token)


@pytest.mark.parametrize("token, reason", [
    ("9223372036854775808", "number too large to fit in target type"),
    ("-9223372036854775809", "number too small to fit in target type"),
    ("99999999999999999999x", "number too large to fit in target type"),
    ("1x99999999999999999999", "invalid digit found in string"),
    ("9223372036854775807x", "invalid digit found in string"),
    ("+", "invalid digit found in string"), ("-", "invalid digit found in string"),
    ("+-1", "invalid digit found in string"), ("1.0", "invalid digit found in string"),
    ("1e3", "invalid digit found in string"), ("0x1F", "invalid digit found in string"),
    ("1_000", "invalid digit found in string"), ("\u0661", "invalid digit found in string"),
])
def test_integer_failures(token, reason):
    assert error_of([token], b"i").endswith(f" as int: {reason}")


def test_integers_around_both_ends_agree_with_int():
    edges = [2**63 - 1, -2**63]
    values = [v + d for v in edges for d in range(-3, 4)] + [v * 10 for v in edges]
    for v in values:
        token = str(v)
        if -2**63 <= v < 2**63:
            assert read_atom_lines_nx([token], b"i")["ints"][0, 0] == v
        else:
            assert "fit in target type" in error_of([token], b"i")


def test_booleans():
    words = ["T", "True", "TRUE", "true", "F", "False", "FALSE", "false"]
    got = read_atom_lines_nx([" ".join(words)], b"b" * 8)["bools"]
    assert got.tolist() == [[1, 1, 1, 1, 0, 0, 0, 0]] and got.dtype == np.uint8
    for bad in ["t", "f", "tRUE", "True.", "1", "0", "yes", "no"]:
        assert error_of([bad], b"b") == f'row 0: cannot parse "{bad}" as bool'


@pytest.mark.parametrize("token, quoted", [
    ("1\x0b2", '"1\\u{b}2"'), ('a"b', '"a\\"b"'), ("x\\y", '"x\\\\y"'), ("\u00e9", '"\u00e9"'),
    ("e\u0301", '"e\\u{301}"'), ("a\x00b", '"a\\0b"'), ("\u00a0", '"\\u{a0}"'), ("it's", '"it\'s"'),
    ("\u200b\ufeff\u00ad", '"\\u{200b}\\u{feff}\\u{ad}"'), ("\x7f\x85", '"\\u{7f}\\u{85}"'),
    ("\u3000", '"\\u{3000}"'), ("\U000e0001", '"\\u{e0001}"'), ("\ue000", '"\\u{e000}"'),
])
def test_quoted_tokens_in_messages(token, quoted):
    assert error_of([token], b"i") == (
        f"row 0: cannot parse {quoted} as int: invalid digit found in string")


def test_quoting_tables_match_an_independent_unicode_source():
    import regex
    extend = regex.compile(r"\p{Grapheme_Extend}")
    hidden = regex.compile(r"[\p{Cc}\p{Cf}\p{Co}\p{Cn}\p{Zl}\p{Zp}\p{Zs}]")
    rng = np.random.default_rng(0)
    points = set(rng.integers(0, 0x110000, size=20000).tolist()) | set(range(0x3000))
    points -= set(range(0xD800, 0xE000)) | {0, 9, 10, 13, 0x5C, 0x22, 0x20, 12}
    for cp in sorted(points):
        ch = chr(cp)
        escaped = extend.match(ch) or hidden.match(ch)
        want = "\\u{%x}" % cp if escaped else ch
        assert error_of(["x" + ch], b"i") == \
            f'row 0: cannot parse "x{want}" as int: invalid digit found in string', hex(cp)


def test_tokenizer_separators():
    lines = ["  H\t1.5   2.5\r\n", "\fO 1 2 extra words\n", "C\t\t3\t4\r"]
    got = read_atom_lines_nx(lines, b"sff")
    assert got["strs"] == [["H", "O", "C"]]
    assert got["floats"].tolist() == [[1.5, 2.5], [1.0, 2.0], [3.0, 4.0]]
    # vertical tab and no-break space belong to tokens
    assert read_atom_lines_nx(["a\x0bb c\u00a0d"], b"ss")["strs"] == [["a\x0bb"], ["c\u00a0d"]]
    assert error_of([" \t\r\n"], b"s") == "row 0: expected 1 tokens, ran out"


def test_codes_and_shapes():
    got = read_atom_lines_nx(["H 5 1.5"], b"sxf")
    assert got["strs"] == [["H"]] and got["floats"].tolist() == [[1.5]]
    got = read_atom_lines_nx(["H 5 1.5"], b"sFf")
    assert got["floats"].tolist() == [[1.5]]
    got = read_atom_lines_nx(["a b", "c d"], b"ss")
    assert got["strs"] == [["a", "c"], ["b", "d"]]
    empty = read_atom_lines_nx([], b"sfib")
    assert list(empty) == ["floats", "ints", "bools", "strs"]
    assert [empty[k].shape for k in ("floats", "ints", "bools")] == [(0, 1), (0, 1), (0, 1)]
    assert empty["strs"] == [[]]
    nocodes = read_atom_lines_nx(["anything at all", ""], b"")
    assert [nocodes[k].shape for k in ("floats", "ints", "bools")] == [(2, 0)] * 3
    assert nocodes["strs"] == []
    for key, dtype in (("floats", np.float64), ("ints", np.int64), ("bools", np.uint8)):
        arr = read_atom_lines_nx(["1 2 T"], b"fib")[key]
        assert arr.dtype == dtype and arr.flags.writeable and arr.flags.c_contiguous
        assert not arr.flags.owndata


def test_first_bad_token_of_first_bad_line():
    assert error_of(["H 1.0", "O x", "C y"], b"sf") == \
        'row 1: cannot parse "x" as float: invalid float literal'
    assert error_of(["7"], b"iii") == "row 0: expected 3 tokens, ran out"
    assert error_of(["1 2", "3"], b"ix") == "row 1: expected 2 tokens, ran out"
    assert error_of(["1 q 2"], b"ibi") == 'row 0: cannot parse "q" as bool'


@pytest.mark.parametrize("seed", range(3))
def test_round_trip_through_the_writer(seed):
    rng = np.random.default_rng(seed)
    n = 300
    symbols = rng.choice(["H", "He", "C", "\u00c5", "X\u0301"], size=n)
    floats = rng.normal(0, 10.0 ** rng.integers(-12, 25), size=(n, 4))
    floats[rng.random(size=floats.shape) < 0.05] = np.nan
    floats[rng.random(size=floats.shape) < 0.02] = -np.inf
    ints = rng.integers(-2**63, 2**63 - 1, size=(n, 2), endpoint=True)
    bools = rng.integers(0, 3, size=(n, 2)).astype(np.uint8)
    codes = b"sffibfbfi"
    text = write_atoms_nx(symbols.view(np.uint32).reshape(n, -1), 3, floats, ints, bools, codes)
    lines = text.splitlines()
    back = read_atom_lines_nx(lines, codes)
    assert back["strs"] == [list(symbols)]
    assert np.array_equal(back["ints"], ints)
    assert np.array_equal(back["bools"], (bools != 0).astype(np.uint8))
    written = np.array([[float(t) for t in ln.split()[1:] if t not in ("T", "F")] for ln in lines])
    want = written[:, [0, 1, 3, 4]]
    assert np.array_equal(back["floats"], want, equal_nan=True)


class NotASequence:
    def __iter__(self):
        return iter(["H"])


@pytest.mark.parametrize("lines, codes, exc, prefix", [
    ("H 1.0", b"sf", TypeError, "argument 'lines': "),
    ((s for s in ["H"]), b"s", TypeError, "argument 'lines': "),
    ({"H"}, b"s", TypeError, "argument 'lines': "),
    ({"H": 1}, b"s", TypeError, "argument 'lines': "),
    (NotASequence(), b"s", TypeError, "argument 'lines': "),
    (["H", 5], b"s", TypeError, "argument 'lines': "),
    ([b"H"], b"s", TypeError, "argument 'lines': "),
    (["\ud800"], b"s", UnicodeEncodeError, ""),
    (["H"], "sf", TypeError, "argument 'col_types': "),
    (["H"], 5, TypeError, "argument 'col_types': "),
    (["H"], [115, 1.5], TypeError, "argument 'col_types': "),
    (["H"], [115, 256], OverflowError, "out of range integral type conversion attempted"),
    (["H"], [2**70], OverflowError, ""),
])
def test_argument_errors(lines, codes, exc, prefix):
    with pytest.raises(exc) as err:
        read_atom_lines_nx(lines, codes)
    assert type(err.value) is exc and str(err.value).startswith(prefix)


def test_accepted_argument_kinds():
    want = read_atom_lines_nx(["H 1.0"], b"sf")
    for lines, codes in ((("H 1.0",), b"sf"), (["H 1.0"], bytearray(b"sf")),
                         (["H 1.0"], [115, 102]), (["H 1.0"], (115, 102)),
                         (np.array(["H 1.0"]), b"sf")):
        got = read_atom_lines_nx(lines, codes)
        assert got["strs"] == want["strs"] and np.array_equal(got["floats"], want["floats"])
    got = read_atom_lines_nx(lines=["H 1.0"], col_types=b"sf")
    assert got["strs"] == [["H"]]
    with pytest.raises(TypeError, match=r"^read_atom_lines_nx\(\) missing 1 required positional "
                                        r"argument: 'col_types'$"):
        read_atom_lines_nx(["H"])


# --- long tokens are quoted whole, escapes included

LONG_TOKEN_FAILURES = [  # code, first characters, kind and reason
    (b"f", "1.5", "float: invalid float literal"),
    (b"i", "12", "int: invalid digit found in string"),
    (b"i", "9" * 25, "int: number too large to fit in target type"),
    (b"i", "-" + "9" * 25, "int: number too small to fit in target type"),
    (b"b", "True", "bool"),
]


@pytest.mark.parametrize("length", [81, 200, 5000])
@pytest.mark.parametrize("code, head, tail", LONG_TOKEN_FAILURES)
def test_long_tokens_are_quoted_whole(code, head, tail, length):
    token = long_token(head, length)
    assert len(token) == length
    quoted = quote_as_documented(token)
    assert "cut at" not in quoted
    got = error_of(["H 0.5 " + token, "never read"], b"sf" + code)
    assert got == f"row 0: cannot parse {quoted} as {tail}"
    # the same token in a later row, after good ones
    good = {b"f": "2.5", b"i": "-7", b"b": "F"}[code]
    got = error_of([f"H 0.5 {good}"] * 2 + [f"O 1 {token}"], b"sf" + code)
    assert got == f"row 2: cannot parse {quoted} as {tail}"
