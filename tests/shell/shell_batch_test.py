#!/usr/bin/env python3
"""The dalq shell in batch use: output formats byte for byte, parameters,
the commands, transactions across statements, exit statuses and the
sources named in error messages.

usage: shell_batch_test.py DALQ_BINARY SCRATCH_DIR
"""
import os
import shutil
import signal
import re
import subprocess
import sys
import tempfile
import time
import unittest

DALQ = None
SCRATCH = None

GRAPH = (
    "CREATE (:Person {name: 'Ada', born: 1815, score: 1.5, tags: ['a', 'b']})"
    "-[:KNOWS {since: 1833}]->(:Person {name: 'Alan', born: 1912})"
)
PEOPLE = (
    "MATCH (p:Person) RETURN p.name AS name, p.born AS born, p.score AS score, p.tags AS tags ORDER BY name"
)



# A sanitized build warns once per process that it follows the library's own
# stacks (which deep statements are parsed on) only in part: not the shell's.
_SANITIZER_NOTE = re.compile(r"==\d+==WARNING: ASan doesn't fully support makecontext/swapcontext[^\n]*\n")


def without_sanitizer_notes(err):
    return _SANITIZER_NOTE.sub("", err)


def run(*args, stdin=None, env=None):
    """Runs the shell; returns (status, stdout, stderr) as texts."""
    proc = subprocess.run(
        [DALQ, *args],
        input=stdin.encode() if isinstance(stdin, str) else stdin,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        timeout=120,
    )
    return proc.returncode, proc.stdout.decode(), without_sanitizer_notes(proc.stderr.decode())


class ShellCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="shell-", dir=SCRATCH)
        self.db = os.path.join(self.dir, "g.dalq")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w", encoding="utf-8", newline="") as f:
            f.write(text)
        return self.path(name)

    def ok(self, *args, stdin=None):
        status, out, err = run(*args, stdin=stdin)
        self.assertEqual((status, err), (0, ""), out)
        return out


