"""Continuous reading on a handle reader: the library's watch engine
(``qm_watch_start``) with its events as Python objects.

    with qm900.open("com:3") as door:
        with door.watch(depart_ms=2000) as events:       # an iterator
            for e in events:
                if isinstance(e, qm900.Arrive):
                    print("in ", e.epc.hex(), e.time)
                elif isinstance(e, qm900.Depart):
                    print("out", e.epc.hex(), e.count, "reads")

        w = door.watch(callback=print)                   # or a callback
        ...
        w.stop()

The engine runs on a thread of the library. With a callback, each event is
handed to it on that thread, one at a time. As an iterator, events pass
through a bounded queue to the thread that iterates.

**A slow consumer.** The library's thread never waits for the consumer:
waiting would hold up the rounds, and tags not read meanwhile would be
taken for gone. When the queue holds ``queue_size`` events, the watch is
stopped instead; the iterator yields what the queue holds and then raises
:class:`WatchOverflow`. Either every event arrives, or the iteration says
that some did not. The final departures of a stop always fit: they are
queued beyond the bound (one per tag present).

**An outage holds the field.** While the reader does not answer, no tag
departs for not being read; an outage holds the field for
``offline_hold_ms`` (default five minutes). Back within the hold, the tags
still there go on (no second :class:`Arrive`); past it, each departs once
with ``reason`` ``"reader-offline"``. ``offline_hold_ms=0`` holds nothing.

**Stopping.** ``stop()`` ends the watch: every tag still present departs
(final :class:`Depart` events with ``reason`` ``"stop"``: to the callback,
or queued for the iterator, which ends after them); ``stop(departures=False)``
ends it without them. Called from another thread it returns once
no callback runs any more. Called from inside the callback it returns at
once and the final departures follow after the callback returns; a later
``stop()`` from another thread waits for them. Closing the reader stops its
watch; an iterator that is closed or garbage collected stops its watch;
watches still running when the interpreter exits are stopped then.

**A callback that raises** stops the watch (the final departures still reach
it); ``stop()`` raises that exception once the watch has ended, and
:attr:`Watch.exception` holds it.
"""
from __future__ import annotations

import atexit
import collections
import ctypes
import threading
import weakref
from dataclasses import dataclass
from datetime import datetime
from typing import Callable, Deque, Iterator, Optional, Protocol, Sequence, Set, Tuple, Union

from . import capi
from ._check import WIDE as _WIDE, data as _data, integer as _integer, params as _params, unsigned as _unsigned
from .errors import handle_error as _error

__all__ = ["WatchEvent", "TagEvent", "Arrive", "Seen", "Depart", "ReaderOffline", "ReaderOnline", "Stats",
           "Watch", "WatchEvents", "WatchOverflow"]

_U32 = (1 << 32) - 1
_utc = capi.utc


_REASONS = {capi.QM_DEPART_NOT_READ: "not-read", capi.QM_DEPART_READER_OFFLINE: "reader-offline",
            capi.QM_DEPART_STOP: "stop", capi.QM_DEPART_REMOVED: "removed"}


# ---- events --------------------------------------------------------------------


@dataclass(frozen=True)
class WatchEvent:
    """What every event carries."""
    time: datetime  #: when it happened (UTC): the read for Arrive and Seen, the decision for the others


@dataclass(frozen=True)
class TagEvent(WatchEvent):
    """A tag (reader address + EPC) arrived, was seen again, or departed."""
    epc: bytes
    address: int             #: the reader address that read it
    level: Optional[int]     #: its last level read (HID reader); None on serial readers
    first_seen: datetime     #: its arrival
    last_seen: datetime      #: its last read
    count: int               #: reads since it arrived


@dataclass(frozen=True)
class Arrive(TagEvent):
    """A tag's first read."""


@dataclass(frozen=True)
class Seen(TagEvent):
    """A tag read again, ``repeat_ms`` or more after its arrival or last Seen."""


@dataclass(frozen=True)
class Depart(TagEvent):
    """A tag gone: not read for ``depart_ms``, the reader offline past
    ``offline_hold_ms``, or still present when the watch stopped."""
    reason: str  #: "not-read", "reader-offline" or "stop"


