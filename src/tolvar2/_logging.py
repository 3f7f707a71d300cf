"""Connections and cursors that log the statements they send (tolvar2.extras)."""

import logging
import os
import time

from tolvar2._tolvar import connection as _connection
from tolvar2._tolvar import cursor as _cursor


def _decode(conn, query):
    if isinstance(query, str):
        return query
    from tolvar2._typeutil import codec_of

    return query.decode(codec_of(conn), "replace")


class LoggingConnection(_connection):
    """A connection that logs every statement its cursors send.

    Call :meth:`initialize` before creating cursors: cursor() raises
    ProgrammingError until then. Its cursors are :class:`LoggingCursor`
    unless another factory is given; what is logged is the exact text sent
    to the server (after the parameters are merged), decoded with the
    connection's encoding.
    """

    _logobj = None

    def initialize(self, logobj):
        """Start logging to `logobj`: a :class:`logging.Logger` or a file.

        A logger receives each statement as a DEBUG record; a file (any
        object with ``write()``) receives it followed by a line separator.
        Raise TypeError for anything else.
        """
        if isinstance(logobj, logging.Logger):
            self.log = self._logtologger
        elif callable(getattr(logobj, "write", None)):
            self.log = self._logtofile
        else:
            raise TypeError(f"initialize() needs a logging.Logger or a file, "
                            f"got {type(logobj).__name__}")
        self._logobj = logobj

    def filter(self, msg, curs):
        """Return the text to log for the statement `msg` run by `curs`.

        Override to change or drop messages: return None (or an empty
        string) to log nothing. The default returns `msg` unchanged.
        """
        return msg

    def _logtofile(self, msg, curs):
        msg = self.filter(_decode(self, msg), curs)
        if msg:
            self._logobj.write(msg + os.linesep)

    def _logtologger(self, msg, curs):
        msg = self.filter(_decode(self, msg), curs)
        if msg:
            self._logobj.debug(msg)

    def log(self, msg, curs):
        """Log the statement `msg` (bytes or str) sent by `curs`.

        Replaced by :meth:`initialize`; raise ProgrammingError before it.
        """
        self._check()

    def _check(self):
        if self._logobj is None:
            raise self.ProgrammingError(
                f"{type(self).__name__} object has not been initialize()d")

    def cursor(self, name=None, cursor_factory=None, withhold=False, scrollable=None):
        """Return a new cursor; its class is `cursor_factory` if given.

        Otherwise the connection's ``cursor_factory`` if set, else
        :class:`LoggingCursor`. Raise ProgrammingError if :meth:`initialize`
        has not been called.
        """
        self._check()
        if cursor_factory is None:
            cursor_factory = self.cursor_factory or LoggingCursor
        return super().cursor(name, cursor_factory, withhold, scrollable)


class LoggingCursor(_cursor):
    """A cursor that logs the statements it sends through its connection.

    The connection must be a :class:`LoggingConnection` (or have a
    compatible ``log(msg, curs)`` method). A statement is logged after it
    ran, also when it failed.
    """

    timestamp = 0.0

    def _log(self, query):
        if query is not None:
            self.connection.log(query, self)

    def execute(self, query, vars=None):
        """Execute `query` with `vars` bound, then log the text sent.

        Raises what the plain cursor's ``execute()`` raises.
        """
        try:
            return super().execute(query, vars)
        finally:
            self._log(self.query)

    def callproc(self, procname, parameters=None):
        """Call the function `procname` with `parameters`, then log the text sent.

        Raises what the plain cursor's ``callproc()`` raises.
        """
        try:
            return super().callproc(procname, parameters)
        finally:
            self._log(self.query)

    def executemany(self, query, vars_list):
        """Execute `query` once per item of `vars_list`, logging each statement.

        Raises what the plain cursor's ``executemany()`` raises.
        """
        return super().executemany(query, self._logged(query, vars_list))

    def _logged(self, query, vars_list):
        # The core pulls the next item only once the previous statement has
        # run: log it then (or when the loop stops early, on close).
        pending = None
        try:
            for args in vars_list:
                if pending is not None:
                    done, pending = pending, None
                    self._log(done)
                pending = self.mogrify(query, args)
                self.timestamp = time.time()
                yield args
        finally:
            if pending is not None:
                self._log(pending)


class MinTimeLoggingConnection(LoggingConnection):
    """A connection that logs only the statements slower than a threshold.

    Each message is the statement followed by its execution time in
    milliseconds. Its cursors are :class:`MinTimeLoggingCursor` by default.
    """

    _mintime = 0

    def initialize(self, logobj, mintime=0):
        """Start logging to `logobj` the statements taking `mintime` ms or more.

        `logobj` as for :meth:`LoggingConnection.initialize`.
        """
        LoggingConnection.initialize(self, logobj)
        self._mintime = mintime

    def filter(self, msg, curs):
        """Return `msg` with its execution time, or None if it was too quick."""
        elapsed = (time.time() - curs.timestamp) * 1000
        if elapsed >= self._mintime:
            return f"{msg}{os.linesep}  (execution time: {elapsed:.0f} ms)"
        return None

    def cursor(self, name=None, cursor_factory=None, withhold=False, scrollable=None):
        """Return a new cursor, a :class:`MinTimeLoggingCursor` by default.

        Raise ProgrammingError if :meth:`initialize` has not been called.
        """
        if cursor_factory is None:
            cursor_factory = self.cursor_factory or MinTimeLoggingCursor
        return super().cursor(name, cursor_factory, withhold, scrollable)


class MinTimeLoggingCursor(LoggingCursor):
    """A cursor that times its statements for :class:`MinTimeLoggingConnection`."""

    def execute(self, query, vars=None):
        """Execute `query` with `vars` bound, timing it; errors as the plain cursor."""
        self.timestamp = time.time()
        return super().execute(query, vars)

    def callproc(self, procname, parameters=None):
        """Call `procname` with `parameters`, timing it; errors as the plain cursor."""
        self.timestamp = time.time()
        return super().callproc(procname, parameters)


for _cls in (LoggingConnection, LoggingCursor, MinTimeLoggingConnection, MinTimeLoggingCursor):
    _cls.__module__ = "tolvar2.extras"
del _cls
