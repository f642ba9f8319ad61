"""Ownership of library handles by Python objects."""

import threading


class Owned:
    """A library handle owned by a Python object: released once, by close(),
    the end of a with block or garbage collection. A lock serialises the calls
    on one handle, as the library requires, and keeps a handle from being
    released while another thread uses it."""

    _kind = "handle"

    def __init__(self, handle, free):
        self._lock = threading.RLock()
        self._handle = handle
        self._free = free

    def _live(self):
        if self._handle is None:
            raise ValueError(f"operation on a closed {self._kind}")
        return self._handle

    @property
    def closed(self):
        return self._handle is None

    def close(self):
        """Releases the handle; later calls raise ValueError. Closing twice is harmless."""
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                self._free(handle)

    def __enter__(self):
        self._live()
        return self

    def __exit__(self, *exc):
        self.close()

    def __reduce_ex__(self, protocol):
        # A copy would share the handle and release it twice.
        raise TypeError(f"a {self._kind} cannot be copied or pickled")

    def __del__(self):
        if getattr(self, "_handle", None) is not None:
            self.close()


class locked:
    """Holds the locks of several handles, taken in one global order so that two
    threads locking the same pair cannot deadlock."""

    def __init__(self, *objects):
        self._locks = [o._lock for o in sorted(set(objects), key=id)]

    def __enter__(self):
        for i, lock in enumerate(self._locks):
            try:
                lock.acquire()
            except BaseException:
                for held in reversed(self._locks[:i]):
                    held.release()
                raise

    def __exit__(self, *exc):
        for lock in reversed(self._locks):
            lock.release()
