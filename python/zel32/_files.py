"""Files written whole or not at all."""

import os
import tempfile


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def write_whole(path, produce):
    """Calls produce(temporary) to write a temporary file beside ``path``,
    then renames it to ``path``. On any error the temporary file is removed
    and ``path`` is left as it was. An empty result counts as a failure."""
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp", dir=folder)
    os.close(descriptor)
    try:
        produce(temporary)
        if os.path.getsize(temporary) == 0:
            raise OSError(f"nothing could be written to {path!r}")
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