class Formats(ShellCase):
    def setUp(self):
        super().setUp()
        self.ok(self.db, "-c", GRAPH)

    def test_each_format_byte_for_byte(self):
        cases = {
            "table": (
                "+------+------+-------+-----------+\n"
                "| name | born | score | tags      |\n"
                "+------+------+-------+-----------+\n"
                "| Ada  | 1815 |   1.5 | [\"a\",\"b\"] |\n"
                "| Alan | 1912 | null  | null      |\n"
                "+------+------+-------+-----------+\n"
                "2 rows\n"
            ),
            "csv": 'name,born,score,tags\nAda,1815,1.5,"[""a"",""b""]"\nAlan,1912,,\n',
            "tsv": 'name\tborn\tscore\ttags\nAda\t1815\t1.5\t"[""a"",""b""]"\nAlan\t1912\t\t\n',
            "json": (
                '[{"name":"Ada","born":1815,"score":1.5,"tags":["a","b"]},\n'
                '{"name":"Alan","born":1912,"score":null,"tags":null}]\n'
            ),
            "jsonl": (
                '{"name":"Ada","born":1815,"score":1.5,"tags":["a","b"]}\n'
                '{"name":"Alan","born":1912,"score":null,"tags":null}\n'
            ),
        }
        for fmt, expected in cases.items():
            with self.subTest(fmt=fmt):
                self.assertEqual(self.ok(self.db, "--format", fmt, "-c", PEOPLE), expected)

    def test_values_that_need_quoting_or_escaping(self):
        q = "RETURN 'a,b' AS x, 'say \"hi\"' AS y, 'two\nlines' AS z, null AS n, true AS t, 2.0 AS f, 'tab\tin' AS w"
        cases = {
            "csv": 'x,y,z,n,t,f,w\n"a,b","say ""hi""","two\nlines",,true,2.0,tab\tin\n',
            "tsv": 'x\ty\tz\tn\tt\tf\tw\na,b\t"say ""hi"""\t"two\nlines"\t\ttrue\t2.0\t"tab\tin"\n',
            "json": '[{"x":"a,b","y":"say \\"hi\\"","z":"two\\nlines","n":null,"t":true,"f":2.0,"w":"tab\\tin"}]\n',
            "table": (
                "+-----+----------+------------+------+------+-----+---------+\n"
                "| x   | y        | z          | n    | t    | f   | w       |\n"
                "+-----+----------+------------+------+------+-----+---------+\n"
                '| a,b | say "hi" | two\\nlines | null | true | 2.0 | tab\\tin |\n'
                "+-----+----------+------------+------+------+-----+---------+\n"
                "1 row\n"
            ),
        }
        for fmt, expected in cases.items():
            with self.subTest(fmt=fmt):
                self.assertEqual(self.ok("--format", fmt, "-c", q), expected)

    def test_entities_print_as_the_library_json_forms(self):
        q = "MATCH p = (a:Person {name: 'Ada'})-[r:KNOWS]->(b) RETURN a, r, p"
        node_a = '{"elementId":"1","identity":1,"labels":["Person"],' \
                 '"properties":{"born":1815,"name":"Ada","score":1.5,"tags":["a","b"]}}'
        rel = '{"elementId":"1","end":2,"identity":1,"properties":{"since":1833},"start":1,"type":"KNOWS"}'
        node_b = '{"elementId":"2","identity":2,"labels":["Person"],"properties":{"born":1912,"name":"Alan"}}'
        path = "[" + node_a + "," + rel + "," + node_b + "]"
        self.assertEqual(self.ok(self.db, "--format", "jsonl", "-c", q),
                         '{"a":' + node_a + ',"r":' + rel + ',"p":' + path + "}\n")

        def csv_field(s):
            return '"' + s.replace('"', '""') + '"'
        self.assertEqual(self.ok(self.db, "--format", "csv", "-c", q),
                         "a,r,p\n" + ",".join(csv_field(s) for s in (node_a, rel, path)) + "\n")

    def test_empty_results_several_tables_and_floats(self):
        self.assertEqual(self.ok(self.db, "--format", "table", "-c", "MATCH (n:Nobody) RETURN n.x AS x"),
                         "+---+\n| x |\n+---+\n0 rows\n")
        self.assertEqual(self.ok(self.db, "--format", "json", "-c", "MATCH (n:Nobody) RETURN n"), "[]\n")
        self.assertEqual(self.ok(self.db, "--format", "jsonl", "-c", "MATCH (n:Nobody) RETURN n"), "")
        # Two statements of one text: two tables, set apart in csv, one array each in json.
        self.assertEqual(self.ok("--format", "csv", "-c", "RETURN 1 AS a; RETURN 2 AS b"), "a\n1\n\nb\n2\n")
        self.assertEqual(self.ok("--format", "json", "-c", "RETURN 1 AS a; RETURN 2 AS b"),
                         '[{"a":1}]\n[{"b":2}]\n')
        # Floats in their shortest form, integral ones with a fraction; JSON has no NaN.
        self.assertEqual(
            self.ok("--format", "csv", "-c",
                    "RETURN 1e20 AS a, 1e-7 AS b, 0.1 AS c, -0.0 AS d, 1e308 * 10 AS e, 1e308 * 10 * 0 AS f"),
            "a,b,c,d,e,f\n1e20,1e-7,0.1,-0.0,Infinity,NaN\n")
        self.assertEqual(self.ok("--format", "jsonl", "-c", "RETURN 1e308 * 10 AS e, 3.0 AS f"),
                         '{"e":null,"f":3.0}\n')

    def test_table_aligns_wide_characters(self):
        self.assertEqual(
            self.ok("--format", "table", "-c", "UNWIND ['日本', 'ab'] AS w RETURN w"),
            "+------+\n| w    |\n+------+\n| 日本 |\n| ab   |\n+------+\n2 rows\n")

    def test_arrow_goes_to_a_file(self):
        out = self.path("people.arrow")
        self.ok(self.db, "--format", "arrow", "--output", out, "-c", PEOPLE)
        with open(out, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"ARROW1") and data.endswith(b"ARROW1"), data[:16])
        self.assertIn(b"Alan", data)
        # :output names the file for later results; each result table rewrites it.
        out2 = self.path("two.arrow")
        self.ok(self.db, "-c", ":format arrow", "-c", ":output " + out2, "-c", "RETURN 1 AS a",
                "-c", "RETURN 'zz' AS b")
        with open(out2, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"ARROW1") and data.endswith(b"ARROW1"))
        self.assertIn(b"zz", data)

    def test_output_file_and_back(self):
        out = self.path("out.csv")
        script = (":format csv\n:output " + out + "\nRETURN 1 AS a;\n:output -\nRETURN 2 AS b;\n")
        self.assertEqual(self.ok(stdin=script), "b\n2\n")
        with open(out) as f:
            self.assertEqual(f.read(), "a\n1\n")

    def test_default_format_off_a_terminal_is_csv(self):
        self.assertEqual(self.ok("-c", "RETURN 1 AS a"), "a\n1\n")


