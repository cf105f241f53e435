#!/bin/sh
# Starts (or stops) TLS echo servers on loopback for the Windows TLS client tests:
#   good       certificate for "localhost" from a test CA
#   selfsigned self-signed certificate for "localhost"
#   clientonly certificate from the test CA, usable for client authentication only
#   tls11      the good certificate, TLS 1.1 only
#   front      the good certificate in front of an HTTP CONNECT proxy (tinyproxy)
#   h2         nghttpx with the good certificate in front of the same proxy, HTTP/2 by ALPN
# Writes <dir>/ca.pem and <dir>/ports (name=port lines) for the tests to read.
set -eu
cmd=$1
dir=$2

stop() {
    for f in stunnel.pid tinyproxy.pid nghttpx.pid; do
        if [ -f "$dir/$f" ]; then
            kill "$(cat "$dir/$f")" 2>/dev/null || true
            rm -f "$dir/$f"
        fi
    done
}

if [ "$cmd" = stop ]; then
    stop
    exit 0
fi

stop
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

q() { "$@" >/dev/null 2>&1; }

q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=Varnock Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

leaf() {  # name extendedKeyUsage
    q openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=localhost"
    printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=%s\nsubjectAltName=DNS:localhost\n' \
        "$2" > "$1.ext"
    q openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile "$1.ext" -out "$1.pem"
}
leaf server serverAuth
leaf clientonly clientAuth

q openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost" \
    -addext "extendedKeyUsage=serverAuth"

# Ports are picked here and bound by stunnel right after; the tests wait for them below.
set -- $(python3 -c '
import socket
ss = [socket.socket() for _ in range(7)]
for s in ss: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in ss))
for s in ss: s.close()')

cat > stunnel.conf <<CONF
pid = $dir/stunnel.pid
output = $dir/stunnel.log
foreground = no
debug = 4

[good]
accept = 127.0.0.1:$1
cert = $dir/server.pem
key = $dir/server.key
exec = /bin/cat

[selfsigned]
accept = 127.0.0.1:$2
cert = $dir/self.pem
key = $dir/self.key
exec = /bin/cat

[clientonly]
accept = 127.0.0.1:$3
cert = $dir/clientonly.pem
key = $dir/clientonly.key
exec = /bin/cat

[tls11]
accept = 127.0.0.1:$4
cert = $dir/server.pem
key = $dir/server.key
sslVersionMin = TLSv1.1
sslVersionMax = TLSv1.1
securityLevel = 0
ciphers = DEFAULT@SECLEVEL=0
exec = /bin/cat

[front]
accept = 127.0.0.1:$5
cert = $dir/server.pem
key = $dir/server.key
connect = 127.0.0.1:$6
CONF

printf 'Port %s\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\nLogLevel Critical\n' \
    "$6" > tinyproxy.conf
if [ "$(id -u)" = 0 ]; then
    printf 'User nobody\nGroup nogroup\n' >> tinyproxy.conf
fi
tinyproxy -d -c "$dir/tinyproxy.conf" >/dev/null 2>&1 &
echo $! > tinyproxy.pid

stunnel4 stunnel.conf

# nghttpx reads Debian's configuration unless given one (a second instance then dies).
: > nghttpx.conf
nghttpx --conf="$dir/nghttpx.conf" -s --frontend="127.0.0.1,$7" --backend="127.0.0.1,$6" \
    --workers=1 --no-ocsp --frontend-http2-window-size=6M \
    --frontend-http2-connection-window-size=15M --backend-connections-per-host=1024 \
    server.key server.pem >nghttpx.log 2>&1 &
echo $! > nghttpx.pid

for port in "$@"; do
    i=0
    until python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 1).close()" 2>/dev/null; do
        i=$((i + 1))
        if [ $i -ge 200 ]; then
            echo "TLS peer did not listen on $port" >&2
            cat stunnel.log >&2 || true
            stop
            exit 1
        fi
        sleep 0.1
    done
done
printf 'good=%s\nselfsigned=%s\nclientonly=%s\ntls11=%s\nfront=%s\nh2=%s\n' \
    "$1" "$2" "$3" "$4" "$5" "$7" > ports
