#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora and the Cypher dictionary.

Seeds come from the project's own tests (the Cypher and JSON texts in
tests/capi, tests/core and tests/ql) plus generated deep and long texts.
Run from the repository root; it replaces tests/fuzz/corpus/* and
tests/fuzz/cypher.dict. Deterministic: the same tests give the same files.
"""
import hashlib
import json
import os
import re
import shutil
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FUZZ = os.path.join(ROOT, "tests", "fuzz")
MAX_LEN = 4096  # the -max_len the targets run with

CYPHER_START = re.compile(
    r"^\s*(MATCH|OPTIONAL|RETURN|CREATE|UNWIND|WITH|MERGE|CALL|EXPLAIN|DETACH|DELETE|SET|REMOVE|FOREACH|SHOW|"
    r"MIGRATE|USING)\b", re.I)

# Nesting depth of the generated deep texts: well past any ordinary
# statement, and (PAST) past the limit of 500 nesting levels, for the shapes
# short enough to get there within MAX_LEN.
DEEP = 40
PAST = 520
LONG = 400


def cpp_string_literals(text):
    """The string literals of a C++ source, adjacent ones joined."""
    out = []
    i, n = 0, len(text)
    pieces = []
    last_end = -1

    def flush():
        if pieces:
            out.append("".join(pieces))
            pieces.clear()

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        if c == "'":  # character literal
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        m = re.match(r'(u8)?R"([^(\s]*)\(', text[i:i + 40])
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            delim = ")" + m.group(2) + '"'
            start = i + m.end()
            j = text.find(delim, start)
            if j < 0:
                break
            if last_end >= 0 and text[last_end:i].strip() != "":
                flush()
            pieces.append(text[start:j])
            i = j + len(delim)
            last_end = i
            continue
        if c == '"':
            j = i + 1
            buf = []
            while j < n and text[j] != '"':
                if text[j] == "\\" and j + 1 < n:
                    e = text[j + 1]
                    simple = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "0": "\0"}
                    if e == "x":
                        m2 = re.match(r"[0-9a-fA-F]{1,2}", text[j + 2:j + 4])
                        buf.append(chr(int(m2.group(0), 16)) if m2 else "x")
                        j += 2 + (len(m2.group(0)) if m2 else 0)
                        continue
                    if e == "u":
                        buf.append(chr(int(text[j + 2:j + 6], 16)))
                        j += 6
                        continue
                    buf.append(simple.get(e, e))
                    j += 2
                else:
                    buf.append(text[j])
                    j += 1
            if last_end >= 0 and text[last_end:i].strip() != "":
                flush()
            pieces.append("".join(buf))
            i = j + 1
            last_end = i
            continue
        i += 1
    flush()
    return out


def test_sources():
    for sub in ("capi", "core", "ql", "types"):
        d = os.path.join(ROOT, "tests", sub)
        for dirpath, _, files in os.walk(d):
            for f in sorted(files):
                if f.endswith((".cpp", ".h")):
                    yield os.path.join(dirpath, f)


def latin1_bytes(s):
    """Literal text back to the bytes the test wrote (\\x escapes are bytes)."""
    try:
        return s.encode("latin-1")
    except UnicodeEncodeError:
        return s.encode("utf-8")


def deep_and_long():
    d = DEEP
    texts = [
        "RETURN " + "[" * d + "1" + "]" * d,
        "RETURN " + "{a: " * d + "1" + "}" * d,
        "RETURN " + "(" * d + "1" + ")" * d,
        "RETURN " + "CASE WHEN true THEN " * d + "1" + " END" * d,
        "RETURN " + "CASE 1 WHEN 1 THEN " * d + "1" + " ELSE 0 END" * d,
        "RETURN " + "[x IN " * d + "[1]" + " | x]" * d,
        "RETURN " + "[x IN " * d + "[1, 2]" + " WHERE x > 0 | x]" * d,
        "RETURN " + "any(x IN " * d + "[true]" + " WHERE x)" * d,
        "RETURN " + "reduce(a = 0, x IN " * d + "[1]" + " | a + x)" * d,
        "MATCH (n) WHERE " + "EXISTS { MATCH (m) WHERE " * (d // 2) + "true" + " }" * (d // 2) + " RETURN n",
        "RETURN " + "[(n)-->(m) WHERE " * (d // 2) + "true" + " | 1]" * (d // 2),
        "WITH [1] AS l RETURN l" + "[0]" * d,
        "WITH {a: 1} AS m RETURN m" + ".a" * d,
        # Syntax errors deep inside nested constructs.
        "RETURN " + "CASE WHEN true THEN " * d + "CASE WHEN true THGN 1 END" + " END" * d,
        "RETURN " + "CASE WHEN true THEN 1 ELSE " * d + "1 +" + " END" * d,
        "RETURN " + "[x IN " * d + "[1, 2]" + " WHERE x > 0 | x]" * (d - 1) + " WHERE x > 0 ATCH | x]",
        "RETURN " + "any(x IN " * d + "1 2" + " WHERE x)" * d,
        "RETURN " + "{a: " * d + "1 +" + "}" * d,
        # Past the nesting limit.
        "RETURN " + "[" * PAST + "1" + "]" * PAST,
        "RETURN " + "{a: " * PAST + "1" + "}" * PAST,
        "RETURN " + "abs(" * PAST + "1" + ")" * PAST,
        "RETURN " + "-" * PAST + "1",
        "RETURN " + "NOT " * PAST + "true",
        "WITH 1 AS x RETURN " + "[" * PAST + "x" + "]" * PAST,
        "RETURN " + "(" * 1500 + "1" + ")" * 1500,
        "RETURN " + "[" * 1500 + "1" + "]" * 1500,
        "RETURN [" + ", ".join("1" for _ in range(1300)) + "]",
        "RETURN " + "-" * d + "1",
        "RETURN " + "NOT " * d + "true",
        "RETURN " + "size(" * d + "[]" + ")" * d,
        "RETURN " + "coalesce(" * d + "null" + ")" * d,
        "UNWIND " + "[" * d + "1" + "]" * d + " AS x RETURN x",
        "WITH 1 AS x " * d + "RETURN x",
        "UNWIND [1, 2] AS x " + "WITH x " * d + "RETURN x",
        "CREATE (n:N {v: " + "[" * d + "1" + "]" * d + "}) RETURN n.v",
        "RETURN " + "1 + (" * d + "1" + ")" * d,
        "RETURN " + " + ".join(str(i) for i in range(LONG)),
        "RETURN " + " * ".join("1" for _ in range(LONG)),
        "RETURN " + " AND ".join("true" for _ in range(LONG)),
        "RETURN " + " OR ".join("false" for _ in range(LONG)),
        "RETURN " + " XOR ".join("true" for _ in range(LONG)),
        "RETURN " + " = ".join("1" for _ in range(LONG // 4)),
        "RETURN " + " < ".join(str(i) for i in range(LONG // 4)),
        "RETURN " + " + ".join("'a'" for _ in range(LONG)),
        "RETURN [" + ", ".join(str(i) for i in range(LONG)) + "]",
        "RETURN {" + ", ".join("k%d: %d" % (i, i) for i in range(LONG // 2)) + "}",
        "RETURN " + ", ".join("%d AS c%d" % (i, i) for i in range(LONG // 4)),
        "MATCH (n) WHERE " + " OR ".join("n.v = %d" % i for i in range(LONG // 4)) + " RETURN n",
        "CREATE " + ", ".join("(:L%d {v: %d})" % (i % 7, i) for i in range(LONG // 4)),
        "RETURN " + "'" + "x" * 2000 + "'",
        "RETURN " + "`" + "y" * 300 + "`",
        "UNWIND range(1, 50) AS x RETURN x " + "UNION ALL UNWIND range(1, 2) AS x RETURN x " * (d // 2),
    ]
    return [t for t in texts if len(t.encode()) <= MAX_LEN]


def write_corpus(name, items):
    d = os.path.join(FUZZ, "corpus", name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    seen = set()
    for b in items:
        if len(b) > MAX_LEN or b in seen:
            continue
        seen.add(b)
        with open(os.path.join(d, hashlib.sha1(b).hexdigest()[:16]), "wb") as f:
            f.write(b)
    return len(seen)


def cypher_seeds(literals):
    seeds = []
    for s in literals:
        if CYPHER_START.match(s):
            seeds.append(latin1_bytes(s))
    seeds += [t.encode() for t in deep_and_long()]
    # Row limits and the transaction path on a few ordinary statements.
    extra = []
    for i, s in enumerate(sorted(set(seeds))[:400]):
        if i % 10 == 0:
            extra.append(b"// limit=%d\n" % (i % 4) + s)
        elif i % 10 == 5:
            extra.append(b"// tx\n" + s)
    return seeds + extra


def json_values(literals):
    out = []
    for s in literals:
        t = s.strip()
        if not t or t[0] not in "[{\"" and t not in ("true", "false", "null"):
            continue
        try:
            json.loads(t)
        except ValueError:
            continue
        if "\n" not in t:
            out.append(t)
    return out


def param_seeds(literals):
    values = sorted(set(json_values(literals)))
    seeds = []
    for v in values:
        seeds.append(("j p " + v + "\n").encode())
        try:
            doc = json.loads(v)
        except ValueError:
            continue
        if isinstance(doc, list) and doc and all(isinstance(r, dict) for r in doc):
            for code in "mcp":
                seeds.append(("%s rows %s\n" % (code, v)).encode())
    # Statements of the tests that read parameters, each with values set for
    # the names they use.
    scalar = ['j %s 1', 't %s text', 'i %s -9223372036854775808', 'f %s 2.5', 'b %s 1', 'n %s',
              'j %s [1, "a", null]', 'j %s {"k": [1, 2], "s": "x"}',
              'm %s [{"id": 1, "name": "ann"}, {"id": 2}]', 'c %s [{"a": "~6x"}, {"a": 1.5}]',
              'p %s [{"a": "~5{bad"}, {"a": "~4ok"}]']
    k = 0
    for s in literals:
        if not CYPHER_START.match(s) or "$" not in s or "\n" in s.strip():
            continue
        names = sorted(set(re.findall(r"\$([A-Za-z_][A-Za-z0-9_]*)", s)))
        if not names:
            continue
        lines = [scalar[(k + i) % len(scalar)] % n for i, n in enumerate(names)]
        k += 1
        seeds.append(("\n".join(lines) + "\n" + s.strip() + "\n").encode())
    seeds += [
        b"t p caf\xc3\xa9\n",
        b"t p \xff\xfe\n",
        b"j p \"\xff\"\n",
        b"j $p 1\n",
        b"j  1\n",
        b"j p " + b"[" * DEEP + b"1" + b"]" * DEEP + b"\n",
        b"j p " + b"{\"a\":" * DEEP + b"1" + b"}" * DEEP + b"\n",
        b"j p [" + b",".join(b"%d" % i for i in range(LONG)) + b"]\n",
        b"f p nan\nf q inf\nf r -0.0\n",
        b"m rows [{\"x\": \"~3\"}, 7, {\"y\": {\"z\": [1]}}]\n",
    ]
    return seeds


def bind_seed(ncols, rows, in_tx=False, names=None):
    """rows: list of rows of (type code, value)."""
    out = bytearray([(1 if in_tx else 0) | ((ncols - 1) << 1), len(rows)])
    for c in range(ncols):
        name = names[c] if names else None
        if name is None:
            out.append(0)
        elif name == b"":
            out.append(0xFF)
        else:
            out.append(0x80 | len(name))
            out += name
    for row in rows:
        for code, value in row:
            out.append(code & 0xFF)
            if code in (1, 2):
                out += struct.pack("<q", value)
            elif code == 3:
                out += struct.pack("<d", value)
            elif value is None:
                out.append(0xFF)
            else:
                out.append(len(value))
                out += value
    return bytes(out)


def bind_seeds():
    nan = float("nan")
    seeds = [
        bind_seed(1, [[(2, 1)], [(2, -2)], [(2, 2**63 - 1)]]),
        bind_seed(2, [[(4, b"ann"), (3, 1.5)], [(4, b""), (3, nan)], [(0, None), (3, -0.0)]]),
        bind_seed(3, [[(1, 1), (5, b'{"a": [1, 2]}'), (4, b"caf\xc3\xa9")]], in_tx=True),
        bind_seed(2, [[(5, b"[1, {\"b\": null}]"), (5, b"\"s\"")], [(5, b"true"), (5, b"null")]]),
        bind_seed(1, [[(4, b"\xff\xfe")]]),
        bind_seed(1, [[(5, b"{bad")]]),
        bind_seed(1, [[(6, b"x")], [(7, b"")], [(0xF5, b"neg")]]),
        bind_seed(1, [[(4, None)]]),
        bind_seed(2, [[(2, 1), (2, 2)]], names=[b"", None]),
        bind_seed(2, [[(2, 1), (2, 2)]], names=[b"c0", b"c0"]),
        bind_seed(2, [[(2, 1), (2, 2)]], names=[b"\xff", None]),
        bind_seed(1, [[(3, float("inf"))], [(3, -1e308)], [(3, 5e-324)]]),
        bind_seed(1, [[(5, b"[" * DEEP + b"1" + b"]" * DEEP)]]),
        bind_seed(8, [[(2, i) for i in range(8)] for _ in range(63)]),
        bind_seed(1, []),
    ]
    return seeds


def dictionary():
    src = open(os.path.join(ROOT, "src", "ql", "token.cpp"), encoding="utf-8").read()
    body = src[src.index("kKeywordTexts[]"):src.index("static_assert(sizeof(kKeywordTexts)")]
    words = re.findall(r'"([A-Z_]+)"', body)
    extra = ["BIND('t')", "$a", "$s", "$l", "$m", "$rows", "count(*)", "collect(", "range(", "size(", "->", "<-",
             "-[", "]-", "[*", "..", "=~", "<>", "<=", ">=", "+=", "STARTS WITH", "ENDS WITH", "IS NULL",
             "IS NOT NULL", "ORDER BY", "DETACH DELETE", "OPTIONAL MATCH", "UNION ALL", "0x", "1e308",
             "9223372036854775807", "-9223372036854775808", "nan", "date(", "datetime(", "duration(",
             "point(", "toInteger(", "toFloat(", "coalesce(", "CASE WHEN", "labels(", "keys(", "nodes(",
             "relationships(", "id(", "type(", "properties(", "substring(", "split(", "reverse(", "trim(",
             "sqrt(", "abs(", "head(", "last(", "tail(", "// limit=", "// tx\n"]
    lines = ["# Cypher keywords and tokens (written by scripts/fuzz_seeds.py)"]
    for w in sorted(set(words)) + extra:
        # libFuzzer reads \\, \" and \xNN escapes only.
        esc = "".join("\\" + ch if ch in '\\"' else ch if " " <= ch <= "~" else "\\x%02X" % ord(ch) for ch in w)
        lines.append('"%s"' % esc)
    return "\n".join(lines) + "\n"


def main():
    literals = []
    for path in test_sources():
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            literals += cpp_string_literals(f.read())
    counts = {
        "cypher": write_corpus("cypher", cypher_seeds(literals)),
        "params": write_corpus("params", param_seeds(literals)),
        "bind_cells": write_corpus("bind_cells", bind_seeds()),
    }
    with open(os.path.join(FUZZ, "cypher.dict"), "w", encoding="utf-8") as f:
        f.write(dictionary())
    print("fuzz_seeds: " + ", ".join("%s %d" % kv for kv in counts.items()))


if __name__ == "__main__":
    sys.exit(main())
