"""A file the library wrote is read by an ordinary SQLite tool: Python's
sqlite3 module (SQLite 3.40 on Debian 12, older than the SQLite built into
the library).

Usage: sqlite_tools_read.py <path of libdalq.so> <scratch directory>.
Writes a graph with every kind of index and statistics through the library
(ctypes), closes it, then opens the file with Python's sqlite3: the schema
parses, PRAGMA integrity_check says ok, the rows are there and a lookup through
the index of a text's first 12 characters finds them.
"""
import ctypes
import os
import sqlite3
import sys

lib = ctypes.CDLL(sys.argv[1])
path = os.path.join(sys.argv[2], "sqlite_tools_read_%d.db" % os.getpid())
vp = ctypes.c_void_p
lib.dalq_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(vp), ctypes.POINTER(vp)]
lib.dalq_close.argtypes = [vp]
lib.dalq_run.argtypes = [vp, ctypes.c_char_p, ctypes.POINTER(vp)]
lib.dalq_string_free.argtypes = [vp]


def remove_files():
    for suffix in ("", "-wal", "-shm", "-journal"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


def run(db, text):
    err = vp()
    if lib.dalq_run(db, text.encode(), ctypes.byref(err)) != 0:
        message = ctypes.string_at(err.value).decode()
        lib.dalq_string_free(err)
        raise SystemExit("dalq_run failed: %s: %s" % (text, message))


remove_files()
db = vp()
err = vp()
if lib.dalq_open(path.encode(), ctypes.byref(db), ctypes.byref(err)) != 0:
    raise SystemExit("dalq_open failed")
for text in (
    "UNWIND range(1, 300) AS i CREATE (:Person {name: 'Alexander-the-greatest-' + i, age: i, "
    "tags: ['a', 'b'], score: i * 0.5, born: date('2000-01-01')})",
    "MATCH (a:Person), (b:Person) WHERE b.age = a.age + 1 CREATE (a)-[:KNOWS {since: a.age}]->(b)",
    "CREATE INDEX FOR (n:Person) ON (n.name)",
    "CREATE INDEX knows_since FOR ()-[r:KNOWS]-() ON (r.since)",
    "ANALYZE",
    "MATCH (n:Person) WHERE n.age > 290 DETACH DELETE n",
):
    run(db, text)
lib.dalq_close(db)

# The library's SQLite is closed: only Python's touches the file now.
failures = []
con = sqlite3.connect(path)
print("Python's sqlite3 is SQLite", sqlite3.sqlite_version)
if con.execute("PRAGMA integrity_check").fetchall() != [("ok",)]:
    failures.append("integrity_check")
if con.execute("PRAGMA foreign_key_check").fetchall():
    failures.append("foreign_key_check")
if con.execute("SELECT count(*) FROM node").fetchone() != (290,):
    failures.append("node count")
if con.execute("SELECT count(*) FROM edge").fetchone() != (289,):
    failures.append("edge count")
if con.execute("SELECT count(*) FROM sqlite_stat1").fetchone()[0] == 0:
    failures.append("no statistics")
found = con.execute(
    "SELECT count(*) FROM node_property INDEXED BY idx_np_key_txt12 "
    "WHERE key_id = (SELECT id FROM key_dict WHERE name = 'name') AND typeof(value) = 'text' "
    "AND substr(value, 1, 12) = 'Alexander-th' AND value = 'Alexander-the-greatest-17'").fetchone()
if found != (1,):
    failures.append("lookup through idx_np_key_txt12: %r" % (found,))
con.close()
remove_files()
if failures:
    raise SystemExit("failed: " + ", ".join(failures))
print("ok")
