#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""kwi.exe end to end under Wine: a session, bytes that a text-mode stream
would change, concurrent adds with the default options, exclusion with a
program that locks through KwiLockAuth, a reader that keeps the file open,
Ctrl-C, the prompt at a console, and the hostile files that Windows has.

usage: kwi_exe_test.py WINE KWI_EXE LOCK_PROBE_EXE
"""
import json
import os
import pty
import re
import select
import termios
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager

WINE = sys.argv[1]
# Wine decodes the arguments and the environment in the locale's character
# set; the tests give them in UTF-8.
os.environ["LC_ALL"] = "C.UTF-8"
KWI, PROBE = (os.path.abspath(p) for p in sys.argv[2:4])
ENTRY = b"\x01\x02\x00\x05lab-7\x00\x010\x00\x0aAUTH-ALPHA\x00\x03\x0a\x0b\x0c"


def windows_path(path):
    """Wine's own name for a Unix path: the Z: drive is the root."""
    return "Z:" + path.replace("/", "\\")


class Terminal:
    """kwi.exe on a terminal of its own: Wine gives a program on a terminal
    a console, and what is typed there is console input (Ctrl-C a console
    control event)."""

    def __init__(self, directory, *args):
        # The console starts with a Wine server of its own: one that is
        # ending, as the last test's programs went, once dropped a console
        # program as it started ("wine client error ... Connection reset").
        beside = os.path.join(os.path.dirname(os.path.realpath(WINE)), "wineserver")
        subprocess.run([beside if os.path.exists(beside) else shutil.which("wineserver"), "-w"], check=True)
        self.child, self.fd = pty.fork()
        if self.child == 0:
            os.chdir(directory)
            os.execv(WINE, [WINE, KWI, "--file", "a.auth", *args])
        self.shown = b""
        self.status = None

    def pump(self, seconds):
        """Collects what is shown for `seconds`, or until kwi ends."""
        end = time.monotonic() + seconds
        while self.status is None and time.monotonic() < end:
            if select.select([self.fd], [], [], 0.05)[0]:
                try:
                    self.shown += os.read(self.fd, 4096)
                except OSError:
                    pass
            done, code = os.waitpid(self.child, os.WNOHANG)
            if done == self.child:
                self.status = os.waitstatus_to_exitcode(code)

    def wait_for(self, text, seconds=60):
        """Collects what is shown until it holds `text`, or kwi ends."""
        end = time.monotonic() + seconds
        while self.status is None and text not in self.text() and time.monotonic() < end:
            self.pump(0.05)

    def type(self, keys):
        os.write(self.fd, keys)

    def wait_for_raw_mode(self, seconds=60):
        """Waits until the console has taken the terminal out of its own
        line mode: until then the terminal itself echoes what is typed,
        whatever mode kwi gave the console (seen under load, the first
        keys typed at a prompt)."""
        end = time.monotonic() + seconds
        while (self.status is None and termios.tcgetattr(self.fd)[3] & termios.ECHO
               and time.monotonic() < end):
            self.pump(0.05)

    def text(self):
        """What was shown, without the console's cursor sequences."""
        return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", self.shown).decode(errors="replace")

    def close(self):
        os.close(self.fd)


