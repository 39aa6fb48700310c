"""A host written in Python (ctypes) that gives a vector index its embedder.

Usage: vector_embedder_host.py <path of libdalq.so> <scratch directory>.
Registers a callback, builds an index through it, queries it with text,
replaces the embedder (the replaced one's user data is released), makes the
callback fail and return a wrong number of values, and checks the releases.
"""
import ctypes
import json
import os
import shutil
import sys

lib = ctypes.CDLL(sys.argv[1])
scratch = sys.argv[2]


class Field(ctypes.Structure):
    _fields_ = [("has_name", ctypes.c_uint32), ("name", ctypes.c_void_p), ("name_len", ctypes.c_size_t),
                ("value_kind", ctypes.c_uint32), ("storage_class", ctypes.c_uint32),
                ("int_value", ctypes.c_int64), ("float_value", ctypes.c_double),
                ("stored", ctypes.c_void_p), ("stored_len", ctypes.c_size_t),
                ("json", ctypes.c_void_p), ("json_len", ctypes.c_size_t),
                ("text", ctypes.c_void_p), ("text_len", ctypes.c_size_t)]


class Request(ctypes.Structure):
    _fields_ = [("index_name", ctypes.c_void_p), ("index_name_len", ctypes.c_size_t), ("dims", ctypes.c_size_t),
                ("purpose", ctypes.c_uint32), ("entity_kind", ctypes.c_uint32), ("has_entity_id", ctypes.c_uint32),
                ("entity_id", ctypes.c_int64), ("fields", ctypes.POINTER(Field)), ("field_count", ctypes.c_size_t)]


assert ctypes.sizeof(Field) == 96 and ctypes.sizeof(Request) == 64

CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(Request), ctypes.c_size_t,
                            ctypes.c_size_t, ctypes.POINTER(ctypes.c_float), ctypes.c_void_p, ctypes.c_size_t)
RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
vp = ctypes.c_void_p
lib.dalq_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(vp), ctypes.POINTER(vp)]
lib.dalq_close.argtypes = [vp]
lib.dalq_run.argtypes = [vp, ctypes.c_char_p, ctypes.POINTER(vp)]
lib.dalq_exec_one.argtypes = [vp, ctypes.c_char_p, ctypes.POINTER(vp), ctypes.POINTER(vp)]
lib.dalq_table_json_rows_malloc.argtypes = [vp, ctypes.c_int, ctypes.POINTER(vp), ctypes.POINTER(ctypes.c_size_t),
                                            ctypes.POINTER(vp)]
lib.dalq_table_close.argtypes = [vp]
lib.dalq_free.argtypes = [vp, ctypes.c_size_t]
lib.dalq_string_free.argtypes = [vp]
lib.dalq_register_vector_embedder.argtypes = [vp, ctypes.c_char_p, ctypes.c_size_t, CALLBACK, vp, RELEASE,
                                              ctypes.POINTER(vp)]

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("check failed:", what, file=sys.stderr)


def take(err):
    if not err.value:
        return ""
    text = ctypes.string_at(err.value).decode()
    lib.dalq_string_free(err)
    return text


def run(db, q):
    err = vp()
    rc = lib.dalq_run(db, q.encode(), ctypes.byref(err))
    return rc, take(err)


def rows(db, q):
    err, table = vp(), vp()
    if lib.dalq_exec_one(db, q.encode(), ctypes.byref(table), ctypes.byref(err)) != 0:
        return "error: " + take(err)
    p, n = vp(), ctypes.c_size_t()
    assert lib.dalq_table_json_rows_malloc(table, 1, ctypes.byref(p), ctypes.byref(n), ctypes.byref(err)) == 0
    out = json.loads(ctypes.string_at(p, n.value).decode())
    lib.dalq_free(p, n)
    lib.dalq_table_close(table)
    return out


class Host:
    def __init__(self):
        self.calls = 0
        self.mode = "ok"
        self.texts = []

    def embed(self, user, requests, count, dims, out, err, cap):
        self.calls += 1
        if self.mode == "fail":
            ctypes.memmove(err, b"python says no", 14)
            return -4
        for i in range(count):
            r = requests[i]
            text = " ".join(ctypes.string_at(r.fields[f].text, r.fields[f].text_len).decode()
                            for f in range(r.field_count))
            self.texts.append(text)
            vec = [text.count("a"), text.count("b"), len(text)]
            for d in range(dims):
                out[i * dims + d] = float(vec[d]) if d < 3 else 0.0
            if self.mode == "nan":
                out[i * dims] = float("nan")
        return 0


released = []


@RELEASE
def release(user):
    released.append(user)


path = os.path.join(scratch, "python_embedder_host_%d.db" % os.getpid())


def cleanup():
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    shutil.rmtree(path + ".dalq-vector", ignore_errors=True)
    shutil.rmtree(path + ".dalq-fts", ignore_errors=True)


cleanup()
db = vp()
assert lib.dalq_open(path.encode(), ctypes.byref(db), None) == 0
check(run(db, "CREATE (:Doc {t: 'aaaa'}), (:Doc {t: 'bbbb'}), (:Doc {t: 'abab'})")[0] == 0, "create docs")
check(run(db, "CREATE VECTOR INDEX docs FOR (n:Doc) ON (n.t) "
              "OPTIONS {indexConfig: {dimensions: 3, embedder: 'py'}}")[0] == 0, "create index")
first, second = Host(), Host()
cb1, cb2 = CALLBACK(first.embed), CALLBACK(second.embed)
err = vp()
check(lib.dalq_register_vector_embedder(db, b"py", 2, cb1, 1, release, ctypes.byref(err)) == 0, take(err))
check(first.calls == 1 and sorted(first.texts) == ["aaaa", "abab", "bbbb"], "one call embeds every source")
found = rows(db, "CALL db.index.vector.queryNodes('docs', 1, 'aaa') YIELD node RETURN node")
check(isinstance(found, list) and found[0][0]["properties"]["t"] == "aaaa", "text query: %s" % found)

# Replacing the embedder releases the first one's user data once.
check(lib.dalq_register_vector_embedder(db, b" py ", 4, cb2, 2, release, ctypes.byref(err)) == 0, take(err))
check(released == [1], "replaced embedder released: %s" % released)
check(run(db, "CREATE (:Doc {t: 'bab'})")[0] == 0, "write through the new embedder")
check(second.calls == 1 and second.texts == ["bab"], "only the new source is embedded: %s" % second.texts)

for mode, message in (("fail", "python says no"), ("nan", "non-finite value")):
    second.mode = mode
    rc, text = run(db, "CREATE (:Doc {t: 'zzz'})")
    check(rc == -4 and message in text, "%s: %s" % (mode, text))
    check(rows(db, "MATCH (n:Doc {t: 'zzz'}) RETURN count(n)") == [[0]], "%s write left nothing" % mode)
second.mode = "ok"

lib.dalq_close(db)
check(released == [1, 2], "close releases the rest: %s" % released)
cleanup()
sys.exit(1 if failures else 0)
