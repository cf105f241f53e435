# Run as another local account: sends each request (given as JSON strings after the port) on
# a connection of its own to 127.0.0.1:PORT and prints, one JSON line per request, every byte
# that came back before the server closed.
import json
import socket
import sys

port = int(sys.argv[1])
for raw in sys.argv[2:]:
    got = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            c.sendall(json.loads(raw).encode("latin-1"))
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                got += chunk
    except OSError:
        pass
    print(json.dumps(got.decode("latin-1")), flush=True)
