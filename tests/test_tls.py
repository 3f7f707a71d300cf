"""TLS through libpq, against a second throwaway server with a self-signed
certificate for the name "localhost". From a wheel this is the OpenSSL the
wheel carries (checked in the process's mappings when TOLVAR_TEST_INSTALLED
names the wheel's environment)."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import tolvar2
from tools.pgserver import PgServer


@pytest.fixture(scope="module")
def tls_server(require_local_server):
    require_local_server("starts a second server with TLS on")
    with PgServer(tls=True) as srv:
        yield srv


def _ssl_of_backend(dsn):
    conn = tolvar2.connect(dsn)
    try:
        cur = conn.cursor()
        cur.execute("SELECT ssl, version FROM pg_stat_ssl WHERE pid = pg_backend_pid()")
        return conn.info.ssl_in_use, cur.fetchone()
    finally:
        conn.close()


@pytest.mark.parametrize("sslmode, encrypted", [("require", True), ("disable", False)])
def test_sslmode(tls_server, sslmode, encrypted):
    in_use, (ssl, version) = _ssl_of_backend(tls_server.dsn_for(sslmode=sslmode))
    assert in_use is ssl is encrypted
    assert (version or "").startswith("TLSv1.") is encrypted


def test_verify_full_accepts_the_certified_name(tls_server):
    # The certificate names localhost; hostaddr spares the name lookup.
    dsn = tls_server.dsn_for(host="localhost", hostaddr="127.0.0.1", sslmode="verify-full",
                             sslrootcert=tls_server.tls_cert)
    assert _ssl_of_backend(dsn)[0] is True


@pytest.mark.sanitize
@pytest.mark.parametrize("extra, message", [
    ({"host": "127.0.0.1"},
     r'server certificate for "localhost" does not match host name "127\.0\.0\.1"'),
    ({"host": "localhost", "hostaddr": "127.0.0.1", "sslrootcert": "/nonexistent/root.crt"},
     r'root certificate file "/nonexistent/root\.crt" does not exist'),
], ids=["wrong host name", "no root certificate"])
def test_verify_full_refuses_what_it_cannot_verify(tls_server, extra, message):
    extra = {"sslrootcert": tls_server.tls_cert, **extra}
    with pytest.raises(tolvar2.OperationalError, match=message):
        tolvar2.connect(tls_server.dsn_for(sslmode="verify-full", **extra))


@pytest.mark.skipif(not os.environ.get("TOLVAR_TEST_INSTALLED"), reason="checks an installed wheel")
def test_tls_runs_on_the_openssl_in_the_wheel(tls_server, tmp_path):
    # Python's own ssl module loads the system's OpenSSL first; libpq's
    # calls must still bind to the copy in the wheel.
    script = ("import ssl, sys, tolvar2\n"
              "conn = tolvar2.connect(sys.argv[1])\n"
              "assert conn.info.ssl_in_use\n")
    res = subprocess.run([sys.executable, "-c", script, tls_server.dsn_for(sslmode="require")],
                         cwd=tmp_path, env=dict(os.environ, LD_DEBUG="bindings"),
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr[-3000:]
    bundle = Path(tolvar2.__file__).resolve().parent.parent / "tolvar2.libs"
    for symbol in ("SSL_new", "SSL_connect"):
        targets = re.findall(rf"binding file (\S+) \[0\] to (\S+) \[0\]: normal symbol `{symbol}'",
                             res.stderr)
        from_libpq = {Path(to).resolve() for frm, to in targets
                      if Path(frm).name.startswith("libpq")}
        assert from_libpq and {p.parent for p in from_libpq} == {bundle}, (symbol, targets)