@dataclass(frozen=True)
class ReaderOffline(WatchEvent):
    """The reader stopped answering (once per outage); the watch reopens the
    link until it answers again."""
    reason: str  #: what the last failed round ran into (``qm_strerror``)
    code: int    #: its QM_E_* code


@dataclass(frozen=True)
class ReaderOnline(WatchEvent):
    """The reader answers: at the start, and after each outage."""
    reason: str  #: "started" (its first answer) or "returned" (after an outage)
    address: int                         #: the reader address that answered
    firmware: Optional[Tuple[int, int]]  #: its firmware version (major, minor), None if not known
    device: Optional[str]                #: the device the URI reached, None if not known


@dataclass(frozen=True)
class Stats(WatchEvent):
    """Read statistics, every ``stats_ms``: rates over the period since the
    last Stats, totals since the start."""
    rounds_per_s: float
    reads_per_s: float
    failed_rounds: int   #: rounds that read no inventory (failed or refused), in total
    rounds: int
    reads: int           #: tags read that pass the filter, repeats included
    tags_present: int


class WatchOverflow(RuntimeError):
    """The iterator's consumer fell ``queue_size`` events behind: the watch was
    stopped, and the events after the queue filled were lost."""

    def __init__(self, queue_size: int, dropped: int) -> None:
        super().__init__(f"the watch's consumer fell {queue_size} events behind; the watch was stopped "
                         f"and {dropped} event(s) were lost")
        self.queue_size = queue_size
        self.dropped = dropped


# ---- what a watch needs of its reader ------------------------------------------------


class WatchedReader(Protocol):
    """The handle reader a watch runs on (:class:`qm900.HandleReader`), as far
    as the watch uses it. The reader calls down into this module (start,
    stop_locked, inside_watch_of); this module never imports the reader's."""

    model: str                        #: "serial" or "usb"
    _lib: ctypes.CDLL                 # the library, its qm_ functions declared
    _handle: int                      # the qm_reader
    _life: threading.Lock             # held while a watch starts or stops, and by close()
    _closed: bool
    _closer: weakref.finalize         # qm_close, run by close() or at exit
    _watch: Optional["_Engine"]       # the watch running on the reader, set and cleared here

    def _addr(self, address: Optional[int] = None) -> int: ...


# ---- options -------------------------------------------------------------------------


def _options(reader: WatchedReader, addresses: Optional[Sequence[int]], interval_ms: object, depart_ms: object,
             repeat_ms: object, stats_ms: object, epc_prefix: object, epc_mask: object, min_level: object,
             params: object, offline_after: object, reconnect_max_ms: object,
             offline_hold_ms: object) -> "_Options":
    """The checked options (ValueError/TypeError as the rest of the package)."""
    if addresses is None:
        cycle = [reader._addr()]
    else:
        if isinstance(addresses, (str, bytes, bytearray)) or not isinstance(addresses, Sequence):
            raise TypeError(f"addresses must be a sequence of integers, not {type(addresses).__name__}")
        if not addresses:
            raise ValueError("addresses is empty (None: the reader's own)")
        cycle = [_unsigned("address", a, _WIDE[reader.model]) for a in addresses]
    o = _Options()
    capi.library().qm_watch_options_init_sized(ctypes.byref(o.c), ctypes.sizeof(o.c))
    o.addresses = (ctypes.c_int32 * len(cycle))(*cycle)
    o.c.addresses = ctypes.cast(o.addresses, ctypes.POINTER(ctypes.c_int32))
    o.c.address_count = len(cycle)
    # Each count left out (None) keeps the default qm_watch_options_init gave.
    for name, field, least, value in (
            ("interval_ms", "interval_ms", 0, interval_ms), ("depart_ms", "depart_ms", 1, depart_ms),
            ("repeat_ms", "seen_ms", 0, repeat_ms), ("stats_ms", "stats_ms", 0, stats_ms),
            ("offline_after", "offline_after", 1, offline_after),
            ("reconnect_max_ms", "reconnect_max_ms", 1, reconnect_max_ms),
            ("offline_hold_ms", "offline_hold_ms", 0, offline_hold_ms)):
        if value is not None:
            setattr(o.c, field, _integer(name, value, least, _U32))
    if epc_prefix is not None:
        prefix = _data("epc_prefix", epc_prefix)
        if len(prefix) > capi.QM_EPC_MAX:
            raise ValueError(f"epc_prefix has {len(prefix)} bytes; an EPC has at most {capi.QM_EPC_MAX}")
        o.prefix = (ctypes.c_uint8 * max(len(prefix), 1)).from_buffer_copy(prefix.ljust(1, b"\0"))
        o.c.epc_prefix = ctypes.cast(o.prefix, ctypes.POINTER(ctypes.c_uint8))
        o.c.filter_len = len(prefix)
        if epc_mask is not None:
            mask = _data("epc_mask", epc_mask)
            if len(mask) != len(prefix):
                raise ValueError(f"epc_mask has {len(mask)} bytes, epc_prefix {len(prefix)}: they go byte for byte")
            o.mask = (ctypes.c_uint8 * max(len(mask), 1)).from_buffer_copy(mask.ljust(1, b"\0"))
            o.c.epc_mask = ctypes.cast(o.mask, ctypes.POINTER(ctypes.c_uint8))
    elif epc_mask is not None:
        raise ValueError("epc_mask without epc_prefix")
    if min_level is not None:
        if reader.model == "serial":
            raise ValueError("min_level filters by the USB reader's signal level; a serial reader reports none")
        o.c.min_level = _unsigned("min_level", min_level, 8)
    request = _params(params)
    if request is not None:
        o.c.request = capi.QmInventoryRequest(0, *request)
    return o


