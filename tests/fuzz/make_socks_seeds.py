#!/usr/bin/env python3
"""Writes the SOCKS5 targets' seeds (corpus/socks_server, corpus/socks_client) from the
wire tests' cases, laid out as the targets' FuzzedDataProvider reads them: strings from
the front (a backslash pair ends one), the remaining bytes next, flags and numbers from
the end, last consumed first."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def fdp_string(s: bytes) -> bytes:
    return s.replace(b"\\", b"\\\\") + b"\\x"


def write(target, name, data):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def addr_name(host: bytes, port: int) -> bytes:
    return bytes([3, len(host)]) + host + struct.pack(">H", port)


def addr_v4(ip, port):
    return bytes([1]) + bytes(ip) + struct.pack(">H", port)


def addr_v6(ip16, port):
    return bytes([4]) + bytes(ip16) + struct.pack(">H", port)


KEY = b"c" * 48
LOGIN = bytes([1, 9]) + b"vkconnect" + bytes([len(KEY)]) + KEY


def server(name, client, key_set=True, dial=0, site=b"site bytes", budget=64, writes_fail=False,
           whole=False):
    cuts = bytes(7) + bytes([1 if whole else 0])
    tail = cuts + bytes([1 if writes_fail else 0, budget, dial, 1 if key_set else 0])
    write("socks_server", name, fdp_string(site) + client + tail)


connect = bytes([5, 1, 0]) + addr_name(b"example.com", 443)
server("login_connect", bytes([5, 2, 0, 2]) + LOGIN + connect + b"GET / HTTP/1.1\r\n\r\n")
server("login_connect_whole", bytes([5, 1, 2]) + LOGIN + connect + b"early", whole=True)
server("no_key_connect_v4", bytes([5, 1, 0]) + bytes([5, 1, 0]) + addr_v4([10, 1, 2, 3], 80),
       key_set=False)
server("connect_v6_refused", bytes([5, 1, 2]) + LOGIN + bytes([5, 1, 0]) +
       addr_v6([0x20, 1, 0xd, 0xb8] + [0] * 11 + [1], 8443), dial=1)
server("bad_login", bytes([5, 1, 2]) + bytes([1, 9]) + b"vkconnect" + bytes([3]) + b"bad")
server("no_acceptable_method", bytes([5, 1, 0]))
server("udp_associate", bytes([5, 1, 2]) + LOGIN + bytes([5, 3, 0]) + addr_v4([0, 0, 0, 0], 0),
       dial=3)
server("bind_command", bytes([5, 1, 2]) + LOGIN + bytes([5, 2, 0]) + addr_v4([1, 2, 3, 4], 21))
server("address_type_2", bytes([5, 1, 2]) + LOGIN + bytes([5, 1, 0, 2, 0, 0]))
server("request_version_4", bytes([5, 1, 2]) + LOGIN + bytes([4, 1, 0]) + addr_v4([1, 2, 3, 4], 1))
server("name_255", bytes([5, 1, 2]) + LOGIN + bytes([5, 1, 0]) + addr_name(b"n" * 255, 65535),
       writes_fail=True, budget=3)


def client(name, replies, pipelined=False, login=None, udp=False, host=b"example.com", port=443):
    front = b""
    if login:
        front += fdp_string(login[0]) + fdp_string(login[1])
    front += fdp_string(host)
    tail = struct.pack("<H", port)
    tail += bytes([0 if udp else 1, 1 if login else 0, 1 if pipelined else 0])
    write("socks_client", name, front + replies + tail)


ok_v4 = bytes([5, 0, 0]) + addr_v4([127, 0, 0, 1], 0x1234)
client("no_login", bytes([5, 0]) + ok_v4 + b"tunnel")
client("login", bytes([5, 2, 1, 0]) + ok_v4, login=(b"user", b"pass"))
client("pipelined_login", bytes([5, 2, 1, 0]) + ok_v4 + b"first", pipelined=True,
       login=(b"u", b"p"))
client("pipelined_name", bytes([5, 0, 5, 0, 0]) + addr_name(b"bound.example", 80), pipelined=True)
client("refused_5", bytes([5, 0, 5, 5, 0]) + addr_v4([0, 0, 0, 0], 0))
client("udp_v6", bytes([5, 0, 5, 0, 0]) + addr_v6([0] * 15 + [1], 5353), udp=True)
client("methods_refused", bytes([5, 0xFF]), login=(b"u", b"p"))
client("bad_login", bytes([5, 2, 1, 1]), login=(b"u", b"p"))
client("not_socks", b"HTTP/1.1 400 Bad Request\r\n\r\n")
client("address_type_9", bytes([5, 0, 5, 0, 0, 9, 1, 2]))
