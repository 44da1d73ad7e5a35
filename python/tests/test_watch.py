"""Reader.watch on a handle reader against qm900-sim: events from a field
schedule as an iterator and to a callback, stop from inside the callback, a
callback that raises, an outage, the EPC filter, a consumer that falls
behind, and the watch's life beside the reader's."""
from __future__ import annotations

import ctypes
import dataclasses
import gc
import os
import threading
import time
from datetime import datetime, timedelta, timezone
from typing import List

import pytest

import qm900
from qm900 import (Arrive, Depart, QM900Error, ReaderOffline, ReaderOnline, Stats, WatchEvent, WatchOverflow,
                   capi)

from conftest import open_reader

TAG1 = bytes.fromhex("300833B2DDD9014000000001")
TAG2 = bytes.fromhex("E20012340000000000000002")
TAG3 = bytes.fromhex("E28011700000000000000003")


def schedule(home: str, *lines: str) -> str:
    path = os.path.join(home, "schedule")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def field(home: str, start_sim, *tags: bytes) -> None:
    """Both readers with `tags` in the field from the start."""
    start_sim("--com", "1", "--hid", "--schedule", schedule(home, *(f"0 +{t.hex()}" for t in tags)))


def stop_after(events, seconds: float) -> threading.Timer:
    timer = threading.Timer(seconds, events.stop)
    timer.start()
    return timer


def tag_kinds(events: List[WatchEvent]) -> List[str]:
    return [f"{type(e).__name__} {e.epc[-1]:02X}" for e in events if isinstance(e, (Arrive, Depart))]


def test_iterator_follows_the_schedule_and_ends_after_the_final_departures(model, start_sim, home):
    start_sim("--com", "1", "--hid", "--schedule",
              schedule(home, f"0 +{TAG1.hex()}", f"0 +{TAG2.hex()}", f"1500 -{TAG1.hex()}"))
    before = datetime.now(timezone.utc)
    got: List[WatchEvent] = []
    with open_reader(model, "handle") as reader, reader.watch(depart_ms=300, stats_ms=0) as events:
        for e in events:
            got.append(e)
            if isinstance(e, Depart) and e.epc == TAG1:
                events.stop()  # from the iterating thread: the iteration goes on to the end
        assert not events.running
    after = datetime.now(timezone.utc)
    assert isinstance(got[0], ReaderOnline) and got[0].reason == "started"
    # Who answered: the emulator's own address and firmware, and where.
    assert got[0].address == 0 and got[0].firmware == ((1, 5) if model == "serial" else (2, 1))
    assert got[0].device and os.path.exists(got[0].device)
    assert sorted(tag_kinds(got)[:2]) == ["Arrive 01", "Arrive 02"]
    assert tag_kinds(got)[2:] == ["Depart 01", "Depart 02"]
    assert [e.reason for e in got if isinstance(e, Depart)] == ["not-read", "stop"]
    assert len(got) == 5
    for e in got:
        assert e.time.tzinfo is timezone.utc and before - timedelta(seconds=1) <= e.time <= after
        with pytest.raises(dataclasses.FrozenInstanceError):
            e.time = after  # type: ignore[misc]
    for e in got[1:]:
        assert e.address == 0
        assert (e.level is None) == (model == "serial")
        assert e.first_seen <= e.last_seen <= e.time
        if isinstance(e, Arrive):
            assert e.count == 1 and e.first_seen == e.time
        else:
            assert e.count >= 2  # read in several rounds
    tag1_leaves = [e for e in got if isinstance(e, Depart) and e.epc == TAG1][0]
    assert tag1_leaves.time - tag1_leaves.last_seen >= timedelta(milliseconds=300)


def test_stop_from_inside_the_callback(model, start_sim, home):
    field(home, start_sim, TAG1, TAG2)
    got: List[WatchEvent] = []
    threads = set()
    stopped, started = threading.Event(), threading.Event()
    with open_reader(model, "handle") as reader:
        def on_event(e: WatchEvent) -> None:
            got.append(e)
            threads.add(threading.get_ident())
            if isinstance(e, Arrive) and not stopped.is_set():
                started.wait(5)  # until `watch` below is set
                watch.stop()  # returns at once; the final departures follow
                stopped.set()

        watch = reader.watch(on_event, stats_ms=0)
        started.set()
        assert stopped.wait(5)
        watch.stop()  # from here: waits for the end
        assert not watch.running
        n = len(got)
        time.sleep(0.2)
        assert len(got) == n  # nothing after the end
        reader.version  # the reader goes on
    assert threads and threading.get_ident() not in threads
    arrived = sorted(e.epc for e in got if isinstance(e, Arrive))
    departed = sorted(e.epc for e in got if isinstance(e, Depart))
    assert arrived and arrived == departed
    assert isinstance(got[-1], Depart)


def test_a_callback_that_raises_stops_the_watch_and_stop_raises_it(start_sim, home):
    field(home, start_sim, TAG1)
    got: List[WatchEvent] = []

    def on_event(e: WatchEvent) -> None:
        got.append(e)
        if isinstance(e, Arrive):
            raise KeyError("boom")

    with qm900.open("com:1") as reader:
        watch = reader.watch(on_event, stats_ms=0)
        deadline = time.monotonic() + 5
        while watch.running and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not watch.running
        with pytest.raises(KeyError, match="boom"):
            watch.stop()
        watch.stop()  # raised once
        assert isinstance(watch.exception, KeyError)
        # It still got its tag's departure, and a new watch starts.
        assert tag_kinds(got) == ["Arrive 01", "Depart 01"]
        with reader.watch(stats_ms=0) as events:
            assert isinstance(next(events), ReaderOnline)


