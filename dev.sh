#!/usr/bin/env bash
# Quorvel developer commands. Each installs the Debian/Ubuntu packages it needs
# (apt-get, non-interactive) before it builds.
#
#   ./dev.sh demo            build, start local mail servers with sample mail, run the client
#   ./dev.sh test [args]     build and run the whole test suite (args go to ctest)
#   ./dev.sh build           configure and build into build/ (programs in build/bin/)
#   ./dev.sh bench [name]    build and run the benchmarks (or one of them) against local servers
#   ./dev.sh servers         start the local mail servers and a private keyring, print their
#                            settings and wait (Ctrl-C stops them)
#   ./dev.sh format          reformat the C++ sources with clang-format
#   ./dev.sh fuzz [target] [seconds]
#                            build the fuzz targets (clang, sanitisers) and run each, or
#                            the one named, for the given seconds (default 60)
#   ./dev.sh deps            install the packages only
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD=${QUORVEL_BUILD_DIR:-$ROOT/build}
TESTENV=$ROOT/testenv

BUILD_PKGS="cmake ninja-build ccache g++ pkg-config qt6-base-dev qt6-base-dev-tools
 qt6-webengine-dev qt6-webengine-dev-tools qt6-svg-dev qtkeychain-qt6-dev qcoro-qt6-dev
 libgmime-3.0-dev rapidjson-dev libgl-dev libx11-dev libxcb1-dev fonts-dejavu-core
 libgumbo-dev libhunspell-dev libsqlite3-dev libstemmer-dev"
# Qt's own dialogs speak Russian with qt6-translations-l10n. The desktop test runs the
# program on Xvfb, bare and under openbox, and drives it with xdotool.
# Cyrus IMAP, the tests' second IMAP server, is unpacked from its debs by
# testenv/cyrus.sh (installing it would replace Dovecot); it needs the libraries and
# SASL tools of the second line.
RUN_PKGS="dovecot-imapd dovecot-lmtpd python3-aiosmtpd openssl gnome-keyring dbus-bin
 libical3 libxapian30 sasl2-bin libsasl2-modules db5.3-util
 dbus-daemon libsecret-1-0 xvfb xauth openbox xdotool x11-utils qt6-translations-l10n
 hunspell-ru hunspell-en-us"
TEST_PKGS="clang-format g++-mingw-w64-x86-64
 clang-14 libclang-rt-14-dev"

log() { printf '\033[1m== %s\033[0m\n' "$*" >&2; }
die() { printf 'dev.sh: %s\n' "$*" >&2; exit 1; }

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs whatever of the given packages is missing.
ensure_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing: ${missing[*]}"
    # The packaged Dovecot service must not start on the host: policy-rc.d keeps it down.
    local tmp_policy=
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        as_root sh -c 'printf "#!/bin/sh\nexit 101\n" > /usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d'
        tmp_policy=1
    fi
    local rc=0
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 update -qq || rc=$?
    if [ $rc = 0 ]; then
        as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 \
            install -y -qq --no-install-recommends "${missing[@]}" || rc=$?
    fi
    [ -n "$tmp_policy" ] && as_root rm -f /usr/sbin/policy-rc.d
    [ $rc = 0 ] || die "apt-get failed ($rc)"
}

cmd_deps() {
    # shellcheck disable=SC2086
    ensure_packages $BUILD_PKGS $RUN_PKGS $TEST_PKGS
    ensure_cyrus
}

# Downloads and unpacks Cyrus into its cache directory when it is not there yet.
ensure_cyrus() {
    as_root "$TESTENV/cyrus.sh" check && return 0
    log "fetching Cyrus IMAP (unpacked into a cache, not installed)"
    as_root "$TESTENV/cyrus.sh" fetch || die "fetching Cyrus failed"
}

cmd_build() {
    # shellcheck disable=SC2086
    ensure_packages $BUILD_PKGS
    if [ ! -f "$BUILD/build.ninja" ]; then
        log "configuring $BUILD"
        cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    log "building"
    cmake --build "$BUILD" -- -j"$(nproc)"
}