class Parameters(ShellCase):
    def test_param_option_json_and_text(self):
        out = self.ok("--format", "jsonl", "--param", "n=42", "--param", "m={\"k\": [1, 2.5]}",
                      "--param", "s=plain words", "--param", "$q=\"quoted\"", "--param", "b=true",
                      "-c", "RETURN $n AS n, $m AS m, $s AS s, $q AS q, $b AS b")
        self.assertEqual(out, '{"n":42,"m":{"k":[1,2.5]},"s":"plain words","q":"quoted","b":true}\n')

    def test_param_commands(self):
        script = (
            ":param x 7\n"
            ":param name Ada Lovelace\n"
            ":param list [1, 2]\n"
            ":params\n"
            "RETURN $x + 1 AS y, $name AS name, size($list) AS n;\n"
            ":unparam x\n"
            ":params\n"
            "RETURN $x AS x;\n"
        )
        status, out, err = run("--format", "csv", stdin=script)
        self.assertEqual(status, 1)
        self.assertEqual(out, 'list: [1, 2]\nname: "Ada Lovelace"\nx: 7\n'
                              "y,name,n\n8,Ada Lovelace,2\n"
                              'list: [1, 2]\nname: "Ada Lovelace"\n')
        self.assertEqual(err, "stdin:8: missing query parameter $x\n")

    def test_refused_values_and_usage(self):
        status, _, err = run("--param", "novalue", "-c", "RETURN 1")
        self.assertEqual(status, 2)
        self.assertIn("--param takes NAME=VALUE", err)
        status, out, err = run("--format", "csv", stdin=":unparam nope\n:param x\nRETURN 1 AS a;\n",)
        self.assertEqual(status, 1)
        self.assertEqual(err, "stdin:1: no parameter $nope\n")
        self.assertEqual(out, "")
        # A JSON value the library refuses leaves the parameters as they were.
        status, out, err = run("--format", "csv", "--keep-going",
                               stdin=":param big 1e400\n:params\n:param x\n")
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("stdin:1: parameter $big: "), err)
        self.assertIn("stdin:3: usage: :param NAME JSON\n", err)