class KwiExe(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name

    def tearDown(self):
        self.scratch.cleanup()

    def run_kwi(self, args, data=b"", env=None):
        """kwi.exe with `args`, its output as bytes. A program that starts as
        the Wine server of the last one ends can be dropped by Wine before it
        runs: it says "wine client error", or ends with status 1 and not a
        word, where kwi says why whenever it fails (now and then on a loaded
        machine). kwi never ran, so it is started again, up to twice; a
        command that did run and ends so (find of nothing) only reads again."""
        for attempt in range(3):
            done = subprocess.run([WINE, KWI, *args], input=data, cwd=self.dir, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            dropped = b"wine client error" in done.stderr or (
                done.returncode == 1 and not done.stdout and not done.stderr)
            if done.returncode == 0 or not dropped:
                break
        return done

    def kwi(self, *args, data=b"", file="a.auth"):
        done = self.run_kwi(["--file", file, *args], data)
        return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")

    def kwi_output(self, *args):
        """What kwi.exe on a.auth writes to standard output, exactly; it must succeed."""
        done = self.run_kwi(["--file", "a.auth", *args])
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    @contextmanager
    def probe(self, mode, says):
        """lock_probe MODE on a.auth, once it says `says`, until the block ends."""
        probe = subprocess.Popen([WINE, PROBE, mode, "a.auth"], cwd=self.dir, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
        try:
            self.assertEqual(probe.stdout.readline().strip(), says)
            yield
        finally:
            probe.stdin.close()
            probe.wait(60)
            probe.stdout.close()
        self.assertEqual(probe.returncode, 0)

    def path(self, name="a.auth"):
        return os.path.join(self.dir, name)

    def entries(self):
        status, out, err = self.kwi("list", "--json", "--reveal")
        self.assertIn(status, (0, 1), err)
        return json.loads(out) if out.strip() else []

    def test_a_session_lists_adds_from_standard_input_finds_removes_and_checks(self):
        status, _, err = self.kwi("list")
        self.assertEqual((status, "does not exist yet" in err), (1, True), err)
        status, out, err = self.kwi("add", "258", "lab-7", "0", "AUTH-ALPHA", "-", data=b"0a0b0c\r\n")
        self.assertEqual(status, 0, err)
        with open(self.path(), "rb") as f:
            self.assertEqual(f.read(), ENTRY)
        status, out, _ = self.kwi("find", "258", "lab-7", "0")
        self.assertEqual(status, 0)
        self.assertIn('address "lab-7" selector "0" method "AUTH-ALPHA" data (3 bytes)', out)
        self.assertNotIn("0a0b0c", out)
        status, out, err = self.kwi("check")
        self.assertEqual(status, 0, out + err)
        self.assertIn("mode 0600", out)
        status, out, err = self.kwi("remove", "258", "lab-7", "0")
        self.assertEqual(status, 0, err)
        self.assertEqual(self.entries(), [])
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.auth"])

    def test_bytes_pass_untranslated_through_every_stream(self):
        # CR LF and Ctrl-Z are what a text-mode stream of the Windows C
        # runtime would change or end at.
        secret = b"\r\n\x1a\n\r\x00\xff"
        status, _, err = self.kwi("add", "--data-file", "-", "258", "lab-7", "0", "AUTH-ALPHA", data=secret)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.entries()[0]["data"], secret.hex())
        exported = self.kwi_output("export")
        with open(self.path(), "rb") as f:
            self.assertEqual(exported, f.read())
        status, _, err = self.kwi("import", "-", data=exported, file="b.auth")
        self.assertEqual(status, 0, err)
        with open(self.path("b.auth"), "rb") as f:
            self.assertEqual(f.read(), exported)
        text = self.kwi_output("export", "--format", "text")
        self.assertEqual(text, b"# kwi text\n258 lab-7 0 AUTH-ALPHA " + secret.hex().encode() + b"\n# kwi end\n")

    def test_concurrent_default_adds_lose_nothing(self):
        writers, adds = 8, 25

        def writer(number):
            failures = []
            for i in range(adds):
                words = ("add", "258", "lab-%d-%d" % (number, i), "0", "AUTH-ALPHA", "%02x" % i)
                status, _, err = self.kwi(*words)
                if status != 0:
                    failures.append("writer %d, add %d: status %d: %s" % (number, i, status, err))
            return failures

        with ThreadPoolExecutor(writers) as pool:
            failures = [f for run in pool.map(writer, range(writers)) for f in run]
        self.assertEqual(failures, [])
        addresses = sorted(e["address"] for e in self.entries())
        self.assertEqual(addresses, sorted("lab-%d-%d" % (w, i) for w in range(writers) for i in range(adds)))
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.auth"])

    def test_a_name_the_code_page_cannot_hold_is_refused_not_changed(self):
        # Wine's code page here is 1252, which best-fits fullwidth letters to
        # plain ones: each of these once reached another file.
        self.assertEqual(self.kwi("add", "258", "lab-7", "0", "AUTH-ALPHA", "01", file="plain")[0], 0)
        os.mkdir(self.path("sub"))
        with open(self.path("plain"), "rb") as f:
            before = f.read()
        for file, args in (("\uff50\uff4c\uff41\uff49\uff4e", ("remove", "258", "lab-7", "0")),
                           ("sub\uff3c..\uff3cplain2", ("add", "258", "lab-7", "0", "AUTH-ALPHA", "01")),
                           ("\u03b1\u03b2\u03b3", ("add", "258", "lab-7", "0", "AUTH-ALPHA", "01")),
                           ("plain", ("remove", "258", "\uff4cab-7", "0"))):
            status, _, err = self.kwi(*args, file=file)
            self.assertEqual(status, 2, (file, args, err))
            self.assertIn("that code page 1252 cannot hold", err)
        with open(self.path("plain"), "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(sorted(os.listdir(self.dir)), ["plain", "sub"])
        done = self.run_kwi(["path"], env=dict(os.environ, KWIAUTHORITY="\uff50\uff4c\uff41\uff49\uff4e"))
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn(b"KWIAUTHORITY has a character that code page 1252 cannot hold", done.stderr)
        # A letter the code page holds is the name it is.
        self.assertEqual(self.kwi("add", "258", "lab-7", "0", "AUTH-ALPHA", "01", file="caf\u00e9")[0], 0)
        self.assertIn("caf\u00e9", os.listdir(self.dir))

    def test_lookups_never_miss_while_kwi_replaces_the_file(self):
        self.assertEqual(self.kwi("add", "258", "lab-7", "0", "AUTH-ALPHA", "01")[0], 0)
        probe = subprocess.Popen([WINE, PROBE, "lookups", "a.auth"], cwd=self.dir, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
        try:
            self.assertEqual(probe.stdout.readline().strip(), b"looking")

            def writer(number):
                return [self.kwi("add", "258", "lab-%d-%d" % (number, i), "0", "AUTH-ALPHA", "02")
                        for i in range(25)]

            with ThreadPoolExecutor(4) as pool:
                runs = [r for run in pool.map(writer, range(4)) for r in run]
        finally:
            probe.stdin.close()
            said = probe.stdout.read().decode()
            probe.wait(60)
            probe.stdout.close()
        # What a failed add said, so that a failure under load can be told.
        self.assertEqual([status for status, _, err in runs], [0] * 100,
                         [err for status, _, err in runs if status != 0])
        lookups, misses = map(int, re.fullmatch(r"(\d+) lookups, (\d+) missed\s*", said).groups())
        print("%d lookups beside 100 replacements, %d missed" % (lookups, misses), file=sys.stderr)
        self.assertGreater(lookups, 0)
        self.assertEqual(misses, 0)

    def test_excludes_and_is_excluded_by_a_program_that_calls_kwilockauth(self):
        with self.probe("hold", b"held"):
            status, _, err = self.kwi("--timeout", "0.5", "add", "258", "lab-7", "0", "AUTH-ALPHA", "01")
            self.assertEqual(status, 4, err)
            self.assertIn("a.auth-l holds the lock", err)
        self.assertEqual(self.kwi("add", "258", "lab-7", "0", "AUTH-ALPHA", "01")[0], 0)
        # The probe runs as kwi's filter, while kwi holds the lock: it must
        # find the lock busy, and passes the entries through unchanged.
        status, out, err = self.kwi("filter", windows_path(PROBE) + " filter a.auth")
        self.assertEqual(status, 0, err)
        self.assertIn("unchanged", out)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.auth"])

    def test_a_reader_that_keeps_the_file_open_holds_the_replacement_back(self):
        self.assertEqual(self.kwi("add", "258", "lab-7", "0", "AUTH-ALPHA", "01")[0], 0)
        with open(self.path(), "rb") as f:
            before = f.read()
        with self.probe("open", b"open"):
            status, _, err = self.kwi("add", "258", "lab-8", "0", "AUTH-ALPHA", "02")
            self.assertEqual(status, 3, err)
            self.assertIn("cannot replace the file: Device or resource busy; the file is unchanged", err)
        with open(self.path(), "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.auth"])
        self.assertEqual(self.kwi("add", "258", "lab-8", "0", "AUTH-ALPHA", "02")[0], 0)

    def test_a_filter_that_leaves_no_whole_text_form_changes_nothing(self):
        for address in ("lab-7", "lab-9"):
            self.assertEqual(self.kwi("add", "258", address, "0", "AUTH-ALPHA", "01")[0], 0)
        with open(self.path(), "rb") as f:
            before = f.read()
        for command in ("rem", "findstr /v lab-9 > nul"):
            status, out, err = self.kwi("filter", command)
            self.assertEqual(status, 3, out + err)
            self.assertIn('has no line "# kwi text"', err)
            with open(self.path(), "rb") as f:
                self.assertEqual(f.read(), before)
        status, out, err = self.kwi("filter", "more")
        self.assertEqual(status, 0, err)
        self.assertIn("unchanged: 2 entries before, 2 entries after", out)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.auth"])

    def test_a_filter_ends_with_a_killed_kwi(self):
        self.assertEqual(self.kwi("add", "258", "lab-7", "0", "AUTH-ALPHA", "01")[0], 0)
        kwi = subprocess.Popen([WINE, KWI, "--file", "a.auth", "filter",
                                "ping -n 5 127.0.0.1 >NUL & echo late> late.txt & more"],
                               cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.path("a.auth-l")) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(self.path("a.auth-l")), "kwi never took the lock")
        time.sleep(0.5)
        kwi.kill()
        kwi.wait(60)
        # The command would have written late.txt 4 s on: it went with kwi.
        time.sleep(8)
        self.assertFalse(os.path.exists(self.path("late.txt")))

    def test_ctrl_c_removes_the_lock_and_the_fresh_file(self):
        status, _, err = self.kwi("add", "258", "lab-7", "0", "AUTH-ALPHA", "01")
        self.assertEqual(status, 0, err)
        with open(self.path(), "rb") as f:
            before = f.read()
        terminal = Terminal(self.dir, "filter", "ping -n 60 127.0.0.1 >NUL & more")
        deadline = time.monotonic() + 60
        while not os.path.exists(self.path("a.auth-l")) and time.monotonic() < deadline:
            terminal.pump(0.05)
        self.assertTrue(os.path.exists(self.path("a.auth-l")), "kwi never took the lock")
        terminal.pump(0.5)
        terminal.type(b"\x03")
        terminal.pump(60)
        terminal.close()
        status = terminal.status
        self.assertIsNotNone(status, "kwi did not end on Ctrl-C")
        self.assertEqual(status, 0xC000013A & 0xFF)  # STATUS_CONTROL_C_EXIT, as Wine reports it
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.auth"])
        with open(self.path(), "rb") as f:
            self.assertEqual(f.read(), before)

    def test_the_prompt_at_a_console_shows_no_secret(self):
        terminal = Terminal(self.dir, "add", "258", "lab-7", "0", "AUTH-ALPHA", "-")
        # The console draws spaces as cursor moves, so the prompts' ends are
        # matched without them; typing waits for the whole prompt (under
        # load, keys typed while Wine's console still drew it were echoed).
        for prompt in ("shown):", "confirm:"):
            terminal.wait_for(prompt)
            terminal.wait_for_raw_mode()
            terminal.type(b"c0ffee\r")
        terminal.pump(60)
        terminal.close()
        self.assertEqual(terminal.status, 0, terminal.text())
        self.assertNotIn("c0ffee", terminal.text())
        self.assertEqual(self.entries()[0]["data"], "c0ffee")

    def test_hostile_files(self):
        # A damaged tail: refused, and the file stays as it was.
        with open(self.path(), "wb") as f:
            f.write(ENTRY + b"\x01\x02\x00")
        status, _, err = self.kwi("add", "258", "lab-8", "0", "AUTH-ALPHA", "01")
        self.assertEqual(status, 3, err)
        with open(self.path(), "rb") as f:
            self.assertEqual(f.read(), ENTRY + b"\x01\x02\x00")
        status, out, _ = self.kwi("check")
        self.assertEqual(status, 1)
        self.assertIn("[damaged]", out)
        # Others may read it: check says so.
        with open(self.path(), "wb") as f:
            f.write(ENTRY)
        os.chmod(self.path(), 0o644)
        status, out, _ = self.kwi("check")
        self.assertEqual(status, 1)
        self.assertIn("[readable]", out)
        os.chmod(self.path(), 0o600)
        # What a killed kwi leaves: a fresh file and a lock file.
        open(self.path("a.auth.kwi-rewrite-Ab12Cd"), "wb").close()
        open(self.path("a.auth-l"), "wb").close()
        status, out, _ = self.kwi("check", "--stale", "0")
        self.assertEqual(status, 1)
        self.assertIn("[rewrite-in-progress]", out)  # under a lock file it may be live
        self.assertIn("[stale-companion]", out)
        # A path given the Windows way is shown the same way, one separator.
        _, out, _ = self.kwi("check", "--stale", "0", file=windows_path(self.path()))
        self.assertIn(windows_path(self.path("a.auth.kwi-rewrite-Ab12Cd")), out)
        status, _, err = self.kwi("--stale", "0", "add", "258", "lab-8", "0", "AUTH-ALPHA", "01")
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.auth"])
        self.assertEqual(len(self.entries()), 2)
        # A directory in the file's place.
        os.mkdir(self.path("d.auth"))
        status, _, err = self.kwi("list", file="d.auth")
        self.assertEqual(status, 3, err)
        self.assertIn("directory", err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