# ---- local mail servers and the private secret service ----

SERVERS_DIR=
stop_servers() {
    if [ -n "$SERVERS_DIR" ] && [ -d "$SERVERS_DIR" ]; then
        as_root "$TESTENV/stop.sh" "$SERVERS_DIR" >/dev/null 2>&1 || true
    fi
    SERVERS_DIR=
}

port_busy() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# Starts Dovecot and the SMTP server on loopback in a fresh temporary directory and
# exports their settings (the variables of mailtest.env). A free port range is picked.
start_servers() {
    local base env= p busy
    # Several runs may share the machine: take the first port range that is free
    # (and the next one when another run took it in the meantime).
    for base in ${PORT_BASE:-} 10000 20000 30000 40000 50000; do
        busy=
        for p in 80 143 993 1143 1993 2143 2993 25 465 587 588; do
            if port_busy 127.0.0.1 $((base + p)); then busy=1; break; fi
        done
        [ -n "$busy" ] && continue
        log "starting mail servers (ports $base+)"
        env=$(as_root env PORT_BASE="$base" "$TESTENV/start.sh" 2>/dev/null) && break
        env=
    done
    [ -n "$env" ] || die "the mail servers did not start"
    SERVERS_DIR=$(dirname "$env")
    trap stop_servers EXIT
    trap 'exit 130' INT TERM
    set -a
    # shellcheck disable=SC1090
    . "$env"
    set +a
    export MAILTEST_ENV=$env
}

# Runs a command inside a private D-Bus session with an unlocked gnome-keyring
# (the Secret Service) and a throw-away HOME.
with_keyring() {
    local home
    home=$(mktemp -d /tmp/quorvel-keyring.XXXXXX)
    HOME=$home XDG_DATA_HOME=$home/share XDG_RUNTIME_DIR=$home XDG_CONFIG_HOME=$home/config \
        dbus-run-session -- "$TESTENV/with-keyring.sh" "$@"
    local rc=$?
    rm -rf "$home"
    return $rc
}

