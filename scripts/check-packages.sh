#!/usr/bin/env bash
# Checks the packages as a user would meet them, with the real tools:
#   check-packages.sh deb <file.deb>
#       lintian (no errors), the contents, then dpkg installs it on this machine (as root):
#       launcher, manifests, man page and the program's names are checked. With helpers of
#       two users running (one installed per user, with start-on-login), apt removes it:
#       the helpers must have quit and no manifest may be left pointing at the gone
#       program; installed again, it is purged with a helper running and must leave nothing
#       behind.
#   check-packages.sh windows <installer.exe> <portable.zip>
#       the zip's contents; the installer runs silently under Wine in a throwaway prefix:
#       files, Start-menu entry, HKCU uninstall entry, native-messaging keys and Run value
#       appear and the helper starts; the silent uninstall removes them all and leaves the
#       config folder's key and log.
# Prints "N passed, N failed" and exits non-zero on any failure.
set -uo pipefail

passed=0
failed=0
check() {  # check <description> <command...>
    local what=$1
    shift
    if "$@" >/dev/null 2>&1; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $what" >&2
    fi
}
# Polls a command for up to $1 seconds.
within() {
    local limit=$1
    shift
    local end=$((SECONDS + limit))
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < end)) || return 1
        sleep 0.5
    done
}
finish() {
    echo "$passed passed, $failed failed"
    ((failed == 0))
}

host=com.varnock.connect_helper
origin=chrome-extension://mhgkapbnlcefojdikpmanbhegcfoldji/
manifest_dirs=(/etc/opt/chrome/native-messaging-hosts /etc/chromium/native-messaging-hosts
    /etc/opt/edge/native-messaging-hosts)

