"""The gateway's JSON schemas refuse what is wrong: a table of messages,
each a valid one with one fault, under a Draft 7 validator with a
date-time format check that checks (the e2e tests validate what the
gateway really publishes against the same schemas)."""
import copy

import jsonschema
import pytest

from test_gateway_mqtt import EVENT_SCHEMA, GATEWAY_STATUS_SCHEMA, PRESENT_SCHEMA, STATUS_SCHEMA, validate

T = "2026-05-01T12:00:00.123Z"
ID = "0123456789abcdef-0000000000000010"
TAG = {"epc": "E2003412000000AB", "level": None, "count": 4, "address": 0, "first_seen": T, "last_seen": T}
HEAD = {"id": ID, "time": T, "site": "dock-1", "reader": "door-a"}
NOTAG = {"epc": None, "level": None, "count": None}

EVENTS = {
    "arrive": {**HEAD, "event": "arrive", **TAG},
    "seen": {**HEAD, "event": "seen", **TAG},
    "depart": {**HEAD, "event": "depart", **TAG, "reason": "not-read"},
    "reader-offline": {**HEAD, "event": "reader-offline", **NOTAG, "error": -12, "message": "the device went away"},
    "reader-online": {**HEAD, "event": "reader-online", **NOTAG, "address": 0, "firmware": "1.5",
                      "device": "/dev/ttyUSB0"},
    "stats": {**HEAD, "event": "stats", **NOTAG, "rounds_per_s": 19.5, "reads_per_s": 40.0, "rounds": 100,
              "reads": 200, "failed_rounds": 0, "tags_present": 2},
}
STATUSES = {
    "online": {"site": "dock-1", "reader": "door-a", "status": "online", "since": T, "tags_present": 2,
               "rounds_per_s": 19.5, "reads_per_s": 40.0, "gateway": "0123456789abcdef",
               "gateway_status": "qm900/dock-1/gateway/status"},
    "reader": {"site": "dock-1", "reader": "door-a", "status": "offline", "reason": "reader", "since": T,
               "error": "the device went away", "tags_present": 2, "rounds_per_s": 0, "reads_per_s": 0,
               "gateway": "0123456789abcdef", "gateway_status": "qm900/dock-1/gateway/status"},
    # From an earlier gateway, whose readers each had a last will.
    "lost": {"site": "dock-1", "reader": "door-a", "status": "offline", "reason": "gateway-lost", "since": T,
             "tags_present": None, "rounds_per_s": None, "reads_per_s": None, "gateway": "0123456789abcdef"},
}
GATEWAY_STATUSES = {
    "online": {"site": "dock-1", "gateway": "0123456789abcdef", "status": "online", "since": T},
    "stopped": {"site": "dock-1", "gateway": "0123456789abcdef", "status": "offline", "reason": "stopped", "since": T},
    "will": {"site": "dock-1", "gateway": "0123456789abcdef", "status": "offline", "reason": "gateway-lost",
             "since": T},
}
PRESENT = {"site": "dock-1", "reader": "door-a", "time": T, "id": ID, "tags_present": 1, "truncated": False,
           "tags": [{"epc": "E2003412000000AB", "address": 0, "first_seen": T, "last_seen": T, "count": 4,
                     "level": 200}]}


def changed(base, **changes):
    """`base` with keys set (a value of DROP removes the key)."""
    out = copy.deepcopy(base)
    for k, v in changes.items():
        if v is DROP:
            out.pop(k, None)
        else:
            out[k] = v
    return out


DROP = object()


def test_the_valid_ones_pass():
    for e in EVENTS.values():
        validate(e, EVENT_SCHEMA)
    for s in STATUSES.values():
        validate(s, STATUS_SCHEMA)
    for s in GATEWAY_STATUSES.values():
        validate(s, GATEWAY_STATUS_SCHEMA)
    validate(PRESENT, PRESENT_SCHEMA)
    validate(changed(PRESENT, tags=[dict(PRESENT["tags"][0], gs1={"gtin": "00614141123452"})]), PRESENT_SCHEMA)


