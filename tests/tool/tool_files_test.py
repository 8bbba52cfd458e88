#!/usr/bin/python3
"""The files zelcap writes, where others can write and where the system
limits the size of files.

Usage: tool_files_test.py ZELCAP [unittest options] [groups]

PlantedLinks: links planted at the names zelcap writes (the final names, and
the temporary names earlier versions used, made from the process number)
never redirect a write. SizeLimit: a file size limit (RLIMIT_FSIZE) is a
write error with its own exit code, never the end of the process, and no
file is left half-written or without its partner. ServeSaves: the live
view's pair of saved files under the same limit.
"""
import os
import resource
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

ZELCAP = None
EXIT_FILE = 3
VICTIM = b"not to be overwritten\n"

# Every file output of one capture, with a name of each format.
OUTPUTS = [("--output", "x.png"), ("--raw", "r.bmp"), ("--forensic", "f.pgm"), ("--dump", "h.txt")]


def output_args():
    args = []
    for option, name in OUTPUTS:
        args += [option, name]
    return args


class Folder:
    """A scratch folder with a victim file outside the part zelcap writes to."""

    def __init__(self):
        self.root = tempfile.TemporaryDirectory(prefix="zelcap-files-test-")
        self.work = os.path.join(self.root.name, "shared")
        os.mkdir(self.work)
        self.victim = os.path.join(self.root.name, "victim")
        with open(self.victim, "wb") as f:
            f.write(VICTIM)
        self.tmp = os.path.join(self.root.name, "tmp")
        os.mkdir(self.tmp)

    def path(self, name):
        return os.path.join(self.work, name)

    def victim_untouched(self):
        with open(self.victim, "rb") as f:
            return f.read() == VICTIM

    def leftovers(self):
        return sorted(n for n in os.listdir(self.work) if n.endswith(".tmp") and not os.path.islink(self.path(n)))

    def close(self):
        self.root.cleanup()


def environment(folder, extra=None):
    env = dict(os.environ)
    env["TMPDIR"] = folder.tmp
    env.update(extra or {})
    return env


def run_planted(folder, args, link_names):
    """Runs zelcap in the folder; link_names(pid) gives the names at which
    links to the victim are planted just before the program starts, under
    the process number it will have. Answers (exit code, standard error)."""
    stderr_path = os.path.join(folder.root.name, "stderr.txt")
    env = environment(folder)
    pid = os.fork()
    if pid == 0:
        try:
            for name in link_names(os.getpid()):
                os.symlink(folder.victim, folder.path(name))
            os.chdir(folder.work)
            err = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.dup2(err, 2)
            null = os.open(os.devnull, os.O_RDWR)
            os.dup2(null, 0)
            os.dup2(null, 1)
            os.execve(ZELCAP, [ZELCAP] + args, env)
        finally:
            os._exit(127)
    _, status = os.waitpid(pid, 0)
    with open(stderr_path, "rb") as f:
        err = f.read().decode("utf-8", "replace")
    code = os.waitstatus_to_exitcode(status)
    return code, err


class PlantedLinks(unittest.TestCase):
    def setUp(self):
        self.folder = Folder()

    def tearDown(self):
        self.folder.close()

    def check_outputs(self, code, err):
        self.assertEqual(code, 0, err)
        self.assertTrue(self.folder.victim_untouched(), "a write went through a planted link")
        for option, name in OUTPUTS:
            with self.subTest(option=option):
                path = self.folder.path(name)
                self.assertFalse(os.path.islink(path), name + " is still a link")
                self.assertTrue(os.path.isfile(path), name)
                self.assertGreater(os.path.getsize(path), 1000, name)
        self.assertEqual(self.folder.leftovers(), [])

    def test_links_at_predictable_temporary_names_are_never_used(self):
        # The names earlier versions wrote to first: .NAME.zelcap-PID.tmp.
        code, err = run_planted(self.folder, ["capture"] + output_args(),
                                lambda pid: [".%s.zelcap-%d.tmp" % (name, pid) for _, name in OUTPUTS])
        self.check_outputs(code, err)

    def test_links_at_the_final_names_are_replaced_not_followed(self):
        code, err = run_planted(self.folder, ["capture"] + output_args(), lambda pid: [name for _, name in OUTPUTS])
        self.check_outputs(code, err)


