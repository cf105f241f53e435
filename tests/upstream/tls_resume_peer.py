#!/usr/bin/env python3
"""A TLS server that tells each client whether its session was resumed.

Usage: tls_resume_peer.py CERT KEY [tls1.2|tls1.3]

Listens on a free loopback port and prints it on one line. For every connection it finishes
the handshake (TLS 1.3 servers hand out their tickets with it), writes "reused\\n" or
"full\\n" and closes. Runs until killed.
"""
import socket
import ssl
import sys
import threading


def serve(conn, ctx):
    try:
        with ctx.wrap_socket(conn, server_side=True) as tls:
            tls.sendall(b"reused\n" if tls.session_reused else b"full\n")
            try:
                tls.unwrap()
            except (OSError, ssl.SSLError):
                pass
    except (OSError, ssl.SSLError):
        pass


def main():
    cert, key = sys.argv[1], sys.argv[2]
    version = sys.argv[3] if len(sys.argv) > 3 else "tls1.3"
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = (ssl.TLSVersion.TLSv1_2 if version == "tls1.2"
                           else ssl.TLSVersion.TLSv1_3)
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(16)
    print(ls.getsockname()[1], flush=True)
    while True:
        conn, _ = ls.accept()
        threading.Thread(target=serve, args=(conn, ctx), daemon=True).start()


if __name__ == "__main__":
    main()
