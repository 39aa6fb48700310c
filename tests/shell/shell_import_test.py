#!/usr/bin/env python3
"""CSV import through the dalq shell: typed and untyped headers, lists,
empty cells, quoting, a byte order mark, CRLF line ends, relationships found
by key, a missing endpoint rolling the import back, malformed rows named by
file, line and column, and batches larger than one statement's share.

usage: shell_import_test.py DALQ_BINARY SCRATCH_DIR
"""
import json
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



# A sanitized build warns once per process that it follows the library's own
# stacks (which deep statements are parsed on) only in part: not the shell's.
_SANITIZER_NOTE = re.compile(r"==\d+==WARNING: ASan doesn't fully support makecontext/swapcontext[^\n]*\n")


def without_sanitizer_notes(err):
    return _SANITIZER_NOTE.sub("", err)


def run(*args, rows_per_statement=None, stdin=None):
    env = dict(os.environ)
    if rows_per_statement:
        env["DALQ_IMPORT_ROWS_PER_STATEMENT"] = str(rows_per_statement)
    proc = subprocess.run([DALQ, *args], input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300, env=env)
    return proc.returncode, proc.stdout.decode(), without_sanitizer_notes(proc.stderr.decode())


class ImportCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="import-", dir=SCRATCH)
        self.db = os.path.join(self.dir, "g.dalq")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def csv(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        return path

    def rows(self, query):
        status, out, err = run(self.db, "--format", "jsonl", "-c", query)
        self.assertEqual((status, err), (0, ""))
        return [json.loads(line) for line in out.splitlines()]

    def count(self, pattern):
        return self.rows("MATCH " + pattern + " RETURN count(*) AS c")[0]["c"]

    def import_ok(self, *args):
        status, out, err = run(self.db, *args)
        self.assertEqual((status, out), (0, ""), err)
        return err


class Values(ImportCase):
    def test_typed_and_untyped_columns_lists_and_empty_cells(self):
        # A byte order mark, CRLF line ends, a quoted field holding a comma,
        # doubled quotes and a line end.
        nodes = self.csv("people.csv", b"\xef\xbb\xbf" + (
            "id,name,age:int,score,active,born:date,seen:datetime,tags:string[],nums:int[],ratio:float,note,empty\r\n"
            "1,Ada,36,1.5,true,1815-12-10,2020-01-02T03:04:05Z,math;poetry,1;2;3,0.5,\"says \"\"hi\"\", then\r\n"
            "leaves\",\r\n"
            "2,\"Alan, T.\",,2,FALSE,1912-06-23,,,4,,,\r\n"
            "3,Grace,85,,true,,,solo,,2,Grace Hopper \u00e9\u65e5,\r\n").encode())
        err = self.import_ok("--import-nodes", "Person=" + nodes)
        self.assertEqual(err, nodes + ": 3 Person nodes in " + err.split(" in ")[1])
        got = self.rows("MATCH (n:Person) RETURN n.id AS id, n.name AS name, n.age AS age, n.score AS score, "
                        "n.active AS active, n.born.year AS born_year, toString(n.seen) AS seen, n.tags AS tags, "
                        "n.nums AS nums, n.ratio AS ratio, n.note AS note ORDER BY id")
        self.assertEqual(got, [
            {"id": 1, "name": "Ada", "age": 36, "score": 1.5, "active": True, "born_year": 1815,
             "seen": "2020-01-02T03:04:05Z", "tags": ["math", "poetry"], "nums": [1, 2, 3], "ratio": 0.5,
             "note": 'says "hi", then\r\nleaves'},
            {"id": 2, "name": "Alan, T.", "age": None, "score": 2.0, "active": False, "born_year": 1912,
             "seen": None, "tags": None, "nums": [4], "ratio": None, "note": None},
            {"id": 3, "name": "Grace", "age": 85, "score": None, "active": True, "born_year": None,
             "seen": None, "tags": ["solo"], "nums": None, "ratio": 2.0, "note": "Grace Hopper \u00e9\u65e5"},
        ])
        # An empty cell is no property at all; a column with no value adds no key.
        keys = self.rows("MATCH (n:Person {id: 2}) RETURN keys(n) AS k")[0]["k"]
        self.assertEqual(sorted(keys), ["active", "born", "id", "name", "nums", "score"])
        # Integers stay integers (a float column is not made of the id column).
        self.assertEqual(self.rows("MATCH (n:Person) RETURN sum(n.id) AS s, sum(n.score) AS f"),
                         [{"s": 6, "f": 3.5}])

    def test_inference_is_per_column_over_every_row(self):
        nodes = self.csv("n.csv", "a,b,c,d,e\n1,1,true,x,9223372036854775807\n2,2.5,false,2,9223372036854775808\n")
        self.import_ok("--import-nodes", "N=" + nodes)
        self.assertEqual(self.rows("MATCH (n:N) RETURN n.a AS a, n.b AS b, n.c AS c, n.d AS d, n.e AS e "
                                   "ORDER BY a"),
                         [{"a": 1, "b": 1.0, "c": True, "d": "x", "e": "9223372036854775807"},
                          {"a": 2, "b": 2.5, "c": False, "d": "2", "e": "9223372036854775808"}])

    def test_float_lists_and_typed_booleans_and_floats(self):
        nodes = self.csv("n.csv", "id,f:float[],ok:bool,x:float,s:string\n1,1;2.5;-3e2,TRUE,4,007\n2,,false,,\n")
        self.import_ok("--import-nodes", "N=" + nodes)
        self.assertEqual(self.rows("MATCH (n:N) RETURN n.id AS id, n.f AS f, n.ok AS ok, n.x AS x, n.s AS s "
                                   "ORDER BY id"),
                         [{"id": 1, "f": [1.0, 2.5, -300.0], "ok": True, "x": 4.0, "s": "007"},
                          {"id": 2, "f": None, "ok": False, "x": None, "s": None}])
        # Floats stay floats where every cell looks like an integer.
        # (as JSON writes them: Python reads 4.0 and 4 as equal).
        status, out, err = run(self.db, "--format", "jsonl", "-c", "MATCH (n:N {id: 1}) RETURN n.x AS x, n.f AS f")
        self.assertEqual((status, out, err), (0, '{"x":4.0,"f":[1.0,2.5,-300.0]}\n', ""))

    def test_relationships_by_key_with_labels_and_typed_keys(self):
        people = self.csv("p.csv", "id:string,name\n1,Ada\n2,Alan\n")
        cities = self.csv("c.csv", "id,name\n1,London\n")
        # Untyped :START values take the type of the key of the nodes file
        # of their label: '1' finds the Person whose id is the text '1'.
        lives = self.csv("l.csv", ":START(Person),:END(City),since\n1,1,1830\n2,1,\n")
        knows = self.csv("k.csv", ":START(Person),:END(Person),how:string\n1,2,letters\n")
        err = self.import_ok("--import-rels", "LIVES_IN=" + lives, "--import-nodes", "Person=" + people,
                             "--import-rels", "KNOWS=" + knows, "--import-nodes", "City=" + cities)
        # Nodes files first, then the relationships files, in their order.
        self.assertEqual([line.split(": ")[0] for line in err.splitlines()], [people, cities, lives, knows])
        self.assertEqual(self.rows("MATCH (a)-[r]->(b) RETURN a.name AS a, type(r) AS t, r.since AS since, "
                                   "r.how AS how, b.name AS b ORDER BY a, t"),
                         [{"a": "Ada", "t": "KNOWS", "since": None, "how": "letters", "b": "Alan"},
                          {"a": "Ada", "t": "LIVES_IN", "since": 1830, "how": None, "b": "London"},
                          {"a": "Alan", "t": "LIVES_IN", "since": None, "how": None, "b": "London"}])

    def test_key_option_and_names_needing_quotes(self):
        nodes = self.csv("n.csv", "code,odd name\nx-1,1\nx-2,2\n")
        rels = self.csv("r.csv", ":START,:END\nx-1,x-2\n")
        self.import_ok("--key", "code", "--import-nodes", "My Label=" + nodes, "--import-rels", "LINKS TO=" + rels)
        self.assertEqual(self.rows("MATCH (a:`My Label`)-[:`LINKS TO`]->(b) RETURN a.`odd name` AS a, "
                                   "b.`odd name` AS b"), [{"a": 1, "b": 2}])

    def test_an_input_read_once(self):
        # Standard input (a pipe) is read twice, for the column types and for the rows, from a copy.
        data = b"id,name,score\n1,Ada,1.5\n2,\"B, b\",2\n"
        status, out, err = run(self.db, "--import-nodes", "P=/dev/stdin", stdin=data)
        self.assertEqual((status, out), (0, ""), err)
        self.assertRegex(err, r"^/dev/stdin: 2 P nodes in \d+\.\d\d s\n$")
        self.assertEqual(self.rows("MATCH (p:P) RETURN p.id AS id, p.name AS n, p.score AS s ORDER BY id"),
                         [{"id": 1, "n": "Ada", "s": 1.5}, {"id": 2, "n": "B, b", "s": 2.0}])

    def test_delimiter_and_a_header_alone(self):
        nodes = self.csv("t.tsv", "id\tname\n1\tx,y\n")
        empty = self.csv("e.csv", "id,name\n")
        self.import_ok("--delimiter", "\\t", "--import-nodes", "T=" + nodes)
        self.import_ok("--import-nodes", "E=" + empty)
        self.assertEqual(self.rows("MATCH (t:T) RETURN t.name AS n"), [{"n": "x,y"}])
        self.assertEqual(self.count("(e:E)"), 0)


class Failures(ImportCase):
    def test_missing_endpoint_rolls_the_whole_import_back(self):
        nodes = self.csv("n.csv", "id\n1\n2\n")
        rels = self.csv("r.csv", ":START,:END\n1,2\n2,99\n1,1\n")
        status, out, err = run(self.db, "--import-nodes", "N=" + nodes, "--import-rels", "R=" + rels)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err.splitlines()[-1], rels + ":3: no node has id 99 (the :END value); nothing was imported")
        self.assertEqual(self.count("(n)"), 0)

        # A :START(Label) looks in that label only; a key held twice is refused too.
        nodes2 = self.csv("n2.csv", "id\n1\n1\n")
        other = self.csv("o.csv", "id\n5\n")
        rels2 = self.csv("r2.csv", ":START(M),:END(N)\n1,1\n")
        status, _, err = run(self.db, "--import-nodes", "N=" + nodes, "--import-nodes", "O=" + other,
                             "--import-rels", "R=" + self.csv("r3.csv", ":START(N),:END(N)\n1,5\n"))
        self.assertEqual(status, 1)
        self.assertIn(":2: no :N node has id 5 (the :END value)", err)
        status, _, err = run(self.db, "--import-nodes", "M=" + nodes2, "--import-nodes", "N=" + nodes,
                             "--import-rels", "R=" + rels2)
        self.assertEqual(status, 1)
        self.assertIn(rels2 + ":2: 2 :M nodes have id 1 (a :START value must name one node)", err)
        self.assertEqual(self.count("(n)"), 0)

    def test_ctrl_c_rolls_the_import_back(self):
        # The second file is a FIFO: once the shell opens it, the first file is
        # written inside the import's transaction, and the shell waits for rows.
        self.assertEqual(run(self.db, "-c", "CREATE (:Before)")[0], 0)
        first = self.csv("a.csv", "id\n" + "".join("%d\n" % i for i in range(2000)))
        fifo = os.path.join(self.dir, "b.csv")
        os.mkfifo(fifo)
        proc = subprocess.Popen([DALQ, self.db, "--import-nodes", "A=" + first, "--import-nodes", "B=" + fifo],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with open(fifo, "w") as w:
            w.write("id\n1\n2\n")
            w.flush()
            time.sleep(0.3)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=120)
        self.assertEqual((proc.returncode, out), (130, b""))
        self.assertEqual(err.decode().splitlines()[-1], fifo + ": interrupted; nothing was imported")
        self.assertEqual(self.rows("MATCH (n) RETURN labels(n) AS l"), [{"l": ["Before"]}])

    def test_malformed_rows_name_file_line_and_column(self):
        cases = [
            ("id,name\n1,\"Ada\n", "2:3: a quoted field is not closed before the end of the file"),
            ("id,name\n1,Ad\"a\n", "2:5: a quote inside an unquoted field (quote the whole field to hold one)"),
            ("id,name\n1,\"Ada\"x\n", "2:8: unexpected character after a closing quote (a quote inside a quoted "
                                      "field is written twice)"),
            ("id,name\n1,Ada,extra\n", "2:7: the row has 3 fields, the header 2"),
            ("id,name\n1,Ada\n\n2\n", "4:1: the row has 1 field, the header 2"),
            ("id,name\n1,\"two\nlines\"\n2,\"x\"\"y\" \n", "4:9: unexpected character after a closing quote "
                                                          "(a quote inside a quoted field is written twice)"),
            ("id:int,name\n1,a\nx1,b\n", "3:1: 'x1' is not an integer (column 'id:int')"),
            ("id,ok:bool\n1,yes\n", "2:3: 'yes' is not true or false (column 'ok:bool')"),
            ("id,n:int[]\n1,1;x\n", "2:3: 'x' in the list is not an integer (column 'n:int[]')"),
            ("id,name:integer\n", "1:4: column 'name:integer': unknown type 'integer' (int, float, bool, string, "
                                  "date, datetime, int[], float[] or string[])"),
            ("id,id\n1,2\n", "1:4: two columns name the property 'id'"),
            # Temporal cells are read by the library as the rows are written,
            # so a refusal names the lines of the statement's rows.
            ("id,d:date\n1,2020-13-01\n", "line 2: invalid date() temporal literal '2020-13-01': invalid "
                                          "temporal value: invalid calendar date"),
            ("id,d:datetime\n1,2020-01-01T10:00Z\n2,2020-01-01T10:00\n",
             "lines 2 to 3: invalid datetime() temporal literal '2020-01-01T10:00': invalid temporal value: "
             "missing datetime offset"),
            ("id,\n1,2\n", "1:4: a column has no name"),
            (b"id,name\n1,\xff\xfe\n", "2:3: the field is not valid UTF-8"),
            ("", "the file is empty (the first row names the columns)"),
        ]
        for content, expected in cases:
            with self.subTest(content=content):
                path = self.csv("bad.csv", content)
                status, out, err = run(self.db, "--import-nodes", "N=" + path)
                self.assertEqual((status, out), (1, ""))
                where = path + (":" if expected[0].isdigit() else ": ")
                self.assertEqual(err, where + expected + "; nothing was imported\n")
        rel_cases = [
            (":START,since\n1,2\n", "1:1: a relationships file needs the columns :START and :END; the header has "
                                    "no :END"),
            (":START,:FINISH\n", "1:8: unknown column ':FINISH' (a relationships file has :START, :END and "
                                 "properties)"),
            (":START,:END\n1,\n", "2:3: the :END value is empty (column ':END')"),
        ]
        for content, expected in rel_cases:
            with self.subTest(content=content):
                path = self.csv("bad.csv", content)
                status, out, err = run(self.db, "--import-rels", "R=" + path)
                self.assertEqual(err, path + ":" + expected + "; nothing was imported\n")
        self.assertEqual(self.count("(n)"), 0)


