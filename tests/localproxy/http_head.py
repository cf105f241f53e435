"""The head of one HTTP request, as the loopback sites of the proxy tests read it."""


def read_request(rfile):
    """(request line, header lines, lower-cased header name -> value) of the next request on
    rfile, or None once the connection has ended. The body is left unread."""
    line = rfile.readline(65536)
    if not line:
        return None
    headers = []
    while True:
        h = rfile.readline(65536)
        if h in (b"\r\n", b"\n", b""):
            break
        headers.append(h.decode("latin-1").rstrip("\r\n"))
    lower = {h.split(":", 1)[0].strip().lower(): h.split(":", 1)[1].strip()
             for h in headers if ":" in h}
    return line.decode("latin-1").rstrip("\r\n"), headers, lower
