#!/usr/bin/env bash
# Cyrus IMAP 3.6 (Debian 12) as the tests' second, strict IMAP server, without root
# and without installing it: its packages conflict with dovecot-imapd (both provide
# imap-server), so the debs are only unpacked into a cache directory.
#
#   cyrus.sh fetch            download + unpack cyrus-common and cyrus-imapd into
#                             $CYRUS_CACHE (default /var/cache/quorvel/cyrus-3.6) once
#   cyrus.sh start DIR        start a private instance in DIR (as nobody when run as
#                             root); prints KEY=VALUE lines for mailtest.env
#   cyrus.sh stop DIR         TERM its master (it takes its children down)
# Runtime packages (from apt, see dev.sh): libical3 libxapian30 sasl2-bin libsasl2-modules
# db5.3-util.
# Environment for start: PORT_BASE (IMAP +2143, IMAPS +2993), POOL_SIZE (pool users).
set -euo pipefail
CACHE=${CYRUS_CACHE:-/var/cache/quorvel/cyrus-3.6}
BIN=$CACHE/root/usr/lib/cyrus/bin

fetch() {
    [ -x "$BIN/imapd" ] && return 0
    command -v apt-get >/dev/null || { echo "cyrus.sh: apt-get is needed to fetch Cyrus" >&2; exit 1; }
    local tmp; tmp=$(mktemp -d)
    # apt's download sandbox user must be able to write here
    chmod 0777 "$tmp"
    (cd "$tmp" && apt-get download -qq cyrus-common cyrus-imapd) || {
        apt-get update -qq && (cd "$tmp" && apt-get download -qq cyrus-common cyrus-imapd)
    }
    rm -rf "$CACHE.new" && mkdir -p "$CACHE.new/root"
    for d in "$tmp"/cyrus-*.deb; do dpkg-deb -x "$d" "$CACHE.new/root"; done
    rm -rf "$tmp"
    if LD_LIBRARY_PATH=$CACHE.new/root/usr/lib/x86_64-linux-gnu ldd "$CACHE.new/root/usr/lib/cyrus/bin/imapd" |
        grep 'not found' >&2; then
        echo "cyrus.sh: libraries missing (apt-get install libical3 libxapian30 sasl2-bin libsasl2-modules)" >&2
        exit 1
    fi
    rm -rf "$CACHE" && mv "$CACHE.new" "$CACHE"
}

