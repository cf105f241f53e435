#!/bin/sh
# Double-click in Finder: stops the helper, removes this user's browser registration and
# start-on-login entry, then the program files beside this script. The settings folder
# (local access key and log) stays, as after any uninstall.
here=$(cd "$(dirname "$0")" && pwd)
"$here/VarnockConnectHelper" --uninstall
rm -f "$here/VarnockConnectHelper" "$here/vkchelper-host" "$here/uninstall.command"
echo "Varnock Connect Helper is removed. You can close this window."
