#!/usr/bin/env python3
"""The dalq shell at its prompt, driven through a pseudo-terminal: the
prompt, a statement over several lines, the history (within a session and
from the history file in the next), Ctrl-C clearing a line (at any moment)
and stopping a long statement, text beyond ASCII, Ctrl-D leaving; and the import's progress on a terminal.

usage: shell_interactive_test.py DALQ_BINARY SCRATCH_DIR
"""
import os
import pty
import re
import select
import shutil
import signal
import sys
import tempfile
import termios
import time
import unittest

DALQ = None
SCRATCH = None
UP = "\x1b[A"
CTRL_C = "\x03"
CTRL_D = "\x04"
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[=>]|\r")


class Terminal:
    """A process on a pseudo-terminal, with what it wrote so far."""

    def __init__(self, args, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve(args[0], args, env)
            finally:
                os._exit(127)
        self.seen = ""   # everything, escape sequences removed
        self.mark = 0    # where the next expect begins to look

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # the process is gone
            return None
        if not data:
            return None
        self.seen += ANSI.sub("", data.decode("utf-8", "replace"))
        return True

    def expect(self, pattern, timeout=20):
        """Waits until pattern (a regex) appears after the last match; after
        a prompt, also until the line editor is ready for keys."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while True:
            m = rx.search(self.seen, self.mark)
            if m:
                self.mark = m.end()
                if pattern.endswith("> "):
                    self.editor_ready(timeout)
                return m
            left = end - time.monotonic()
            if left <= 0 or self._read(left) is None:
                m = rx.search(self.seen, self.mark)
                if m:
                    self.mark = m.end()
                    return m
                raise AssertionError("no %r in the terminal's output after the last match:\n%s"
                                     % (pattern, self.seen[self.mark:]))

    def editor_ready(self, timeout):
        """The prompt is written before the line editor takes the terminal
        out of canonical mode. A key sent in between is typed ahead to the
        terminal itself, as a person typing while a statement runs would:
        there Ctrl-D is an end of file, not a key. A test that means the key
        for the prompt waits for the editor."""
        end = time.monotonic() + timeout
        while termios.tcgetattr(self.fd)[3] & termios.ICANON:
            if time.monotonic() >= end:
                raise AssertionError("the line editor did not take the terminal:\n" + self.seen[self.mark:])
            self._read(0.01)

    def send(self, text):
        os.write(self.fd, text.encode())

    def drain(self, seconds=0.3):
        end = time.monotonic() + seconds
        while time.monotonic() < end and self._read(max(0.0, end - time.monotonic())):
            pass

    def wait(self, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
            self._read(0.1)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        raise AssertionError("the shell did not exit:\n" + self.seen[self.mark:])


class Interactive(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pty-", dir=SCRATCH)
        self.env = {"HOME": self.dir, "TERM": "xterm", "TZ": "UTC", "PATH": os.environ.get("PATH", "")}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LD_LIBRARY_PATH"):
            if k in os.environ:
                self.env[k] = os.environ[k]
        self.db = os.path.join(self.dir, "g.dalq")
        self.terms = []

    def tearDown(self):
        for t in self.terms:
            try:
                os.kill(t.pid, signal.SIGKILL)
                os.waitpid(t.pid, 0)
            except OSError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def shell(self, *args):
        t = Terminal([DALQ, *args], self.env)
        self.terms.append(t)
        return t

    def test_a_session(self):
        t = self.shell(self.db)
        t.expect(r"dalq> ")
        t.send("CREATE (:P {name: 'Ada'});\r")
        t.expect(r"dalq> ")
        t.send("MATCH (p:P) RETURN p.name AS name;\r")
        t.expect(r"\| name \|\n\+-+\+\n\| Ada  \|\n\+-+\+\n1 row\n")
        t.expect(r"dalq> ")

        # A statement over several lines, with the continuation prompt.
        t.send("RETURN 40 + 2\r")
        t.expect(r"  \.\.\.> ")
        t.send("  AS answer;\r")
        t.expect(r"\| answer \|\n\+-+\+\n\|     42 \|")
        t.expect(r"dalq> ")

        # Up recalls it as one line; Enter runs it again.
        t.send(UP)
        t.expect(r"RETURN 40 \+ 2   AS answer;")
        t.send("\r")
        t.expect(r"\|     42 \|")
        t.expect(r"dalq> ")

        # Ctrl-C drops a line being typed (and a statement begun on earlier lines).
        t.send("RETURN 'dropped'\r")
        t.expect(r"  \.\.\.> ")
        t.send("AS gone" + CTRL_C)
        t.expect(r"dalq> ")
        t.send(CTRL_C)  # at an empty prompt: a fresh prompt
        t.expect(r"dalq> ")
        t.send("RETURN 'kept' AS k;\r")
        t.expect(r"\| kept \|")
        t.expect(r"dalq> ")
        self.assertNotIn("| dropped", t.seen)

        # Ctrl-C just after Enter, while the shell is between lines (the
        # statement may run or be dropped): the prompt always comes back and
        # takes the next line whole.
        for _ in range(10):
            t.send("RETURN 1 AS one;\r")
            t.send(CTRL_C)
            t.drain(0.05)
            t.send("RETURN 'next' AS n;\r")
            t.expect(r"\| next \|")
            t.expect(r"dalq> ")

        # Text beyond ASCII is typed, shown and run as written.
        t.send("RETURN 'Jos\u00e9 \u2192 \u65e5' AS s;\r")
        t.expect(r"RETURN 'Jos\u00e9 \u2192 \u65e5' AS s;")
        t.expect(r"\| Jos\u00e9 \u2192 \u65e5 \|")
        t.expect(r"dalq> ")

        # Ctrl-C stops a long statement through dalq_interrupt; the prompt comes back.
        t.send("UNWIND range(1, 4000000000) AS x WITH x WHERE x < 0 RETURN count(x) AS c;\r")
        time.sleep(1.0)
        t.send(CTRL_C)
        t.expect(r"statement interrupted", timeout=30)
        t.expect(r"dalq> ")
        t.send("RETURN 'after' AS a;\r")
        t.expect(r"\| after \|")
        t.expect(r"dalq> ")

        # An error is shown and the prompt comes back; so do commands.
        t.send("RETURN nope;\r")
        t.expect(r"nope")
        t.expect(r"dalq> ")
        t.send(":begin\r")
        t.expect(r"dalq\*> ")
        t.send("CREATE (:P {name: 'Bea'});\r")
        t.expect(r"dalq\*> ")
        t.send(":rollback\r")
        t.expect(r"dalq> ")
        t.send("MATCH (p:P) RETURN count(p) AS c;\r")
        t.expect(r"\| 1 \|")
        t.expect(r"dalq> ")

        # Ctrl-D leaves; the history file holds the statements.
        t.send(CTRL_D)
        self.assertEqual(t.wait(), 0)
        with open(os.path.join(self.dir, ".dalq_history"), encoding="utf-8", errors="replace") as f:
            history = f.read()
        self.assertIn("MATCH", history)

        # The next session recalls the last statement of the previous one.
        t = self.shell(self.db)
        t.expect(r"dalq> ")
        t.send(UP)
        t.expect(r"count\(p\) AS c;")
        t.send("\r")
        t.expect(r"\| 1 \|")
        t.expect(r"dalq> ")
        t.send(":quit\r")
        self.assertEqual(t.wait(), 0)

    def test_import_progress_on_a_terminal(self):
        nodes = os.path.join(self.dir, "n.csv")
        with open(nodes, "w") as f:
            f.write("id,name\n")
            for i in range(30000):
                f.write("%d,name %d\n" % (i, i))
        # Several statements, so that the bar is fed both by the rows read
        # and by the statement running; neither count may show going back.
        self.env["DALQ_IMPORT_ROWS_PER_STATEMENT"] = "3000"
        t = self.shell(self.db, "--import-nodes", "N=" + nodes)
        t.expect(re.escape(nodes) + r" \[[#.]{24}\] +\d+%  [\d,]+ rows  [\d,]+ rows/s")
        t.expect(re.escape(nodes) + r": 30,000 N nodes in \d+\.\d\d s\n")
        self.assertEqual(t.wait(), 0)
        shown = [(int(pct), int(rows.replace(",", "")))
                 for pct, rows in re.findall(r"\] +(\d+)%  ([\d,]+) rows", t.seen)]
        self.assertTrue(shown)
        for (p0, r0), (p1, r1) in zip(shown, shown[1:]):
            self.assertTrue(p0 <= p1 and r0 <= r1, shown)


    def test_ctrl_c_during_an_import_on_a_terminal(self):
        nodes = os.path.join(self.dir, "n.csv")
        with open(nodes, "w") as f:
            f.write("id,name\n")
            for i in range(300000):
                f.write("%d,name %d\n" % (i, i))
        self.env["DALQ_IMPORT_ROWS_PER_STATEMENT"] = "2000"
        t = self.shell(self.db, "--import-nodes", "N=" + nodes)
        t.expect(re.escape(nodes) + r" \[[#.]{24}\] +\d+%  [\d,]+ rows")
        t.send(CTRL_C)
        t.expect(re.escape(nodes) + r": interrupted; nothing was imported\n")
        self.assertEqual(t.wait(), 130)
        t = self.shell(self.db, "--format", "csv", "-c", "MATCH (n) RETURN count(n) AS c")
        t.expect(r"c\n0\n")
        self.assertEqual(t.wait(), 0)


def main():
    global DALQ, SCRATCH
    DALQ, SCRATCH = os.path.abspath(sys.argv[1]), sys.argv[2]
    os.makedirs(SCRATCH, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=1)


if __name__ == "__main__":
    main()
