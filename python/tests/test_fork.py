"""Fork after open: in the child the parent's scanner and stream count as
closed, nothing calls into the parent's device, and the child ends whichever
way it leaves. Each case runs in a fresh interpreter, so that the child's
own exit (its finalisers, the library's exit handler) is part of the test."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import REPO

# The parent opens the scanner, captures, starts a stream and takes a frame
# from it; the child runs CHILD[variant], checks what it sees and leaves by
# the end of the script (the interpreter's own exit) unless the variant
# says otherwise. The parent reports the child's exit status and then uses
# its own stream again.
SCRIPT = textwrap.dedent("""
    import gc, os, sys
    sys.path.insert(0, {package!r})
    import zel32
    scanner = zel32.open()
    scanner.capture()
    stream = scanner.stream()
    next(stream)
    child = os.fork()
    if child == 0:
        assert scanner.closed, "the scanner is open in the child"
        assert not stream.running, "the stream runs in the child"
    {child}
    else:
        _, status = os.waitpid(child, 0)
        next(stream)
        stream.close()
        scanner.close()
        print("child", os.waitstatus_to_exitcode(status))
""")

CHILD = {
    "exit": "    pass",
    "collect": "    del stream; gc.collect()",
    "close-stream": "    stream.close()",
    "close-scanner": "    scanner.close(); del scanner; gc.collect()",
    "capture-refused": textwrap.indent(textwrap.dedent("""\
        try:
            scanner.capture()
        except zel32.ClosedError:
            pass
        else:
            os._exit(3)"""), "    "),
}


@pytest.mark.parametrize("variant", sorted(CHILD))
def test_a_forked_child_sees_the_device_closed_and_ends(variant):
    script = SCRIPT.format(package=str(REPO / "python"), child=CHILD[variant])
    # The time-out only keeps a hanging child from hanging the suite.
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith("child 0"), done.stdout + done.stderr