check_deb() {
    local deb=$1 name version
    name=$(dpkg-deb -f "$deb" Package)
    version=$(dpkg-deb -f "$deb" Version)
    check "package name" test "$name" = varnock-connect-helper
    check "version 1.0.1 in the file name" grep -q "_${version}_" <<<"$(basename "$deb")"

    local out
    out=$(lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" 2>&1)
    local rc=$?
    echo "$out" | sed 's/^/lintian: /'
    check "lintian reports no errors" test "$rc" = 0
    check "lintian has no E: line" bash -c '! grep -q "^E: " <<<"$1"' _ "$out"

    local contents
    contents=$(dpkg-deb --contents "$deb")
    for f in ./usr/lib/varnock-connect-helper/VarnockConnectHelper \
        "./usr/lib/varnock-connect-helper/vkchelper-host -> VarnockConnectHelper" \
        "./usr/bin/VarnockConnectHelper -> ../lib/varnock-connect-helper/VarnockConnectHelper" \
        "./usr/bin/varnock-connect-helper -> ../lib/varnock-connect-helper/VarnockConnectHelper" \
        ./usr/share/applications/varnock-connect-helper.desktop \
        ./usr/share/icons/hicolor/48x48/apps/varnock-connect-helper.png \
        ./usr/share/icons/hicolor/256x256/apps/varnock-connect-helper.png \
        ./usr/share/doc/varnock-connect-helper/copyright \
        ./usr/share/man/man1/VarnockConnectHelper.1.gz \
        "./usr/share/man/man1/varnock-connect-helper.1.gz -> VarnockConnectHelper.1.gz"; do
        check "package holds $f" grep -qF -- "$f" <<<"$contents"
    done
    # The browsers' folders hold links to the manifest beside the program: removing the
    # package removes them (a file under /etc would be kept as the administrator's).
    for d in "${manifest_dirs[@]}"; do
        check "package links .$d/$host.json to the manifest beside the program" grep -qF -- \
            ".$d/$host.json -> /usr/lib/varnock-connect-helper/$host.json" <<<"$contents"
    done
    check "package has no conffiles" bash -c "! dpkg-deb --info '$deb' conffiles"
    local tmpctl
    tmpctl=$(mktemp -d)
    dpkg-deb --control "$deb" "$tmpctl"
    for script in prerm postrm; do
        check "package $script is a valid shell script" sh -n "$tmpctl/$script"
    done
    rm -rf "$tmpctl"

    dpkg --purge "$name" >/dev/null 2>&1 || true
    check "dpkg installs it" dpkg -i "$deb"
    local real=/usr/lib/varnock-connect-helper/VarnockConnectHelper
    for d in "${manifest_dirs[@]}"; do
        local m=$d/$host.json
        check "$m names the host" python3 -c '
import json, sys
m = json.load(open(sys.argv[1]))
assert m["name"] == "com.varnock.connect_helper" and m["type"] == "stdio", m
assert m["allowed_origins"] == [sys.argv[3]], m
assert m["path"] == sys.argv[2], m' "$m" /usr/lib/varnock-connect-helper/vkchelper-host "$origin"
    done
    check "the host path is executable" test -x /usr/lib/varnock-connect-helper/vkchelper-host
    check "binary is stripped" bash -c "! file -L '$real' | grep -q 'not stripped'"
    check "binary has full RELRO and PIE" bash -c "readelf -d '$real' | grep -q BIND_NOW && readelf -h '$real' | grep -q 'DYN'"
    check "binary has stack protector and fortified calls" bash -c "readelf --dyn-syms -W '$real' | grep -q __stack_chk_fail && readelf --dyn-syms -W '$real' | grep -q '_chk@'"
    check "binary names its debug file" bash -c "readelf -S '$real' | grep -q gnu_debuglink"
    local symbols tmp
    symbols=$(ls "$(dirname "$deb")"/varnock-connect-helper-*-debug-symbols.tar.xz 2>/dev/null | head -1)
    tmp=$(mktemp -d)
    check "debug symbols archive beside the package" tar -xJf "$symbols" -C "$tmp"
    check "its VarnockConnectHelper.debug has line tables" bash -c "readelf -S '$tmp/VarnockConnectHelper.debug' | grep -q debug_line"
    check "the binary's debug link names that file" bash -c "readelf --string-dump=.gnu_debuglink '$real' | grep -q VarnockConnectHelper.debug"
    rm -rf "$tmp"
    check "desktop launcher validates" desktop-file-validate /usr/share/applications/varnock-connect-helper.desktop
    check "launcher starts a program on PATH" bash -c 'command -v "$(sed -n "s/^Exec=//p" /usr/share/applications/varnock-connect-helper.desktop | cut -d" " -f1)"'
    for cmd in VarnockConnectHelper varnock-connect-helper; do
        check "$cmd --version from PATH" bash -c "test \"\$($cmd --version)\" = 'Varnock Connect Helper v1.0.1'"
    done
    # The man page covers every option the help names, the exit statuses, the port and the
    # environment; both names find it.
    local page
    page=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/VarnockConnectHelper.1.gz |
        gzip -d | MANWIDTH=200 man -l -P cat - 2>/dev/null | col -b)
    for word in $(VarnockConnectHelper --help | grep -o -- '--[a-z-]*' | sort -u) -v -h \
        "EXIT STATUS" 17890 VKCH_CONFIG_DIR VKCH_ALLOW_LOCAL_UPSTREAM VKCH_NO_PIPELINE; do
        check "man page names $word" grep -qF -- "$word" <<<"$page"
    done
    for status in 0 1 3; do
        check "man page explains exit status $status" grep -qE "^ +$status +[a-z-]" <<<"$page"
    done
    # The browser starts the host by the manifest's path with the caller's origin: an
    # unknown caller is refused with one frame, which proves the link runs the host mode.
    check "host by its link refuses an unknown caller" bash -c '
        out=$(printf "\x02\x00\x00\x00{}" | VKCH_CONFIG_DIR=$(mktemp -d) \
            /usr/lib/varnock-connect-helper/vkchelper-host chrome-extension://other/ | od -An -c | tr -d " \n")
        grep -q "callernotallowed" <<<"$out"'
    # Through its link the host finds the helper beside the real file and starts it.
    local cfg
    cfg=$(mktemp -d)
    check "host by its link starts the installed helper and answers" env VKCH_CONFIG_DIR="$cfg" python3 -c '
import json, struct, subprocess, sys
msg = json.dumps({"cmd": "status"}).encode()
r = subprocess.run([sys.argv[1], sys.argv[2]], input=struct.pack("<I", len(msg)) + msg,
                   capture_output=True, timeout=60)
n = struct.unpack("<I", r.stdout[:4])[0]
reply = json.loads(r.stdout[4:4 + n])
assert r.returncode == 0 and reply.get("ok") is True and reply.get("version") == "1.0.1", reply
' /usr/lib/varnock-connect-helper/vkchelper-host "$origin"
    VKCH_CONFIG_DIR="$cfg" VarnockConnectHelper --quit >/dev/null 2>&1
    rm -rf "$cfg"

    # Removal with helpers running: root's, started by hand, and another user's, installed
    # for that user with start-on-login. Both must be asked to quit (they remove their state
    # file and log "stopped") before the program goes.
    local top other_cfg root_cfg entry
    top=$(mktemp -d)
    chmod 755 "$top"
    mkdir -p "$top/home" "$top/root-cfg"
    chown 65534:65534 "$top/home"
    root_cfg=$top/root-cfg
    other_cfg=$top/home/.config/Varnock/ConnectHelper
    entry=$top/home/.config/autostart/VarnockConnectHelper.desktop
    as_other() {
        setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$top/home" \
            XDG_CONFIG_HOME="$top/home/.config" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
            "$@"
    }
    start_root_helper() {
        VKCH_CONFIG_DIR="$root_cfg" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
            setsid VarnockConnectHelper --background </dev/null >/dev/null 2>&1 &
        within 30 env VKCH_CONFIG_DIR="$root_cfg" VarnockConnectHelper --status
    }
    helper_quit() {  # helper_quit <config dir> <pid>: it ended through its own shutdown
        ! readlink "/proc/$2/exe" >/dev/null 2>&1 && test ! -e "$1/state.json" &&
            grep -q " stopped$" "$1/helper.log"
    }
    pid_of() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$1/state.json"; }

    check "another user installs it for themselves" as_other VarnockConnectHelper --install
    check "that user's helper answers right after install" as_other VarnockConnectHelper --status
    check "that user's start-on-login entry names the program in TryExec" \
        grep -qx "TryExec=$real" "$entry"
    check "root's helper runs" start_root_helper
    local other_pid root_pid
    other_pid=$(pid_of "$other_cfg" 2>/dev/null)
    root_pid=$(pid_of "$root_cfg" 2>/dev/null)
    check "apt removes it" apt-get remove -y "$name"
    check "remove stopped the other user's helper" within 10 helper_quit "$other_cfg" "$other_pid"
    check "remove stopped root's helper" within 10 helper_quit "$root_cfg" "$root_pid"
    for d in "${manifest_dirs[@]}"; do
        check "remove removes $d/$host.json" bash -c "test ! -e '$d/$host.json' && test ! -L '$d/$host.json'"
    done
    check "remove removes the program" test ! -e "$real"
    check "a start-on-login entry left in a home names a program that is gone (TryExec)" \
        bash -c "test -f '$entry' && test ! -e \"\$(sed -n 's/^TryExec=//p' '$entry')\""

    rm -f "$root_cfg/helper.log"
    check "dpkg installs it again" dpkg -i "$deb"
    check "root's helper runs again" start_root_helper
    root_pid=$(pid_of "$root_cfg" 2>/dev/null)
    check "apt purges it" apt-get purge -y "$name"
    check "purge stopped root's helper" within 10 helper_quit "$root_cfg" "$root_pid"
    for d in "${manifest_dirs[@]}"; do
        check "purge removes $d/$host.json" bash -c "test ! -e '$d/$host.json' && test ! -L '$d/$host.json'"
    done
    check "purge removes the program" test ! -e /usr/lib/varnock-connect-helper
    for cmd in VarnockConnectHelper varnock-connect-helper; do
        check "purge removes $cmd from PATH" test ! -L "/usr/bin/$cmd"
    done
    check "dpkg knows nothing of it after purge" bash -c "! dpkg -s '$name'"
    rm -rf "$top"
}

check_windows() {
    local installer=$1 zip=$2
    check "installer name carries the version" grep -q -- "-1.0.1-" <<<"$(basename "$installer")"
    check "zip name carries the version" grep -q -- "-1.0.1-" <<<"$(basename "$zip")"
    local listing top
    listing=$(unzip -Z1 "$zip")
    top=$(basename "$zip" .zip)
    for f in VarnockConnectHelper.exe vkchelper-host.exe LICENSE THIRD-PARTY-NOTICES.txt README.md; do
        check "zip holds $top/$f" grep -qx -- "$top/$f" <<<"$listing"
    done
    check "debug symbols archive beside the installer" bash -c "tar -tJf '$(dirname "$installer")'/*-win64-debug-symbols.tar.xz | grep -qx VarnockConnectHelper.exe.debug"

    export WINEPREFIX
    WINEPREFIX=$(realpath -m "$(dirname "$installer")/../wineprefix-packages")
    export WINEDEBUG=-all
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineserver -p
    wine cmd /c exit >/dev/null 2>&1 || true
    local user_dir
    user_dir=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -1)
    local dir="$user_dir/AppData/Local/Programs/Varnock Connect Helper"
    local link="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Varnock Connect Helper.lnk"
    local cfg="$user_dir/AppData/Roaming/Varnock/ConnectHelper"
    local uninst='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VarnockConnectHelper'
    local run='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
    local keys=('HKCU\Software\Google\Chrome\NativeMessagingHosts\com.varnock.connect_helper'
        'HKCU\Software\Microsoft\Edge\NativeMessagingHosts\com.varnock.connect_helper'
        'HKCU\Software\Chromium\NativeMessagingHosts\com.varnock.connect_helper'
        'HKCU\Software\BraveSoftware\Brave-Browser\NativeMessagingHosts\com.varnock.connect_helper')
    reg() { wine reg query "$@" 2>/dev/null | tr -d '\r'; }

    check "silent install succeeds" wine "$installer" /S
    for f in VarnockConnectHelper.exe vkchelper-host.exe Uninstall.exe LICENSE \
        THIRD-PARTY-NOTICES.txt README.md $host.json; do
        check "installed $f" test -f "$dir/$f"
    done
    check "Start-menu shortcut" test -f "$link"
    local entry
    entry=$(reg "$uninst")
    echo "$entry" | sed 's/^/uninstall entry: /'
    for want in "DisplayName    REG_SZ    Varnock Connect Helper" \
        "DisplayVersion    REG_SZ    1.0.1" "Publisher    REG_SZ    Varnock" \
        "DisplayIcon    REG_SZ    C:\\users\\" "EstimatedSize    REG_DWORD    0x" \
        "UninstallString    REG_SZ    \"C:\\users\\" "QuietUninstallString    REG_SZ    \"C:\\users\\" \
        "NoModify    REG_DWORD    0x1" "NoRepair    REG_DWORD    0x1"; do
        check "uninstall entry: $want" grep -qiF -- "$want" <<<"$entry"
    done
    check "uninstall entry: quiet command ends in /S" grep -qE 'QuietUninstallString.*Uninstall\.exe" /S$' <<<"$entry"
    for k in "${keys[@]}"; do
        check "$k names the manifest" grep -qiF "Programs\\Varnock Connect Helper\\$host.json" <<<"$(reg "$k" /ve)"
    done
    check "Run value starts the helper in the background" grep -qiF 'VarnockConnectHelper.exe" --background' <<<"$(reg "$run" /v VarnockConnectHelper)"
    check "install started the helper" within 60 test -f "$cfg/state.json"

    wine "$dir/Uninstall.exe" /S
    # The uninstaller hands over to a copy of itself and returns at once: wait for its end.
    check "silent uninstall removes the uninstall entry" within 120 bash -c "! wine reg query '$uninst' >/dev/null 2>&1"
    check "uninstall removes the program folder" within 30 test ! -e "$dir"
    check "uninstall removes the shortcut" test ! -e "$link"
    for k in "${keys[@]}"; do
        check "uninstall removes $k" bash -c "! wine reg query '$k' >/dev/null 2>&1"
    done
    # The prefix had no browser: the keys registering made above the host keys were empty
    # and go too.
    for k in 'HKCU\Software\Google' 'HKCU\Software\Microsoft\Edge' 'HKCU\Software\Chromium' \
        'HKCU\Software\BraveSoftware'; do
        check "uninstall leaves no empty $k" bash -c "! wine reg query '$k' >/dev/null 2>&1"
    done
    check "uninstall removes the Run value" bash -c "! wine reg query '$run' /v VarnockConnectHelper >/dev/null 2>&1"
    check "uninstall stopped the helper" test ! -e "$cfg/state.json"
    check "the local access key stays" test -s "$cfg/local-access-key"
    check "the log stays" test -f "$cfg/helper.log"
    wineserver -k || true
}

case "${1:-}" in
    deb) check_deb "$2" ;;
    windows) check_windows "$2" "$3" ;;
    *)
        echo "usage: $0 deb <file.deb> | windows <installer.exe> <portable.zip>" >&2
        exit 2
        ;;
esac
finish
