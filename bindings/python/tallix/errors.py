"""Return codes of the C API and the exception that carries them."""

import enum

__all__ = ["BlobError", "ErrorCode", "TallixError", "check"]


class ErrorCode(enum.IntEnum):
    """The library's return codes (``TX_OK`` and the negative ``TX_ERR_*``)."""

    OK = 0
    FAILED = -1             # refused: a full cube, a cell the top-K set did not admit
    NULL_HANDLE = -2
    INVALID_CUBE_ID = -3
    INVALID_METRIC_ID = -4  # unknown, of another type, or not used in the cube
    INVALID_TAG = -5        # no such cell, or it holds no value for the metric
    INVALID_PARAM = -6
    INVALID_KEY = -7        # a name or shared tags already taken, a name clashing with a
                            # counter's "_delta" field; no cube with these tags
    BUSY = -8               # another swap of the recorder is running
    # blob operations
    BAD_BLOB = -9             # not a valid blob of the kind asked for
    PRECISION_MISMATCH = -10  # HyperLogLog blobs of different precisions
    OVERFLOW = -11            # more than 2**63 - 1 values in a histogram sum


class TallixError(Exception):
    """A library call returned a negative ``TX_ERR_*`` code.

    ``code`` is the code as an :class:`ErrorCode` (a plain int if the library
    returned a code this binding does not know) and ``function`` the C function
    that returned it.
    """

    def __init__(self, code, function):
        try:
            code = ErrorCode(code)
            name = f"TX_ERR_{code.name}"
        except ValueError:
            name = "unknown error"
        super().__init__(f"{function}: {name} ({int(code)})")
        self.code = code
        self.function = function


def check(rc, function):
    """Returns ``rc`` when it is not negative, raises :class:`TallixError` otherwise."""
    if rc < 0:
        raise TallixError(rc, function)
    return rc


class BlobError(TallixError, ValueError):
    """A blob operation refused its blobs (``BAD_BLOB``, ``PRECISION_MISMATCH``,
    ``OVERFLOW``, or ``INVALID_PARAM`` for a bad argument). It is a ValueError
    too, as the decoders raise for a text that holds no blob."""
