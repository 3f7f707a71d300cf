"""tolvar2.tz: fixed-offset and local time zones."""

import datetime
import pickle
import time

import pytest

from tolvar2 import tz


@pytest.mark.parametrize("offset, name, delta, text", [
    (None, None, datetime.timedelta(0), "+00"),
    (330, None, datetime.timedelta(hours=5, minutes=30), "+05:30"),
    (-210, None, -datetime.timedelta(hours=3, minutes=30), "-03:30"),
    (datetime.timedelta(hours=-8), None, datetime.timedelta(hours=-8), "-08"),
    (datetime.timedelta(seconds=3 * 3600 + 7 * 60 + 5), None,
     datetime.timedelta(seconds=11225), "+03:07:05"),
    (60, "CET", datetime.timedelta(hours=1), "CET"),
])
def test_fixed_offset(offset, name, delta, text):
    zone = tz.FixedOffsetTimezone(offset, name)
    now = datetime.datetime(2024, 6, 1, 12, 0)
    assert zone.utcoffset(now) == delta
    assert zone.dst(now) == datetime.timedelta(0)
    assert zone.tzname(now) == text
    aware = now.replace(tzinfo=zone)
    assert aware.utcoffset() == delta
    assert aware == (now - delta).replace(tzinfo=datetime.timezone.utc)


def test_cached_equal_and_picklable():
    a = tz.FixedOffsetTimezone(330)
    assert tz.FixedOffsetTimezone(330) is a
    assert tz.FixedOffsetTimezone(offset=330, name=None) is a
    assert tz.FixedOffsetTimezone(330, "IST") is not a
    assert tz.FixedOffsetTimezone(datetime.timedelta(minutes=330)) == a
    assert hash(tz.FixedOffsetTimezone(datetime.timedelta(minutes=330))) == hash(a)
    assert a != tz.FixedOffsetTimezone(331)
    clone = pickle.loads(pickle.dumps(a))
    assert clone is a
    stamp = datetime.datetime(2024, 1, 1, tzinfo=tz.FixedOffsetTimezone(-90, "X"))
    back = pickle.loads(pickle.dumps(stamp))
    assert back == stamp and back.tzname() == "X"
    assert repr(a) == "tolvar2.tz.FixedOffsetTimezone(offset=330, name=None)"


@pytest.mark.parametrize("offset, name, error", [
    (24 * 60, None, ValueError),
    (datetime.timedelta(days=-1), None, ValueError),
    ("+05", None, TypeError),
    (True, None, TypeError),
    (0, 5, TypeError),
])
def test_fixed_offset_errors(offset, name, error):
    with pytest.raises(error):
        tz.FixedOffsetTimezone(offset, name)


def test_as_tzinfo_factory(conn):
    cur = conn.cursor()
    cur.tzinfo_factory = tz.FixedOffsetTimezone
    cur.execute("SET TIME ZONE 'Asia/Kolkata'")
    cur.execute("SELECT '2024-01-01 00:00:00+00'::timestamptz, '10:00+02'::timetz")
    stamp, clock = cur.fetchone()
    assert isinstance(stamp.tzinfo, tz.FixedOffsetTimezone)
    assert stamp.tzinfo is tz.FixedOffsetTimezone(datetime.timedelta(minutes=330))
    assert stamp.hour == 5 and stamp.minute == 30
    assert clock.tzinfo.utcoffset(None) == datetime.timedelta(hours=2)


def test_local_timezone():
    now = datetime.datetime.now()
    local = tz.LOCAL
    assert isinstance(local, tz.LocalTimezone)
    stamp = time.mktime(now.timetuple())
    expected = datetime.datetime.fromtimestamp(stamp).astimezone().utcoffset()
    assert local.utcoffset(now) == expected
    assert local.tzname(now) in time.tzname
    assert local.dst(now) in (datetime.timedelta(0), tz.DSTDIFF)
    assert pickle.loads(pickle.dumps(local)) is local
    aware = now.replace(tzinfo=local)
    assert aware.utcoffset() == expected