class _Options:
    """qm_watch_options and the arrays it points into (the library copies
    them at the start)."""

    def __init__(self) -> None:
        self.c = capi.QmWatchOptions()
        self.addresses: Optional[ctypes.Array] = None
        self.prefix: Optional[ctypes.Array] = None
        self.mask: Optional[ctypes.Array] = None


# ---- the engine ------------------------------------------------------------------------

# The watch whose callback runs on this thread, if any.
_inside = threading.local()
# Watches started and not yet stopped from another thread: the library holds
# their ctypes callback objects by address only, so these keep them alive.
_running: Set["_Engine"] = set()
_running_lock = threading.Lock()


def _current() -> Optional["_Engine"]:
    return getattr(_inside, "engine", None)


def inside_watch_of(reader: WatchedReader) -> bool:
    """Whether this thread runs a callback of a watch on ``reader``."""
    engine = _current()
    return engine is not None and engine.reader is reader


class _Engine:
    """One qm_watch_start on a reader; hands each event, converted, to
    ``deliver`` on the library's thread. ``deliver`` returns False to have
    the watch stopped."""

    def __init__(self, reader: WatchedReader, options: _Options, deliver: Callable[[WatchEvent], bool],
                 on_end: Callable[[], None] = lambda: None) -> None:
        self.reader = reader
        self._deliver = deliver
        self._on_end = on_end
        self._offline = False      # an outage reported: the next online is a return
        self._ended = False        # stopped from another thread, and done
        self.stop_requested = False
        # Kept for the watch's whole life: freed while the library still
        # calls it, it would take the process down.
        self._fn = capi.EventFn(self._on_event)
        if inside_watch_of(reader):
            # The library refuses it; said here first, as a stop in progress
            # may hold the lock this would wait for.
            raise _error(capi.QM_E_STATE, "starting a watch from inside a watch's callback on the same reader")
        with reader._life:
            if reader._closed:
                raise ValueError("watch: the reader is closed")
            code = reader._lib.qm_watch_start(reader._handle, ctypes.byref(options.c), self._fn, None)
            if code != capi.QM_OK:
                raise _error(code, "starting the watch")
            reader._watch = self
        with _running_lock:
            _running.add(self)

    @property
    def running(self) -> bool:
        return not self._ended and not self.stop_requested

    def _event(self, e: capi.QmEvent) -> Optional[WatchEvent]:
        t = _utc(e.time_us)
        if e.kind in (capi.QM_EVENT_ARRIVE, capi.QM_EVENT_SEEN, capi.QM_EVENT_DEPART):
            tag = (t, bytes(e.epc[:min(e.epc_len, capi.QM_EPC_MAX)]), e.address, None if e.level < 0 else e.level,
                   _utc(e.first_seen_us), _utc(e.last_seen_us), e.count)
            if e.kind == capi.QM_EVENT_DEPART:
                return Depart(*tag, _REASONS.get(e.depart_reason, "unknown"))
            return (Arrive if e.kind == capi.QM_EVENT_ARRIVE else Seen)(*tag)
        if e.kind == capi.QM_EVENT_READER_OFFLINE:
            self._offline = True
            return ReaderOffline(t, capi.strerror(e.error), e.error)
        if e.kind == capi.QM_EVENT_READER_ONLINE:
            reason = "returned" if self._offline else "started"
            self._offline = False
            firmware = None if e.firmware < 0 else (e.firmware >> 8, e.firmware & 0xFF)
            device = e.device.decode("utf-8", "replace") if e.device else None
            return ReaderOnline(t, reason, e.address, firmware, device)
        if e.kind == capi.QM_EVENT_STATS:
            return Stats(t, e.rounds_per_s, e.reads_per_s, e.failed_rounds, e.rounds, e.reads, e.tags_present)
        return None  # a kind newer than this package

    def _on_event(self, _user: object, event: "ctypes._Pointer[capi.QmEvent]") -> None:
        outer = _current()
        _inside.engine = self
        try:
            converted = self._event(event.contents)
            if converted is not None and not self._deliver(converted):
                self._request_stop()
        except BaseException:  # noqa: B902 - nothing may unwind into the library
            pass
        finally:
            _inside.engine = outer

    def _request_stop(self, reason: int = capi.QM_DEPART_STOP) -> None:
        # From inside the callback: returns at once; the final departures
        # follow after the callback returns.
        self.stop_requested = True
        self.reader._lib.qm_watch_end(self.reader._handle, reason)

    def stop(self, departures: bool = True) -> None:
        """Stop (see the module's notes); stopping twice does nothing."""
        reason = capi.QM_DEPART_STOP if departures else capi.QM_DEPART_NONE
        if _current() is self:
            if not self.stop_requested and not self._ended:
                self._request_stop(reason)
            return
        with self.reader._life:
            self.stop_locked(reason)

    def stop_locked(self, reason: int = capi.QM_DEPART_STOP) -> None:
        """stop() from another thread, with the reader's _life lock held."""
        if self._ended:
            return
        self.stop_requested = True
        # A handle closed already (by close(), or by the reader's finalizer
        # at exit) stopped its watch then, and is gone.
        if not self.reader._closed and self.reader._closer.alive:
            # Returns once no callback runs any more.
            self.reader._lib.qm_watch_end(self.reader._handle, reason)
        self._ended = True
        if self.reader._watch is self:
            self.reader._watch = None
        with _running_lock:
            _running.discard(self)
        self._on_end()