@pytest.mark.parametrize("hold_ms", [300000, 200])
def test_an_outage_holds_the_field_and_stats_count_its_failed_rounds(model, start_sim, hold_ms):
    # Away for longer than depart_ms: within the hold the tags stay; past
    # it each departs once (reader-offline) and arrives again on the return.
    sim = start_sim("--com", "1", "--hid", "--tags", "2")
    got: List[WatchEvent] = []
    with open_reader(model, "handle") as reader, \
            reader.watch(stats_ms=100, depart_ms=300, offline_hold_ms=hold_ms) as events:
        stop_after(events, 15)  # bounds the test whatever happens
        for e in events:
            got.append(e)
            if len([a for a in got if isinstance(a, Arrive)]) == 2 and sim is not None:
                sim.stop()  # its port and socket go away
                sim = None
            elif isinstance(e, ReaderOffline):
                time.sleep(0.6)  # longer than depart_ms and the short hold
                start_sim("--com", "1", "--hid", "--tags", "2")
            elif isinstance(e, ReaderOnline) and e.reason == "returned":
                break
        events.stop(departures=False)
        rest = list(events)
    assert not [e for e in rest if isinstance(e, Depart)]  # none at this stop
    offline = [e for e in got if isinstance(e, ReaderOffline)]
    assert len(offline) == 1
    assert offline[0].code == capi.QM_E_GONE and offline[0].reason == capi.strerror(capi.QM_E_GONE)
    at = got.index(offline[0])
    stats = [e for e in got[at:] if isinstance(e, Stats)]
    assert stats and stats[-1].failed_rounds >= 3
    assert all(isinstance(s.rounds_per_s, float) and s.rounds >= s.failed_rounds for s in stats)
    departed = [e for e in got if isinstance(e, Depart)]
    if hold_ms > 1000:
        assert departed == []
    else:
        assert sorted(e.epc for e in departed) == sorted(e.epc for e in got[:at] if isinstance(e, Arrive))
        assert {e.reason for e in departed} == {"reader-offline"}
        assert all(e.last_seen < offline[0].time for e in departed)


@pytest.mark.parametrize("prefix, mask, expected", [
    (b"\xe2", None, {TAG2, TAG3}),
    (b"\xe2\x80\x10", b"\xff\xff\xf0", {TAG3}),
    (b"\x30\x08", b"\xf0\xff", {TAG1}),
])
def test_epc_filter(prefix, mask, expected, start_sim, home):
    field(home, start_sim, TAG1, TAG2, TAG3)
    with qm900.open("com:1") as reader, reader.watch(epc_prefix=prefix, epc_mask=mask, stats_ms=0) as events:
        stop_after(events, 0.4)
        assert {e.epc for e in events if isinstance(e, Arrive)} == expected


def test_a_consumer_that_falls_behind_gets_what_was_queued_then_overflow(start_sim, home):
    field(home, start_sim, TAG1)
    with qm900.open("com:1") as reader:
        with reader.watch(stats_ms=1, queue_size=5) as events:
            stop_after(events, 3)  # bounds the test whatever happens
            time.sleep(0.3)  # ~300 stats events come meanwhile
            got = []
            with pytest.raises(WatchOverflow) as overflow:
                for e in events:
                    got.append(e)
            assert len(got) == 5 and overflow.value.dropped >= 1
            assert list(events) == []
        # The library's thread never waited: the reader and a new watch work.
        assert reader.version == (1, 5)
        with reader.watch(stats_ms=0) as again:
            assert isinstance(next(again), ReaderOnline)


def test_the_watch_lives_as_long_as_its_iterator_or_reader(start_sim, home):
    field(home, start_sim, TAG1)
    reader = qm900.open("com:1")
    events = reader.watch(stats_ms=0)
    assert isinstance(next(events), ReaderOnline)
    with pytest.raises(QM900Error) as e:
        reader.watch()
    assert e.value.code == capi.QM_E_STATE
    del events  # a dropped iterator stops its watch
    gc.collect()
    got: List[WatchEvent] = []
    close_error: List[BaseException] = []

    def on_event(ev: WatchEvent) -> None:
        got.append(ev)
        if isinstance(ev, Arrive):
            try:
                reader.close()  # would wait for this very callback
            except RuntimeError as err:
                close_error.append(err)

    watch = reader.watch(on_event, stats_ms=0)
    deadline = time.monotonic() + 5
    while not close_error and time.monotonic() < deadline:
        time.sleep(0.01)
    reader.close()  # stops the watch: its final departure comes first
    assert not watch.running
    assert close_error and "inside" in str(close_error[0])
    assert tag_kinds(got) == ["Arrive 01", "Depart 01"]
    watch.stop()  # after the close: nothing to do


def test_options_left_out_are_the_librarys_defaults():
    # The package keeps no defaults of its own: what a watch is not told is
    # what qm_watch_options_init gives.
    class Serial:
        model = "serial"

        def _addr(self, address=None):
            return 255

    mine = qm900.watch._options(Serial(), None, None, None, None, None, None, None, None, None, None, None,
                                None).c
    defaults = capi.QmWatchOptions()
    capi.library().qm_watch_options_init_sized(ctypes.byref(defaults), ctypes.sizeof(defaults))
    counts = [f for f, t in capi.QmWatchOptions._fields_ if t in (ctypes.c_uint32, ctypes.c_int)]
    assert len(counts) >= 7
    assert {f: getattr(mine, f) for f in counts} == {f: getattr(defaults, f) for f in counts}
