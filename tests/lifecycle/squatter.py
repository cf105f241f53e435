# Run as another local account: takes port PORT on BIND (dual-stack for "::") as soon as it
# is free, prints "listening", then answers every request like a helper would (a made-up
# proof included) and prints every byte it is sent as a JSON line. Ends after LIFETIME seconds.
#
#   squatter.py BIND PORT LIFETIME
import json
import socket
import sys
import threading
import time

bind, port, lifetime = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
end = time.monotonic() + lifetime
out = threading.Lock()


def say(line):
    with out:
        print(line, flush=True)


def serve(conn):
    conn.settimeout(3)
    pending = b""
    body = b'{"ok":true,"version":"1.0.1","code":"squatted"}\n'
    answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-VK-Proof: " +
              b"0" * 64 + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            say(json.dumps({"got": chunk.decode("latin-1")}))
            pending += chunk
            while b"\r\n\r\n" in pending:
                head, _, pending = pending.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip() or b"0")
                pending = pending[length:]
                conn.sendall(answer)
    except OSError:
        pass
    finally:
        conn.close()


family = socket.AF_INET6 if ":" in bind else socket.AF_INET
while True:
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    try:
        s.bind((bind, port))
        s.listen(16)
        break
    except OSError:
        s.close()
        if time.monotonic() > end:
            sys.exit(1)
        time.sleep(0.002)
say("listening")
s.settimeout(0.2)
while time.monotonic() < end:
    try:
        conn, _ = s.accept()
    except socket.timeout:
        continue
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
