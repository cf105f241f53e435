#!/usr/bin/env python3
"""A TLS server that reads everything its client sends and, once the client's data has ended
with a closure alert, sends it all back and closes. A TCP end without the alert is taken as a
cut (as strict TLS peers do) and gets nothing back. Arguments: certificate file and
key file. Prints its port on the first line of standard output."""
import socket
import ssl
import sys
import threading


def serve(conn):
    got = bytearray()
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                break  # the client's closure alert
            got += data
        conn.sendall(bytes(got))
        conn.unwrap()  # our own closure alert
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    ln = socket.socket()
    ln.bind(("127.0.0.1", 0))
    ln.listen(16)
    print(ln.getsockname()[1], flush=True)
    while True:
        raw, _ = ln.accept()
        try:
            conn = ctx.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
