#!/usr/bin/env bash
# The benchmark harness's adapter for floor_proxy.c, the least-work tunnel proxy that the helper's
# CPU per tunnel is measured against (how to run it: the comment at the top of floor_proxy.c).
# It serves HTTP CONNECT and SOCKS5 on one port, with the harness's inbound login, so the load
# tool has the same exchange with it as with the helper. FLOOR_NO_LOGIN=1 drops the inbound login.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
run=${BENCH_RUN_DIR:?BENCH_RUN_DIR is set by the harness}
die() { echo "$*" >&2; exit 1; }

case "${1:-}" in
start)
    case "$BENCH_UP_TYPE" in
    socks5 | http) ;;
    *) echo "unsupported: floor_proxy has no $BENCH_UP_TYPE upstream" >&2; exit 3 ;;
    esac
    cc -O2 -o "$run/floor_proxy" "$here/floor_proxy.c" || die "floor_proxy.c did not compile"
    user=$BENCH_LOCAL_USER pass=$BENCH_LOCAL_PASS
    if [ "${FLOOR_NO_LOGIN:-}" = 1 ]; then user='' pass=''; fi
    FLOOR_UP_USER=$BENCH_UP_USER FLOOR_UP_PASS=$BENCH_UP_PASS FLOOR_USER=$user FLOOR_PASS=$pass \
        setsid "$run/floor_proxy" "$BENCH_PORT" "$BENCH_UP_TYPE" "$BENCH_UP_HOST" "$BENCH_UP_PORT" \
        >"$run/floor_proxy.log" 2>&1 </dev/null &
    echo $! >"$run/floor_proxy.bgpid"
    up=0
    for _ in $(seq 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$BENCH_PORT") 2>/dev/null; then up=1; break; fi
        kill -0 "$(cat "$run/floor_proxy.bgpid")" 2>/dev/null || break
        sleep 0.1
    done
    [ $up = 1 ] || die "floor_proxy did not start: $(tail -1 "$run/floor_proxy.log")"
    echo "PORT=$BENCH_PORT"; echo "USER=$user"; echo "PASS=$pass"
    echo "PID=$(cat "$run/floor_proxy.bgpid")"; echo "PROTOCOLS=http,socks5"
    echo "VERSION=floor_proxy $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?')"
    ;;
stop)
    f=$run/floor_proxy.bgpid
    [ -f "$f" ] || exit 0
    pid=$(cat "$f")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$f"
    ;;
*) die "usage: $0 start|stop" ;;
esac
