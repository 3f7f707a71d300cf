"""Running one statement for many argument rows in few round trips (tolvar2.extras).

The statements go out through the cursor's pipelined batch (libpq's pipeline
mode: sent without waiting for each answer). A cursor whose class redefines
``execute()`` (the logging cursors), a named cursor and an asynchronous
connection keep the plain way: every page through ``cur.execute()``.
"""

from itertools import chain, islice

from tolvar2._tolvar import cursor as _cursor

_SEQUENCES = (tuple, list)


def _query_bytes(cur, query, what):
    """`query` (str, bytes or Composable) as bytes in the connection's encoding."""
    from tolvar2._typeutil import codec_of
    from tolvar2.sql import Composable

    if isinstance(query, Composable):
        query = query.as_string(cur)
    if isinstance(query, str):
        return query.encode(codec_of(cur.connection))
    if isinstance(query, bytes):
        return query
    raise TypeError(f"{what} must be a string, bytes or a Composable, "
                    f"got {type(query).__name__}")


def _scan(query):
    """The placeholders of `query`: a list of (start, end, name or None).

    %% is skipped; %(name)s gives the name; %s gives None. Anything else after
    a % raises ValueError, as the query would fail to format anyway.
    """
    found = []
    i = query.find(b"%")
    n = len(query)
    while i >= 0:
        nxt = query[i + 1:i + 2]
        if nxt == b"%":
            i = query.find(b"%", i + 2)
            continue
        if nxt == b"(":
            close = query.find(b")", i + 2)
            if close < 0 or query[close + 1:close + 2] != b"s":
                raise ValueError("incomplete placeholder: '%(' without ')s'")
            found.append((i, close + 2, query[i + 2:close].decode("utf-8")))
            i = query.find(b"%", close + 2)
            continue
        if nxt == b"s":
            found.append((i, i + 2, None))
            i = query.find(b"%", i + 2)
            continue
        shown = nxt.decode("ascii", "replace") if i + 1 < n else "end of query"
        raise ValueError(f"unsupported format character after '%': {shown!r}")
    return found


def _check_page_size(page_size):
    if not isinstance(page_size, int) or isinstance(page_size, bool) or page_size < 1:
        raise ValueError(f"page_size must be a positive integer, got {page_size!r}")


def _pipelined(cur):
    """Whether `cur` runs its batches through the pipeline."""
    return (type(cur).execute is _cursor.execute and cur.name is None
            and not cur.connection.async_)


def _pages(argslist, page_size):
    _check_page_size(page_size)
    it = iter(argslist)
    while True:
        page = list(islice(it, page_size))
        if not page:
            return
        yield page


def _mogrify_page(cur, template, sep, nparams, page, page_templates):
    """The rows of `page` rendered through `template`, joined by `sep`.

    With only positional placeholders and rows of exactly that length, the
    whole page is merged by one call on the repeated template; otherwise
    row by row, which gives the same results (and errors) as ``execute()``
    would for each row.
    """
    if nparams and all(type(r) in _SEQUENCES and len(r) == nparams for r in page):
        joined = page_templates.get(len(page))
        if joined is None:
            joined = page_templates[len(page)] = sep.join([template] * len(page))
        return cur.mogrify(joined, tuple(chain.from_iterable(page)))
    return sep.join([cur.mogrify(template, row) for row in page])


