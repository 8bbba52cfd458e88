"""The statuses that the library's exports answer (ZelStatus, 16 bits
unsigned) and their names in include/zel32.h."""

ZEL_OK = 0
ZEL_FAILED = 1
ZEL_NOT_INITIALISED = 2
ZEL_CANNOT_CREATE = 3

STATUS_NAMES = {
    ZEL_OK: "ZEL_OK",
    ZEL_FAILED: "ZEL_FAILED",
    ZEL_NOT_INITIALISED: "ZEL_NOT_INITIALISED",
    ZEL_CANNOT_CREATE: "ZEL_CANNOT_CREATE",
}
