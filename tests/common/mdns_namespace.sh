#!/bin/bash
# Runs a command inside a fresh network and mount namespace that has its own system bus
# and an avahi-daemon answering on loopback only, so mDNS tests never reach a real
# network and never meet another test's daemon.
#   usage: mdns_namespace.sh command [arguments...]   (as root)
# The command sees LUMORA_MDNS_NAMESPACE=1. Its exit status is the script's.
set -u
if [ -z "${LUMORA_MDNS_NAMESPACE:-}" ]; then
  export LUMORA_MDNS_NAMESPACE=1
  exec unshare --net --mount --propagation private -- "$0" "$@"
fi

work=$(mktemp -d)
bus_pid=
cleanup() {
  avahi-daemon -k >/dev/null 2>&1
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
# Only the bus and the daemon's folders are private; the rest of /run stays visible.
mkdir -p /run/dbus /run/avahi-daemon
mount -t tmpfs tmpfs /run/dbus
mount -t tmpfs tmpfs /run/avahi-daemon
bus_pid=$(dbus-daemon --system --fork --nopidfile --print-pid) || exit 97

cat >"$work/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[publish]
publish-workstation=no
CONF
avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot -D >"$work/avahi.log" 2>&1 || {
  cat "$work/avahi.log" >&2
  exit 98
}

# The daemon is ready when it reports state 2 (running: its host name established).
ready=
for _ in $(seq 200); do
  if dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState \
      2>/dev/null | grep -q "int32 2"; then
    ready=1
    break
  fi
  sleep 0.05
done
[ -n "$ready" ] || { echo "avahi-daemon did not start" >&2; exit 99; }

export AVAHI_COMPAT_NOWARN=1
"$@"