class Commands(ShellCase):
    def test_help_timer_and_unknown(self):
        out = self.ok("-c", ":help")
        for word in (":quit", ":schema", ":read FILE", ":begin", ":timer on|off", ":format NAME"):
            self.assertIn(word, out)
        status, out, err = run("--format", "csv", stdin=":timer on\nRETURN 1 AS a;\n:timer off\nRETURN 2 AS b;\n")
        self.assertEqual((status, out), (0, "a\n1\n\nb\n2\n"))
        self.assertRegex(err, r"^Run time: \d+\.\d{3} s\n$")
        status, _, err = run(stdin=":frobnicate\n")
        self.assertEqual((status, err), (1, "stdin:1: unknown command ':frobnicate' (:help lists them)\n"))
        status, _, err = run(stdin=":format xml\n")
        self.assertEqual(status, 1)
        self.assertIn("unknown format 'xml'", err)
        # A command missing its argument says how it is used, and changes nothing.
        status, out, err = run("--keep-going", "--format", "csv",
                               stdin=":format\n:output\n:param x\n:timer\n:read\n:unparam\nRETURN 1 AS a;\n")
        self.assertEqual((status, out), (1, "a\n1\n"))
        self.assertEqual(err, "stdin:1: usage: :format table|csv|tsv|json|jsonl|arrow\n"
                              "stdin:2: usage: :output FILE|-\n"
                              "stdin:3: usage: :param NAME JSON\n"
                              "stdin:4: usage: :timer on|off\n"
                              "stdin:5: usage: :read FILE\n"
                              "stdin:6: usage: :unparam NAME\n")

    def test_quit_stops_the_script(self):
        self.assertEqual(self.ok("--format", "csv", stdin="RETURN 1 AS a;\n:quit\nRETURN 2 AS b;\n"), "a\n1\n")

    def test_schema(self):
        self.ok(self.db, "-c", GRAPH, "-c", "MATCH (p:Person) SET p.active = p.name = 'Ada'",
                "-c", "CREATE (:City)-[:KNOWS]->(:Person)",
                "-c", "CREATE INDEX by_name FOR (p:Person) ON (p.name)",
                "-c", "CREATE FULLTEXT INDEX Names FOR (p:Person) ON EACH [p.name]")
        out = self.ok(self.db, "--format", "csv", "-c", ":schema")
        shape, indexes = out.split("\n\n")
        # Ada's true and Alan's false are one BOOLEAN row; KNOWS shows its two pairs of end labels.
        self.assertEqual(shape.splitlines(), [
            "element_kind,element_name,source_label,target_label,property_name,observed_type,owner_count,"
            "present_count,missing_count",
            "node,City,,,,,1,,",
            "node,Person,,,,,3,,",
            "relationship,KNOWS,City,Person,,,1,,",
            "relationship,KNOWS,Person,Person,,,1,,",
            "node_property,Person,,,active,BOOLEAN,3,2,1",
            "node_property,Person,,,born,INTEGER,3,2,1",
            "node_property,Person,,,name,STRING,3,2,1",
            "node_property,Person,,,score,FLOAT,3,1,2",
            "node_property,Person,,,tags,LIST<STRING>,3,1,2",
            "relationship_property,KNOWS,Person,Person,since,INTEGER,1,1,0",
        ])
        self.assertEqual(indexes, 'index_name,kind,entity,labels,properties,state\n'
                                  'Names,fulltext,node,"[""Person""]","[""name""]",ONLINE\n'
                                  'by_name,property,node,[],"[""name""]",ONLINE\n')
        # Inside a transaction its own index counts; on an empty graph both tables are empty.
        out = self.ok(self.db, "--format", "csv", "-c", ":begin", "-c", "CREATE INDEX zz FOR (q:Q) ON (q.k)",
                      "-c", ":schema", "-c", ":rollback")
        self.assertTrue(out.endswith('zz,property,node,[],"[""k""]",ONLINE\n'), out)
        self.assertEqual(self.ok("--format", "csv", "-c", ":schema"),
                         "element_kind,element_name,source_label,target_label,property_name,observed_type,"
                         "owner_count,present_count,missing_count\n\nindex_name,kind,entity,labels,properties,state\n")

    def test_read_runs_a_script_and_names_its_lines(self):
        inner = self.write("inner.cypher", "// a comment\nCREATE (:T {v: 1});\n\nMATCH (t:T)\nRETURN t.v AS v;\n"
                                           "RETURN nope AS x;\nRETURN 3 AS after;\n")
        status, out, err = run(self.db, "--format", "csv", stdin=":read " + inner + "\nRETURN 'next' AS n;\n")
        self.assertEqual(status, 1)
        self.assertEqual(out, "v\n1\n")
        self.assertTrue(err.startswith(inner + ":6: "), err)
        self.assertIn("nope", err)
        status, _, err = run(stdin=":read " + self.path("missing.cypher") + "\n")
        self.assertEqual(status, 1)
        self.assertEqual(err, "stdin:1: cannot open " + self.path("missing.cypher") + ": No such file or directory\n")