@atexit.register
def _stop_all() -> None:
    # The library's threads must not call into an interpreter that is
    # shutting down.
    with _running_lock:
        engines = list(_running)
    for engine in engines:
        try:
            engine.stop()
        except Exception:  # noqa: BLE001 - exiting anyway
            pass


# ---- with a callback ---------------------------------------------------------------------


class Watch:
    """A watch delivering its events to a callback on the library's thread;
    :meth:`qm900.Reader.watch` with ``callback=`` returns it. It runs until
    :meth:`stop`, the reader's close, or the interpreter's exit (dropping
    this object does not stop it)."""

    def __init__(self, reader: WatchedReader, options: _Options, callback: Callable[[WatchEvent], object]) -> None:
        self._callback = callback
        self._error: Optional[BaseException] = None
        self._raised = False
        self._engine = _Engine(reader, options, self._call)

    def _call(self, event: WatchEvent) -> bool:
        try:
            self._callback(event)
        except BaseException as e:  # noqa: B902 - kept for stop()
            if self._error is None:
                self._error = e
                return False  # stops the watch; the final departures still come
        return True

    @property
    def running(self) -> bool:
        """False once stop() was called (or the callback raised)."""
        return self._engine.running

    @property
    def exception(self) -> Optional[BaseException]:
        """What the callback raised first, if it did."""
        return self._error

    def stop(self, departures: bool = True) -> None:
        """Stop the watch (from inside the callback: at once, the final
        departures following; ``departures=False``: without them). From
        another thread it waits for the end and then raises what the callback
        raised, if it did (once)."""
        self._engine.stop(departures)
        if _current() is self._engine:
            return
        if self._error is not None and not self._raised:
            self._raised = True
            raise self._error

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def __repr__(self) -> str:
        return f"<qm900.Watch {'running' if self.running else 'stopped'}>"