class SizeLimit(unittest.TestCase):
    """Runs under a file size limit: exit 3 with the file and the system's
    reason, the library shut down in order, nothing half-written left."""

    def setUp(self):
        self.folder = Folder()

    def tearDown(self):
        self.folder.close()

    def run_limited(self, args, limit, stdout=subprocess.DEVNULL):
        def limit_files():
            hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))

        done = subprocess.run([ZELCAP] + args, cwd=self.folder.work, env=environment(self.folder),
                              stdout=stdout, stderr=subprocess.PIPE, preexec_fn=limit_files, timeout=120)
        return done.returncode, done.stderr.decode("utf-8", "replace")

    def test_a_write_past_the_limit_is_a_write_error(self):
        # (arguments, limit in bytes, the message expected); sizes: a
        # bitmap 66358 or 73494 bytes, a PNG about 14000, a dump about 13000.
        cases = [
            (["-o", "x.bmp"], 4096, 'cannot write "x.bmp": File too large'),
            # The PNG would fit; the frame's second file does not, so the
            # frame leaves neither.
            (["-o", "x.png", "--raw", "r.bmp"], 20000, 'cannot write "r.bmp": File too large'),
            # The library writes the dump itself and reports no failure.
            (["--dump", "h.txt"], 4096, 'cannot write "h.txt": the library\'s histogram dump came out incomplete'),
            # In a sequence: continuous capture is stopped and the device
            # closed before the exit.
            (["-v", "-n", "3", "-o", "f%d.bmp"], 4096, 'cannot write "f0.bmp": File too large'),
        ]
        for args, limit, message in cases:
            with self.subTest(args=args):
                code, err = self.run_limited(["capture"] + args, limit)
                self.assertEqual(code, EXIT_FILE, err)
                self.assertIn(message, err)
                self.assertEqual(os.listdir(self.folder.work), [], "files left behind")
                if "-v" in args:
                    self.assertIn("ZelStopCapture() -> 0", err)
                    self.assertIn("ZelDone() -> 0", err)

    def test_standard_output_past_the_limit(self):
        with open(self.folder.path("out.bmp"), "wb") as out:
            code, err = self.run_limited(["capture", "-o", "-", "--format", "bmp"], 4096, stdout=out)
        self.assertEqual(code, EXIT_FILE, err)
        self.assertIn("cannot write to standard output: File too large", err)


class ServeSaves(unittest.TestCase):
    """The page's save under a file size limit: an error naming the file,
    no file of the pair left, and the server still serving."""

    def test_a_failed_save_leaves_neither_file(self):
        from serve_support import Server, Stream

        # A blank scene: its PNG is small (well under 1 KB), its bitmap
        # 66358 bytes. The first limit fails the PNG itself, the second
        # only the bitmap, written after the PNG.
        for limit, failing in ((300, ".png"), (32768, ".bmp")):
            with self.subTest(limit=limit):
                work = tempfile.TemporaryDirectory(prefix="zelcap-files-serve-")
                save_dir = os.path.join(work.name, "saves")
                os.mkdir(save_dir)
                wrapper = os.path.join(work.name, "limited-zelcap")
                with open(wrapper, "w") as f:
                    # Python ignores SIGXFSZ, and an ignored signal stays
                    # ignored across exec: zelcap must get the default.
                    f.write("#!%s\nimport os, resource, signal, sys\n"
                            "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
                            "resource.setrlimit(resource.RLIMIT_FSIZE, (%d, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))\n"
                            "os.execv(%r, [%r] + sys.argv[1:])\n" % (sys.executable, limit, ZELCAP, ZELCAP))
                os.chmod(wrapper, 0o700)
                server = Server(wrapper, env={"MORVA_SIM_SCENE": "empty", "MORVA_SIM_PERIOD_MS": "20"},
                                save_dir=save_dir)
                try:
                    stream = Stream(server)
                    stream.next_frame()
                    stream.close()
                    status, _, body = server.request("POST", "/save")
                    self.assertEqual(status, 500, body)
                    self.assertIn(failing.encode() + b'\\": File too large', body)
                    self.assertEqual(os.listdir(save_dir), [])
                    self.assertIsNone(server.process.poll(), "the server ended:\n" + server.log())
                    self.assertEqual(server.request("GET", "/")[0], 200)
                    self.assertEqual(server.interrupt(), 5, server.log())
                finally:
                    server.close()
                    work.cleanup()


if __name__ == "__main__":
    ZELCAP = os.path.abspath(sys.argv.pop(1))
    # Python ignores SIGXFSZ; the programs it starts get the default, as
    # from a shell (subprocess restores it, and so does this for fork).
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    unittest.main()