class LargeFiles(ImportCase):
    def test_a_quoted_field_across_the_reader_chunks(self):
        # The reader takes the file a mebibyte at a time: put a quoted field
        # with a doubled quote and a CRLF across that boundary.
        rows = []
        size = len("id,text\n")
        i = 0
        while size < (1 << 20) - 40:
            line = "%d,%s\n" % (i, "v" * 50)
            rows.append(line)
            size += len(line)
            i += 1
        special = '%d,"abc""def\r\n%s end"\n' % (i, "w" * 60)
        rows.append(special)
        rows.append("%d,last\n" % (i + 1))
        path = self.csv("big.csv", "id,text\n" + "".join(rows))
        self.import_ok("--import-nodes", "B=" + path)
        self.assertEqual(self.count("(b:B)"), i + 2)
        self.assertEqual(self.rows("MATCH (b:B {id: %d}) RETURN b.text AS t" % i),
                         [{"t": 'abc"def\r\n' + "w" * 60 + " end"}])

    def test_many_batches_and_a_missing_end_in_a_later_one(self):
        # 5,000 rows per statement: 12,000 relationships take three statements.
        per = 5000
        nodes = self.csv("n.csv", "id\n" + "".join("%d\n" % i for i in range(1000)))
        n_rels = 12000
        bad_row = 11000  # 0-based among the relationships: line bad_row + 2
        lines = [":START,:END,w:int\n"]
        for k in range(n_rels):
            end = 5000 if k == bad_row else (k * 7) % 1000
            lines.append("%d,%d,%d\n" % (k % 1000, end, k))
        rels = self.csv("r.csv", "".join(lines))
        status, _, err = run(self.db, "--import-nodes", "N=" + nodes, "--import-rels", "R=" + rels,
                             rows_per_statement=per)
        self.assertEqual(status, 1)
        self.assertEqual(err.splitlines()[-1],
                         rels + ":%d: no node has id 5000 (the :END value); nothing was imported" % (bad_row + 2))
        self.assertEqual(self.count("(n)"), 0)

        # With --batch 5000 every 5,000 rows (of both files) commit: 1,000
        # nodes and 4,000 relationships, then 5,000 more; the third batch
        # holds the bad row and is rolled back.
        status, _, err = run(self.db, "--batch", "5000", "--import-nodes", "N=" + nodes, "--import-rels", "R=" + rels,
                             rows_per_statement=per)
        self.assertEqual(status, 1)
        self.assertTrue(err.splitlines()[-1].endswith("; the batches committed before stay imported"), err)
        self.assertEqual(self.count("(n:N)"), 1000)
        self.assertEqual(self.count("()-[:R]->()"), 9000)
        self.assertEqual(self.rows("MATCH ()-[r:R]->() RETURN min(r.w) AS lo, max(r.w) AS hi"),
                         [{"lo": 0, "hi": 8999}])

        # The whole file without the bad row: every relationship to the right node.
        lines[bad_row + 1] = "%d,%d,%d\n" % (bad_row % 1000, (bad_row * 7) % 1000, bad_row)
        rels = self.csv("r.csv", "".join(lines))
        os.remove(self.db)
        status, out, err = run(self.db, "--import-nodes", "N=" + nodes, "--import-rels", "R=" + rels,
                               rows_per_statement=per)
        self.assertEqual((status, out), (0, ""), err)
        self.assertEqual(self.count("()-[:R]->()"), n_rels)
        self.assertEqual(self.rows("MATCH (a)-[r:R]->(b) WHERE r.w IN [0, 9999, 11999] "
                                   "RETURN r.w AS w, a.id AS a, b.id AS b ORDER BY w"),
                         [{"w": 0, "a": 0, "b": 0}, {"w": 9999, "a": 999, "b": 993},
                          {"w": 11999, "a": 999, "b": 993}])


def main():
    global DALQ, SCRATCH
    DALQ, SCRATCH = os.path.abspath(sys.argv[1]), sys.argv[2]
    os.makedirs(SCRATCH, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=1)


if __name__ == "__main__":
    main()