class Transactions(ShellCase):
    COUNT = "MATCH (n:T) RETURN count(n) AS c"

    def count(self):
        return self.ok(self.db, "--format", "csv", "-c", self.COUNT)

    def test_begin_commit_and_rollback_span_statements(self):
        script = (":begin\nCREATE (:T {v: 1});\nCREATE (:T {v: 2});\n" + self.COUNT + ";\n:rollback\n"
                  + self.COUNT + ";\n:begin\nCREATE (:T {v: 3});\n:commit\n")
        self.assertEqual(self.ok(self.db, "--format", "csv", stdin=script), "c\n2\n\nc\n0\n")
        self.assertEqual(self.count(), "c\n1\n")

    def test_a_failed_statement_keeps_the_transaction(self):
        script = (":begin\nCREATE (:T {v: 1});\nRETURN 1 / 0 AS x;\nCREATE (:T {v: 2});\n:commit\n")
        status, _, err = run(self.db, "--keep-going", stdin=script)
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("stdin:3: "), err)
        self.assertEqual(self.count(), "c\n2\n")

    def test_an_open_transaction_is_rolled_back_at_the_end(self):
        status, _, err = run(self.db, stdin=":begin\nCREATE (:T);\n")
        self.assertEqual((status, err), (0, "the open transaction was rolled back\n"))
        self.assertEqual(self.count(), "c\n0\n")

    def test_misplaced_commands(self):
        status, _, err = run(self.db, "--keep-going", stdin=":commit\n:begin\n:begin\n:rollback\n:rollback\n")
        self.assertEqual(status, 1)
        self.assertEqual(err, "stdin:1: no transaction is open (:begin opens one)\n"
                              "stdin:3: a transaction is open already (:commit or :rollback ends it)\n"
                              "stdin:5: no transaction is open (:begin opens one)\n")


