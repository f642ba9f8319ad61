"""Conversions between Python values and the C API's tags, texts and integers."""

import collections.abc
import ctypes
import operator

from ._native import Tag, TagList

TAG_INTEGER, TAG_DOUBLE, TAG_CSTRING = 0, 1, 2
INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1


def int_in(value, lo, hi, what):
    """``value`` as an int within [lo, hi]; ctypes would silently wrap it."""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an integer, not bool")
    value = operator.index(value)
    if not lo <= value <= hi:
        raise OverflowError(f"{what} {value} is outside [{lo}, {hi}]")
    return value


def int64(value, what):
    return int_in(value, INT64_MIN, INT64_MAX, what)


def c_text(text, what):
    """A str (UTF-8) or bytes as the bytes of a C string; a NUL inside is refused
    because the C side would see a shorter, different text."""
    if isinstance(text, str):
        data = text.encode("utf-8", "surrogateescape")
    elif isinstance(text, (bytes, bytearray, memoryview)):
        data = bytes(text)
    else:
        raise TypeError(f"{what} must be str or bytes, not {type(text).__name__}")
    if b"\0" in data:
        raise ValueError(f"{what} contains a NUL character")
    return data


def py_text(data):
    return data.decode("utf-8", "surrogateescape")


def _pairs(tags):
    if tags is None:
        return []
    if isinstance(tags, collections.abc.Mapping):
        return list(tags.items())
    if isinstance(tags, (str, bytes)):
        raise TypeError("tags must be a mapping or a sequence of (key, value) pairs")
    pairs = []
    for pair in tags:
        if isinstance(pair, (str, bytes)) or len(pair) != 2:
            raise TypeError("each tag must be a (key, value) pair")
        pairs.append(tuple(pair))
    return pairs


def tag_array(tags):
    """Builds a C tag array from a mapping or a sequence of (key, value) pairs
    (their order is kept: it is part of the cell's identity). Integers are
    TAG_INTEGER, floats TAG_DOUBLE, str and bytes TAG_CSTRING. Returns
    (array or None, count); the array keeps its strings alive."""
    pairs = _pairs(tags)
    if not pairs:
        return None, 0
    array = (Tag * len(pairs))()
    for tag, (key, value) in zip(array, pairs):
        tag.key = c_text(key, "tag key")
        if isinstance(value, bool):
            raise TypeError(f"tag {key!r}: bool is not a tag value (use an int or a str)")
        if isinstance(value, (str, bytes, bytearray, memoryview)):
            tag.type = TAG_CSTRING
            tag.value_str = c_text(value, f"tag {key!r}")
        elif isinstance(value, float):
            tag.type = TAG_DOUBLE
            tag.value_double = value
        elif hasattr(value, "__index__"):
            tag.type = TAG_INTEGER
            tag.value_longlong = int64(value, f"tag {key!r}")
        elif hasattr(value, "__float__"):
            tag.type = TAG_DOUBLE
            tag.value_double = float(value)
        else:
            raise TypeError(f"tag {key!r}: {type(value).__name__} is not a tag value")
    return array, len(pairs)


def tag_list(tags):
    """A TagList over a new tag array (for the query functions)."""
    array, n = tag_array(tags)
    lst = TagList()
    if array is not None:
        lst.tag = ctypes.cast(array, ctypes.POINTER(Tag))
    lst.n_tag = n
    lst._array = array  # kept alive with the list
    return lst


def read_tags(tags, n):
    """The tags of a C array as a tuple of (key, value) pairs (hashable, and
    accepted back wherever tags are)."""
    out = []
    for i in range(n):
        t = tags[i]
        key = py_text(t.key)
        if t.type == TAG_INTEGER:
            out.append((key, t.value_longlong))
        elif t.type == TAG_DOUBLE:
            out.append((key, t.value_double))
        else:
            out.append((key, py_text(t.value_str or b"")))
    return tuple(out)
