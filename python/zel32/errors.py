"""Exceptions: a status other than ZEL_OK from an export, or a call the
binding refuses before it reaches the library."""

from . import _status


class ZelError(Exception):
    """An export answered a status other than ZEL_OK (``status`` is the
    number, ``function`` the export's name), or the binding refused a call
    (``status`` is None)."""

    status = None

    def __init__(self, message, function=None, status=None):
        super().__init__(message)
        self.function = function
        if status is not None:
            self.status = status


class FailedError(ZelError):
    """ZEL_FAILED: the sensor refused, an argument was out of range, there
    was no data yet, or no frame came in time."""

    status = _status.ZEL_FAILED


class NotInitialisedError(ZelError):
    """ZEL_NOT_INITIALISED: the library has no device."""

    status = _status.ZEL_NOT_INITIALISED


class CannotCreateError(ZelError):
    """ZEL_CANNOT_CREATE: the library could not create its work area or
    image processor."""

    status = _status.ZEL_CANNOT_CREATE


class ClosedError(ZelError):
    """The scanner object was closed; it makes no further calls."""


class BusyError(ZelError):
    """The call would disturb a device or stream that is in use: another
    scanner object is open, a stream runs, or another library file is
    already loaded."""


_BY_STATUS = {cls.status: cls for cls in (FailedError, NotInitialisedError, CannotCreateError)}

_MEANINGS = {
    _status.ZEL_FAILED: "the sensor refused, an argument was out of range, "
                        "there was no data yet, or no frame came in time",
    _status.ZEL_NOT_INITIALISED: "there is no device",
    _status.ZEL_CANNOT_CREATE: "the library could not create its work area or image processor",
}


def status_error(function, status):
    """The exception for a status that an export answered (not ZEL_OK)."""
    name = _status.STATUS_NAMES.get(status, "an undocumented status")
    meaning = _MEANINGS.get(status)
    message = f"{function} answered {status} ({name})" + (f": {meaning}" if meaning else "")
    return _BY_STATUS.get(status, ZelError)(message, function=function, status=status)


def check(function, status):
    """Raises the exception for a status other than ZEL_OK."""
    if status != _status.ZEL_OK:
        raise status_error(function, status)