class ScriptsAndErrors(ShellCase):
    def test_statements_end_at_a_semicolon_ending_a_line(self):
        script = (
            "RETURN 1 AS a; // the first\n"
            "RETURN 'x;\n"
            "y' AS b;\n"
            "/* a ; inside\n a comment; */ RETURN\n"
            "  2 AS c;\n"
            ";\n"
            "RETURN 'no semicolon at the end' AS d\n"
        )
        self.assertEqual(self.ok("--format", "jsonl", stdin=script),
                         '{"a":1}\n{"b":"x;\\ny"}\n{"c":2}\n{"d":"no semicolon at the end"}\n')

    def test_error_sources_and_exit_statuses(self):
        # -c: stops at the first failure.
        status, out, err = run("--format", "csv", "-c", "RETURN 1 AS a", "-c", "RETURN x", "-c", "RETURN 3 AS c")
        self.assertEqual((status, out), (1, "a\n1\n"))
        self.assertTrue(err.startswith("-c: "), err)
        # stdin: the line the statement begins on.
        status, out, err = run("--format", "csv", stdin="RETURN 1 AS a;\n\nRETURN\n  1 / 0;\nRETURN 3 AS c;\n")
        self.assertEqual((status, out), (1, "a\n1\n"))
        self.assertTrue(err.startswith("stdin:3: "), err)
        self.assertEqual(err.count("stdin:"), 1)
        # --keep-going runs on and fails at the end.
        status, out, err = run("--format", "csv", "--keep-going", stdin="RETURN x;\nRETURN 2 AS b;\nRETURN y;\n")
        self.assertEqual((status, out), (1, "b\n2\n"))
        self.assertEqual([line[:8] for line in err.splitlines() if line.startswith("stdin:")],
                         ["stdin:1:", "stdin:3:"])
        status, out, _ = run("--format", "csv", "--keep-going", "-c", "RETURN x", "-c", "RETURN 2 AS b")
        self.assertEqual((status, out), (1, "b\n2\n"))

    def test_ctrl_c_stops_a_batch_run(self):
        # SIGINT interrupts the running statement, which is undone, and ends the run with 130.
        proc = subprocess.Popen([DALQ, self.db, "-c", "CREATE (:Before)",
                                 "-c", "UNWIND range(1, 4000000000) AS x CREATE (:Many {x: x})",
                                 "-c", "CREATE (:After)"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(1.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        err = without_sanitizer_notes(err.decode()).encode()
        self.assertEqual((proc.returncode, out, err), (130, b"", b"-c: statement interrupted\n"))
        self.assertEqual(self.ok(self.db, "-c", "MATCH (n) RETURN labels(n) AS l"), 'l\n"[""Before""]"\n')

        # A long read: the table format reads every row first, csv streams them; both stop with the same message.
        for fmt in ("table", "csv"):
            with self.subTest(fmt=fmt):
                proc = subprocess.Popen([DALQ, "--format", fmt, "-c", "UNWIND range(1, 4000000000) AS x RETURN x",
                                         "-c", "RETURN 'never' AS n"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                time.sleep(1.5)
                proc.send_signal(signal.SIGINT)
                out, err = proc.communicate(timeout=60)
                err = without_sanitizer_notes(err.decode()).encode()
                self.assertEqual((proc.returncode, err), (130, b"-c: statement interrupted\n"))
                self.assertNotIn(b"never", out)
                if fmt == "table":
                    self.assertEqual(out, b"")

    def test_usage_errors_exit_2(self):
        cases = [
            (["--format", "xml"], "unknown format 'xml'"),
            (["--nope"], "unknown option --nope"),
            (["-c"], "option -c needs a value"),
            (["a.dalq", "b.dalq"], "more than one database file"),
            (["--readonly"], "--readonly needs a database file"),
            (["--batch", "0", "--import-nodes", "A=x.csv"], "--batch takes a positive number"),
            (["--import-nodes", "x.csv"], "--import-nodes takes LABEL=FILE"),
            (["--keep-going=yes"], "option --keep-going takes no value"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run(*args, stdin="")
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.startswith("dalq: ") and message in err, err)
        status, out, _ = run("--help")
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("Usage: dalq [OPTIONS] [FILE]\n"))

    def test_database_files(self):
        # A file is created and keeps what was written; :memory: does not.
        self.ok(self.db, "-c", "CREATE (:K {v: 1})")
        self.assertEqual(self.ok(self.db, "-c", "MATCH (k:K) RETURN k.v AS v"), "v\n1\n")
        self.assertEqual(self.ok(":memory:", "-c", "MATCH (k:K) RETURN count(k) AS c"), "c\n0\n")
        # --readonly reads and refuses writes; a missing file is not created.
        self.assertEqual(self.ok("--readonly", self.db, "-c", "MATCH (k:K) RETURN k.v AS v"), "v\n1\n")
        status, _, err = run("--readonly", self.db, "-c", "CREATE (:K)")
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("-c: the database was opened read-only"), err)
        missing = self.path("missing.dalq")
        status, _, err = run("--readonly", missing, "-c", "RETURN 1")
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("dalq: cannot open " + missing + ": "), err)
        self.assertFalse(os.path.exists(missing))


def main():
    global DALQ, SCRATCH
    DALQ, SCRATCH = os.path.abspath(sys.argv[1]), sys.argv[2]
    os.makedirs(SCRATCH, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=1)


if __name__ == "__main__":
    main()