# ---- as an iterator ------------------------------------------------------------------------


class _Queue:
    """Events from the library's thread to the iterating one. Not a
    reference back to the iterator: the engine holds this, and an iterator
    nobody holds any more must be collectable (which stops its watch)."""

    def __init__(self, size: int) -> None:
        self.size = size
        self.cond = threading.Condition()
        self.items: Deque[WatchEvent] = collections.deque()
        self.overflowed = False
        self.dropped = 0
        self.stopping = False  # a stop from another thread: its final departures always fit
        self.ended = False

    def put(self, event: WatchEvent) -> bool:
        with self.cond:
            if self.overflowed or self.ended:
                self.dropped += 1
                return not self.overflowed
            if len(self.items) >= self.size and not self.stopping:
                self.overflowed = True
                self.dropped += 1
                self.cond.notify_all()
                return False
            self.items.append(event)
            self.cond.notify()
        return True

    def end(self) -> None:
        with self.cond:
            self.ended = True
            self.cond.notify_all()


def _close(engine: _Engine, queue: _Queue) -> None:
    with queue.cond:
        queue.stopping = True
    engine.stop()
    with queue.cond:
        queue.items.clear()
        queue.ended = True


class WatchEvents:
    """A watch as an iterator of its events; :meth:`qm900.Reader.watch`
    without a callback returns it. A context manager: leaving the ``with``
    block stops the watch, and so does dropping the iterator. Iteration
    blocks until the next event, and ends after the final departures once
    the watch is stopped (by :meth:`stop` from any thread, or by closing the
    reader)."""

    def __init__(self, reader: WatchedReader, options: _Options, queue_size: int) -> None:
        self._queue = _Queue(queue_size)
        self._engine = _Engine(reader, options, self._queue.put, self._queue.end)
        self._closer = weakref.finalize(self, _close, self._engine, self._queue)
        self._reported = False

    def __iter__(self) -> Iterator[WatchEvent]:
        return self

    def __next__(self) -> WatchEvent:
        q = self._queue
        with q.cond:
            while not q.items and not q.ended and not q.overflowed:
                q.cond.wait()
            if q.items:
                return q.items.popleft()
            overflow = q.overflowed and not self._reported
        if overflow:
            self._reported = True
            self._closer()  # waits for the watch's end
            raise WatchOverflow(q.size, q.dropped)
        raise StopIteration

    def stop(self, departures: bool = True) -> None:
        """Stop the watch; iteration goes on with what is queued and the final
        departures (none with ``departures=False``), then ends. Returns once
        the watch has ended."""
        with self._queue.cond:
            self._queue.stopping = True
        self._engine.stop(departures)

    def close(self) -> None:
        """Stop the watch and drop what is queued; iteration ends."""
        self._closer()

    @property
    def running(self) -> bool:
        return self._engine.running

    @property
    def pending(self) -> int:
        """Events queued, not yet taken."""
        with self._queue.cond:
            return len(self._queue.items)

    def __enter__(self) -> "WatchEvents":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<qm900.WatchEvents {'running' if self.running else 'stopped'}, {self.pending} queued>"


def start(reader: WatchedReader, callback: Optional[Callable[[WatchEvent], object]], *,
          addresses: Optional[Sequence[int]], interval_ms: object, depart_ms: object, repeat_ms: object,
          stats_ms: object, epc_prefix: object, epc_mask: object, min_level: object, params: object,
          offline_after: object, reconnect_max_ms: object, offline_hold_ms: object,
          queue_size: object) -> Union[Watch, WatchEvents]:
    if callback is not None and not callable(callback):
        raise TypeError(f"callback must be callable, not {type(callback).__name__}")
    size = _integer("queue_size", queue_size, 1, 1 << 31)
    options = _options(reader, addresses, interval_ms, depart_ms, repeat_ms, stats_ms, epc_prefix, epc_mask,
                       min_level, params, offline_after, reconnect_max_ms, offline_hold_ms)
    if callback is not None:
        return Watch(reader, options, callback)
    return WatchEvents(reader, options, size)