start() {
    local RUN=${1:?dir}
    mkdir -p "$RUN"
    RUN=$(cd "$RUN" && pwd)
    if [ "$(id -u)" = 0 ]; then
        # Cyrus' services refuse uid 0: the instance runs as nobody in a directory it owns.
        chown 65534:65534 "$RUN"
        exec setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$RUN" "$0" start "$RUN"
    fi
    [ -x "$BIN/imapd" ] || { echo "cyrus.sh: Cyrus not fetched (cyrus.sh fetch)" >&2; exit 1; }
    local PB=${PORT_BASE:-10000}
    local IMAP_PORT=$((PB + 2143)) IMAPS_PORT=$((PB + 2993))
    mkdir -p "$RUN"/{conf/socket,conf/sieve,spool,tls,log}
    export LD_LIBRARY_PATH=$CACHE/root/usr/lib/x86_64-linux-gnu
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
        -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
        -keyout "$RUN/tls/key.pem" -out "$RUN/tls/cert.pem" 2>/dev/null
    local folders="Drafts | Sent | Trash | Junk | Archive"
    cat > "$RUN/imapd.conf" <<EOF
configdirectory: $RUN/conf
partition-default: $RUN/spool
sievedir: $RUN/conf/sieve
servername: cyrus.example.test
cyrus_user: $(id -un)
cyrus_group: $(id -gn)
admins: cyradmin
allowplaintext: 1
sasl_pwcheck_method: auxprop
sasl_auxprop_plugin: sasldb
sasl_sasldb_path: $RUN/conf/sasldb2
sasl_mech_list: PLAIN LOGIN
tls_server_cert: $RUN/tls/cert.pem
tls_server_key: $RUN/tls/key.pem
autocreate_quota: 0
autocreate_post: 1
autocreate_inbox_folders: $folders
autocreate_subscribe_folders: $folders
lmtp_downcase_rcpt: 1
conversations: 0
failedloginpause: 0
# Seeded mail keeps its raw UTF-8 headers (by default LMTP turns them into "X").
munge8bit: 0
# Mail is kept in directories named after the mailbox, not after its unique id: ids
# drawn alike by two processes (see cyrus_seed.c) once gave two users one INBOX.
mailbox_legacy_dirs: 1
# IDLE sessions look for changes every second (without idled, which a real installation
# runs to tell them at once, the default is once a minute).
imapidlepoll: 1
EOF
    for f in Drafts Sent Trash Junk Archive; do echo "xlist-${f,,}: $f"; done >> "$RUN/imapd.conf"
    local C="-C $RUN/imapd.conf"
    cat > "$RUN/cyrus.conf" <<EOF
START { recover cmd="$BIN/ctl_cyrusdb $C -r" }
SERVICES {
  imap  cmd="$BIN/imapd $C" listen="127.0.0.1:$IMAP_PORT" prefork=2
  imaps cmd="$BIN/imapd -s $C" listen="127.0.0.1:$IMAPS_PORT" prefork=2
  lmtpunix cmd="$BIN/lmtpd $C" listen="$RUN/conf/socket/lmtp" prefork=1
}
EOF
    # The same users and passwords as the Dovecot instances (carol's exercises quoting),
    # loaded in one go: a saslpasswd2 run per pool user would take seconds.
    {
        printf '%s\n' 'alice' 'alice-pass' 'bob' 'bob-pass' 'cyradmin' 'admin-pass' 'carol' 'Pä ss"w\\ord'
        for i in $(seq -w 1 "${POOL_SIZE:-400}"); do printf 'pool%s\npool-pass-%s\n' "$i" "$i"; done
    } | awk 'NR % 2 == 1 { print $0 "\\00cyrus.example.test\\00userPassword"; next } { print }' |
        db_load -T -t hash "$RUN/conf/sasldb2"
    chmod 0640 "$RUN/conf/sasldb2"
    # Each service process draws its own mailbox ids (see cyrus_seed.c).
    cc -shared -fPIC -O2 -o "$RUN/seed.so" "$(dirname "$0")/cyrus_seed.c" -ldl
    LD_PRELOAD=$RUN/seed.so setsid "$BIN/master" $C -M "$RUN/cyrus.conf" -p "$RUN/master.pid" \
        -L "$RUN/log/master.log" </dev/null >/dev/null 2>&1 &
    echo $! > "$RUN/master.pid.launch"
    local ok=
    for _ in $(seq 1000); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$IMAP_PORT") 2>/dev/null; then ok=1; break; fi
        sleep 0.01
    done
    [ -n "$ok" ] || { echo "cyrus.sh: Cyrus did not come up" >&2; tail -20 "$RUN/log/master.log" >&2; exit 1; }
    printf 'CYRUS_DIR=%s\nCYRUS_HOST=127.0.0.1\nCYRUS_IMAP_PORT=%s\nCYRUS_IMAPS_PORT=%s\nCYRUS_CA_CERT=%s\nCYRUS_LMTP=%s\nCYRUS_ADMIN=cyradmin\nCYRUS_ADMIN_PASS=admin-pass\n' \
        "$RUN" "$IMAP_PORT" "$IMAPS_PORT" "$RUN/tls/cert.pem" "$RUN/conf/socket/lmtp"
}

stop() {
    local RUN=${1:?dir} p kids k
    [ -f "$RUN/imapd.conf" ] || return 0
    p=$(cat "$RUN/master.pid.launch" 2>/dev/null) || return 0
    tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null | grep -qF "$RUN/imapd.conf" || return 0
    kids=$(awk -v p="$p" '$4 == p {print $1}' /proc/[0-9]*/stat 2>/dev/null)
    kill -TERM "$p"
    for _ in $(seq 100); do
        [ -d "/proc/$p" ] && [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" != Z ] || break
        sleep 0.05
    done
    for k in $kids; do
        [ -d "/proc/$k" ] && tr '\0' ' ' < "/proc/$k/cmdline" 2>/dev/null | grep -qF "$RUN/imapd.conf" &&
            kill -KILL "$k" 2>/dev/null
    done
    return 0
}

case "${1:-}" in
    fetch) fetch ;;
    check) [ -x "$BIN/imapd" ] ;;
    start) shift; start "$@" ;;
    stop) shift; stop "$@" ;;
    *) sed -n '2,12p' "$0" >&2; exit 2 ;;
esac