def execute_batch(cur, sql, argslist, page_size=100):
    """Execute `sql` once per item of `argslist`, `page_size` statements per round trip.

    `sql` is a query with placeholders (str, bytes or a
    :class:`tolvar2.sql.Composable`), `argslist` an iterable of argument
    sequences or mappings, as for ``cursor.executemany()``. The statements
    are sent without waiting for each answer (pipelined), so the whole batch
    costs about one round trip. In autocommit the `page_size` statements of
    a page commit together, as one transaction; inside a transaction they
    all belong to it.

    After the call, ``cur.rowcount`` and any rows to fetch belong to the last
    statement of the last page only. Raise ValueError for a `page_size`
    below 1; errors in the arguments or from the server are raised as by
    ``execute()``: the first failing statement stops the batch, the pages
    before the failing one have run, and in autocommit nothing of the
    failing page stays.
    """
    query = _query_bytes(cur, sql, "sql")
    placeholders = _scan(query)
    if _pipelined(cur):
        _check_page_size(page_size)
        cur._pipeline(argslist, query, page_size)
        return
    named = any(name is not None for _s, _e, name in placeholders)
    nparams = 0 if named else len(placeholders)
    page_templates = {}
    for page in _pages(argslist, page_size):
        cur.execute(_mogrify_page(cur, query, b";", nparams, page, page_templates))


def _split_values_query(query):
    """Split `query` around its only %s; %% become % in the two parts."""
    placeholders = _scan(query)
    positional = [p for p in placeholders if p[2] is None]
    if any(p[2] is not None for p in placeholders):
        raise ValueError("the query must contain a single '%s' placeholder for the "
                         "VALUES list, and no named placeholder")
    if len(positional) != 1:
        raise ValueError("the query must contain exactly one '%s' placeholder, "
                         f"found {len(positional)}")
    start, end, _name = positional[0]
    return query[:start].replace(b"%%", b"%"), query[end:].replace(b"%%", b"%")


def execute_values(cur, sql, argslist, template=None, page_size=100, fetch=False):
    """Execute `sql` with its ``VALUES %s`` expanded to many rows, a page at a time.

    The statements run on the cursor `cur`. `sql` contains exactly one ``%s``, replaced by up to `page_size` rows of
    `argslist` per statement: ``INSERT INTO t (a, b) VALUES %s``. A literal
    percent sign is written ``%%``. Each row is rendered through `template`:
    by default ``(%s, %s, ...)`` with as many placeholders as the first
    row has items; rows that are mappings need a template with named
    placeholders such as ``(%(id)s, %(v)s)``. The template can also hold
    SQL around the values (``(%s, %s, now())``). `sql` and `template` can
    be str, bytes or :class:`tolvar2.sql.Composable`.

    The pages are sent without waiting for each answer (pipelined), each
    statement on its own as ``execute()`` would run it: in autocommit each
    page commits by itself. ``cur.rowcount`` is the last page's.

    With ``fetch=True``, return the rows produced by each page (``RETURNING``)
    concatenated, in order; otherwise return None.

    Raise ValueError if `sql` has no ``%s``, more than one, or named
    placeholders, or if `page_size` is below 1; errors in the arguments or
    from the server are raised as by ``execute()``, and the pages before the
    failing one have run.
    """
    query = _query_bytes(cur, sql, "sql")
    pre, post = _split_values_query(query)
    _check_page_size(page_size)
    statements = _values_statements(cur, pre, post, argslist, template, page_size)
    if _pipelined(cur):
        return cur._pipeline(statements, fetch=bool(fetch))
    result = [] if fetch else None
    for statement in statements:
        cur.execute(statement)
        if fetch:
            result.extend(cur.fetchall())
    return result


def _values_statements(cur, pre, post, argslist, template, page_size):
    """The statements of execute_values, one per page, made as they are needed."""
    page_templates = {}
    nparams = None
    for page in _pages(argslist, page_size):
        if nparams is None:
            if template is None:
                first = page[0]
                if hasattr(first, "keys"):
                    raise ValueError("the rows are mappings: pass a template with named "
                                     "placeholders such as '(%(id)s, %(v)s)'")
                template = b"(" + b",".join([b"%s"] * len(first)) + b")"
            else:
                template = _query_bytes(cur, template, "template")
            placeholders = _scan(template)
            named = any(name is not None for _s, _e, name in placeholders)
            nparams = 0 if named else len(placeholders)
        values = _mogrify_page(cur, template, b",", nparams, page, page_templates)
        yield b"".join([pre, values, post])


execute_batch.__module__ = execute_values.__module__ = "tolvar2.extras"
