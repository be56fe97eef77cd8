#!/usr/bin/env bash
# Inside a private D-Bus session: start gnome-keyring's Secret Service with an
# unlocked login keyring, run the given command, then stop exactly that daemon.
set -u
printf 'quorvel-test' > "$HOME/.keyring-pw"
gnome-keyring-daemon --foreground --unlock --components=secrets \
    < "$HOME/.keyring-pw" > "$HOME/keyring.log" 2>&1 &
keyring=$!
trap 'kill "$keyring" 2>/dev/null; wait "$keyring" 2>/dev/null' EXIT
for _ in $(seq 200); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
    kill -0 "$keyring" 2>/dev/null || { cat "$HOME/keyring.log" >&2; exit 1; }
    sleep 0.05
done
"$@"