cmd_test() {
    cmd_deps
    cmd_build
    start_servers
    export QUORVEL_REQUIRE_TESTENV=1 QT_QPA_PLATFORM=offscreen
    [ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
    log "running tests"
    local rc=0
    with_keyring ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" "$@" || rc=$?
    stop_servers
    return $rc
}

cmd_bench() {
    cmd_deps
    cmd_build
    start_servers
    export QT_QPA_PLATFORM=offscreen
    [ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
    local b rc=0
    for b in "$BUILD"/bin/bench_*; do
        [ -n "${1:-}" ] && [ "$(basename "$b")" != "bench_$1" ] && [ "$(basename "$b")" != "$1" ] && continue
        log "$(basename "$b")"
        with_keyring "$b" || rc=$?
    done
    stop_servers
    return $rc
}

cmd_servers() {
    cmd_deps
    start_servers
    log "servers up; settings in $MAILTEST_ENV (Ctrl-C stops them)"
    cat "$MAILTEST_ENV"
    with_keyring bash -c 'echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"; sleep infinity' || true
}

# Whether a D-Bus session bus answers (where the desktop's secret store lives).
session_bus_up() {
    [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -S "${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/bus" ] || return 1
    command -v dbus-send >/dev/null || return 1
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetId >/dev/null 2>&1
}

# The demo: the local servers with a realistic mailbox for alice, a fresh data directory
# holding her account, and the client on it. Closing the client stops the servers.
DEMO_DATA=
cmd_demo() {
    cmd_deps
    cmd_build
    start_servers
    log "filling alice's mailbox"
    as_root /usr/bin/python3 "$TESTENV/demo_seed.py" --home "$MAIL_HOME_ALICE" \
        --me "Алиса Петрова <alice@example.test>" >&2
    DEMO_DATA=$(mktemp -d /tmp/quorvel-demo.XXXXXX)
    trap 'stop_servers; rm -rf "$DEMO_DATA"' EXIT
    [ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
    local rc=0
    if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && session_bus_up; then
        demo_client "$DEMO_DATA" || rc=$?
    elif [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
        # A display without a session bus (a bare X server, a remote shell): the
        # password needs a secret store, so the demo brings its own.
        log "no D-Bus session: the demo uses a private one with its own keyring"
        with_keyring "$ROOT/dev.sh" demo-client "$DEMO_DATA" || rc=$?
    else
        # No desktop: a private D-Bus session and keyring, and a virtual display.
        log "no desktop session: the client runs on a virtual display (Xvfb)"
        with_keyring "$ROOT/dev.sh" demo-client "$DEMO_DATA" || rc=$?
    fi
    log "client closed ($rc); stopping the servers"
    stop_servers
    return $rc
}

# Inside the demo's session: adds alice's account to the data directory, runs the
# client on it and, afterwards, takes the account's password out of the secret store.
demo_client() {
    local data=$1 bin=$BUILD/bin rc=0
    log "adding alice@example.test to $data"
    printf '%s\n' "$PASS_ALICE" | "$bin/quorvel-diag" add-account --data "$data" \
        --email alice@example.test --name "Алиса Петрова" --login "$USER_ALICE" \
        --imap "$MAILTEST_HOST:$IMAPS_PORT:ssl" --smtp "$MAILTEST_HOST:$SUBMISSION_PORT:starttls" \
        --allow-bad-certificate >/dev/null || {
        log "the account could not be added (see above); the client is not started"
        return 1
    }
    if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
        log "starting the client (close its window to end the demo)"
        QUORVEL_DATA=$data "$bin/quorvel" || rc=$?
    else
        # Nobody can look at a virtual display: pictures of the main screens show what
        # the client looks like.
        local shots=$BUILD/demo-screenshots
        log "no display: the client runs on a virtual display (Xvfb) that nobody can see"
        log "saving screenshots of the main screens (light and dark, wide and narrow)"
        QUORVEL_DATA=$data xvfb-run -a -s "-screen 0 1600x1000x24" \
            "$bin/quorvel-screenshots" "$shots" >/dev/null || rc=$?
        [ $rc = 0 ] || { log "the screenshots failed ($rc)"; return $rc; }
        log "screenshots saved in $shots"
        log "the client keeps running on the virtual display; press Ctrl-C to end the demo"
        QUORVEL_DATA=$data xvfb-run -a -s "-screen 0 1600x1000x24" "$bin/quorvel" || rc=$?
    fi
    "$bin/quorvel-diag" remove-account --data "$data" --email alice@example.test \
        >/dev/null 2>&1 || true
    return $rc
}

cmd_format() {
    # shellcheck disable=SC2086
    ensure_packages clang-format
    find "$ROOT/src" "$ROOT/host" "$ROOT/tools" "$ROOT/tests" "$ROOT/bench" \
        \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 clang-format -i
}

cmd_fuzz() {
    # shellcheck disable=SC2086
    ensure_packages $BUILD_PKGS libgumbo-dev clang-14 libclang-rt-14-dev ninja-build ccache
    local targets=
    if [ -n "${1:-}" ]; then targets="-DTARGETS=fuzz_${1#fuzz_}"; fi
    cmake -DSOURCE_DIR="$ROOT" -DBUILD_DIR="$BUILD/fuzz" -DSECONDS="${2:-60}" $targets \
        -P "$ROOT/fuzz/run.cmake"
}

case "${1:-}" in
    demo) shift; cmd_demo "$@" ;;
    demo-client) shift; demo_client "$@" ;;
    test) shift; cmd_test "$@" ;;
    build) shift; cmd_build "$@" ;;
    bench) shift; cmd_bench "$@" ;;
    servers) shift; cmd_servers "$@" ;;
    format) shift; cmd_format "$@" ;;
    deps) shift; cmd_deps "$@" ;;
    fuzz) shift; cmd_fuzz "$@" ;;
    *) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