@pytest.mark.parametrize("why,event", [
    ("empty EPC", changed(EVENTS["arrive"], epc="")),
    ("lower-case EPC", changed(EVENTS["arrive"], epc="e2003412")),
    ("half a byte of EPC", changed(EVENTS["arrive"], epc="E20")),
    ("an arrival with a rate", changed(EVENTS["arrive"], rounds_per_s=1.0)),
    ("an arrival with a reason", changed(EVENTS["arrive"], reason="not-read")),
    ("an arrival with an error", changed(EVENTS["arrive"], error=-12, message="x")),
    ("an arrival with firmware", changed(EVENTS["arrive"], firmware="1.5")),
    ("an arrival without first_seen", changed(EVENTS["arrive"], first_seen=DROP)),
    ("an arrival without a count", changed(EVENTS["arrive"], count=None)),
    ("a seen with a reason", changed(EVENTS["seen"], reason="not-read")),
    ("a departure with tags_present", changed(EVENTS["depart"], tags_present=3)),
    ("an unknown reason", changed(EVENTS["depart"], reason="gone")),
    ("reader-online with an EPC", changed(EVENTS["reader-online"], epc="E200")),
    ("reader-online with first_seen", changed(EVENTS["reader-online"], first_seen=T)),
    ("reader-online with a message", changed(EVENTS["reader-online"], message="x")),
    ("reader-offline without a message", changed(EVENTS["reader-offline"], message=DROP)),
    ("reader-offline with an address", changed(EVENTS["reader-offline"], address=0)),
    ("reader-offline with a count", changed(EVENTS["reader-offline"], count=0)),
    ("stats without failed_rounds", changed(EVENTS["stats"], failed_rounds=DROP)),
    ("stats with an EPC", changed(EVENTS["stats"], epc="E200")),
    ("stats with a level", changed(EVENTS["stats"], level=3)),
    ("stats with a device", changed(EVENTS["stats"], device="/dev/x")),
    ("a month 13, a day 45, an hour 99", changed(EVENTS["arrive"], time="2026-13-45T99:99:99.999Z")),
    ("30 February (the pattern takes it, the format does not)", changed(EVENTS["arrive"], time="2026-02-30T10:00:00.000Z")),
    ("a time without milliseconds", changed(EVENTS["arrive"], last_seen="2026-05-01T12:00:00Z")),
    ("a time not in UTC", changed(EVENTS["arrive"], time="2026-05-01T12:00:00.123+01:00")),
    ("an upper-case id", changed(EVENTS["arrive"], id=ID.upper())),
    ("an id without its instance", changed(EVENTS["arrive"], id="0000000000000010")),
    ("a key nobody knows", changed(EVENTS["arrive"], colour="red")),
    ("a level over 255", changed(EVENTS["arrive"], level=256)),
    ("no such event", changed(EVENTS["arrive"], event="left")),
    ("a reader name with a slash", changed(EVENTS["arrive"], reader="a/b")),
])
def test_wrong_events_fail(why, event):
    with pytest.raises(jsonschema.ValidationError):
        validate(event, EVENT_SCHEMA)


@pytest.mark.parametrize("why,status", [
    ("no since", changed(STATUSES["online"], since=DROP)),
    ("no since in the will", changed(STATUSES["lost"], since=DROP)),
    ("an error while online", changed(STATUSES["online"], error="x")),
    ("an error once stopped", changed(STATUSES["reader"], reason="stopped")),
    ("a reason while online", changed(STATUSES["online"], reason="reader")),
    ("offline without a reason", changed(STATUSES["reader"], reason=DROP, error=DROP)),
    ("a count in the will, which cannot know it", changed(STATUSES["lost"], tags_present=3)),
    ("rates in the will", changed(STATUSES["lost"], reads_per_s=1.0)),
    ("no count while online", changed(STATUSES["online"], tags_present=None)),
    ("no rates", changed(STATUSES["online"], rounds_per_s=DROP)),
    ("a since on 30 February", changed(STATUSES["online"], since="2026-02-30T10:00:00.000Z")),
    ("an instance that is no spool's", changed(STATUSES["online"], gateway="gw-1")),
    ("an empty error", changed(STATUSES["reader"], error="")),
    ("a key nobody knows", changed(STATUSES["online"], colour="red")),
    ("a current status that does not name the gateway's", changed(STATUSES["online"], gateway_status=DROP)),
])
def test_wrong_statuses_fail(why, status):
    with pytest.raises(jsonschema.ValidationError):
        validate(status, STATUS_SCHEMA)


@pytest.mark.parametrize("why,status", [
    ("offline without a reason", changed(GATEWAY_STATUSES["will"], reason=DROP)),
    ("a reason while online", changed(GATEWAY_STATUSES["online"], reason="stopped")),
    ("a reader's reason", changed(GATEWAY_STATUSES["stopped"], reason="reader")),
    ("no since", changed(GATEWAY_STATUSES["will"], since=DROP)),
    ("an instance that is no spool's", changed(GATEWAY_STATUSES["online"], gateway="gw-1")),
])
def test_wrong_gateway_statuses_fail(why, status):
    with pytest.raises(jsonschema.ValidationError):
        validate(status, GATEWAY_STATUS_SCHEMA)


def tag(**changes):
    return changed(PRESENT, tags=[changed(PRESENT["tags"][0], **changes)])


@pytest.mark.parametrize("why,present", [
    ("an empty EPC", tag(epc="")),
    ("a tag without its count", tag(count=DROP)),
    ("a tag with a key nobody knows", tag(reason="not-read")),
    ("a gs1 key that is no object", tag(gs1="00614141123452")),
    ("a first sighting on 31 April", tag(first_seen="2026-04-31T10:00:00.000Z")),
    ("no truncated flag", changed(PRESENT, truncated=DROP)),
    ("no id", changed(PRESENT, id=DROP)),
    ("an id without its instance", changed(PRESENT, id="10")),
    ("a negative count of tags", changed(PRESENT, tags_present=-1)),
    ("tags that are no list", changed(PRESENT, tags={})),
])
def test_wrong_presents_fail(why, present):
    with pytest.raises(jsonschema.ValidationError):
        validate(present, PRESENT_SCHEMA)
