"""Time zones for the tzinfo of date/time values read from the server.

A cursor's ``tzinfo_factory`` is called with the UTC offset of each
``timestamptz`` or ``timetz`` value read (a :class:`datetime.timedelta`) and
returns the tzinfo of the value. The default is :class:`datetime.timezone`;
:class:`FixedOffsetTimezone` can take its place, for code written for it::

    cur.tzinfo_factory = tolvar2.tz.FixedOffsetTimezone

:data:`LOCAL` is the time zone of the machine the program runs on.
"""

import datetime
import threading
import time

__all__ = ["FixedOffsetTimezone", "LocalTimezone", "LOCAL", "ZERO",
           "STDOFFSET", "DSTOFFSET", "DSTDIFF"]

ZERO = datetime.timedelta(0)

_DAY = datetime.timedelta(days=1)


class FixedOffsetTimezone(datetime.tzinfo):
    """A time zone at a fixed offset from UTC.

    `offset` is the offset east of UTC, as a :class:`datetime.timedelta` or a
    number of minutes (None means UTC); `name` is what :meth:`tzname` returns
    (by default the offset, as in ``+05:30``). The offset must lie strictly
    between -24 and +24 hours, else ValueError; an `offset` of another type
    raises TypeError.

    Instances are cached: calling the class twice with the same arguments
    gives the same object. They can be pickled and compared; two instances
    are equal when both offset and name are.
    """

    _cache: "dict[tuple[object, object], FixedOffsetTimezone]" = {}
    _cache_lock = threading.Lock()

    def __new__(cls, offset=None, name=None):
        # Called for every value read when set as a tzinfo_factory: the hit
        # on the arguments as given is the fast path.
        key = (offset, name)
        if offset is not True and offset is not False:
            try:
                return cls._cache[key]
            except (KeyError, TypeError):
                pass
        delta = _as_offset(offset)
        if name is not None and not isinstance(name, str):
            raise TypeError(f"name must be a str or None, not {type(name).__name__}")
        with cls._cache_lock:
            tz = cls._cache.get((delta, name))
            if tz is None:
                tz = super().__new__(cls)
                tz._offset = delta
                tz._name = name
                cls._cache[(delta, name)] = tz
            try:
                cls._cache[key] = tz
            except TypeError:  # an unhashable number type
                pass
        return tz

    def __getinitargs__(self):
        return self._offset, self._name

    def __reduce__(self):
        return type(self), (self._offset, self._name)

    def __repr__(self):
        offset_mins = self._offset.total_seconds() / 60
        if offset_mins == int(offset_mins):
            offset_mins = int(offset_mins)
        return (f"tolvar2.tz.FixedOffsetTimezone(offset={offset_mins!r}, "
                f"name={self._name!r})")

    def __eq__(self, other):
        if isinstance(other, FixedOffsetTimezone):
            return self._offset == other._offset and self._name == other._name
        return NotImplemented

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    def __hash__(self):
        return hash((self._offset, self._name))

    def utcoffset(self, dt):
        """Return the fixed offset, whatever `dt` is."""
        return self._offset

    def tzname(self, dt):
        """Return the name given, or the offset written as ``+HH``, ``+HH:MM`` or ``+HH:MM:SS``."""
        if self._name is not None:
            return self._name
        seconds = int(self._offset.total_seconds())
        sign = "-" if seconds < 0 else "+"
        minutes, seconds = divmod(abs(seconds), 60)
        hours, minutes = divmod(minutes, 60)
        text = f"{sign}{hours:02d}"
        if minutes or seconds:
            text += f":{minutes:02d}"
            if seconds:
                text += f":{seconds:02d}"
        return text

    def dst(self, dt):
        """Return a zero timedelta: a fixed offset has no daylight saving time."""
        return ZERO


def _as_offset(offset):
    if offset is None:
        return ZERO
    if isinstance(offset, datetime.timedelta):
        value = offset
    elif isinstance(offset, (int, float)) and not isinstance(offset, bool):
        value = datetime.timedelta(minutes=offset)
    else:
        raise TypeError(
            f"offset must be a timedelta or a number of minutes, not {type(offset).__name__}")
    if not -_DAY < value < _DAY:
        raise ValueError(f"offset must be strictly between -24 and +24 hours, not {value!r}")
    return value


STDOFFSET = datetime.timedelta(seconds=-time.timezone)
DSTOFFSET = datetime.timedelta(seconds=-time.altzone) if time.daylight else STDOFFSET
DSTDIFF = DSTOFFSET - STDOFFSET


class LocalTimezone(datetime.tzinfo):
    """The time zone of the machine, as the C library knows it.

    The offset and the name follow daylight saving time: they are those the
    system gives for the moment `dt` names, taken as a local time.
    """

    def _isdst(self, dt):
        tt = (dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second,
              dt.weekday(), 0, -1)
        try:
            stamp = time.mktime(tt)
        except (OverflowError, ValueError):
            return False
        return time.localtime(stamp).tm_isdst > 0

    def utcoffset(self, dt):
        """Return the offset of local time from UTC at `dt`."""
        return DSTOFFSET if self._isdst(dt) else STDOFFSET

    def dst(self, dt):
        """Return the daylight saving adjustment in force at `dt`."""
        return DSTDIFF if self._isdst(dt) else ZERO

    def tzname(self, dt):
        """Return the system's name of the local time zone at `dt`."""
        return time.tzname[self._isdst(dt)]

    def __repr__(self):
        return "tolvar2.tz.LOCAL"

    def __reduce__(self):
        return _local, ()


def _local():
    return LOCAL


LOCAL = LocalTimezone()
