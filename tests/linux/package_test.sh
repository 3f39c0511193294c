#!/usr/bin/env bash
# Checks the Debian package DEB as Debian's own checker and a software centre would, then installs
# it as a system package, checks it, and removes it again:
#   - its file name carries the version of project() in CMakeLists.txt and the architecture of its
#     control file;
#   - `lintian --pedantic` with info and experimental tags reports no tag at all;
#   - what it holds passes tests/linux/install_test.sh (desktop entry, metainfo, `appstreamcli
#     compose` on it, icons, manual page, copyright, changelog);
#   - its Depends field names the package of every library its program links, the package of that
#     architecture that holds the library here;
#   - `apt-get install` takes it without downloading (its dependencies are installed already);
#   - `dpkg -L` lists exactly the program, the desktop entry, the metainfo, the icons, the manual
#     page, the copyright file and the changelog, under /usr;
#   - /usr/bin/quorin opens its 480 x 325 window under a private X server and ends with status 0
#     on Esc;
#   - `apt-get remove` leaves none of its files and none of the folders the install made.
# The installation changes the machine's installed packages, so it runs only as root, only for a
# package of this machine's architecture (another's program would not run from /usr/bin), and never
# where quorin or a file of its is there already: it would replace that, then remove it. The checks
# before it run for anyone.
#
# Usage: tests/linux/package_test.sh DEB
set -euo pipefail

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "usage: $0 DEB" >&2
    exit 2
fi
deb=$(realpath "$1")
cd "$(dirname "$0")/../.."

say() { echo "package test: $*"; }
fail() {
    echo "package test: FAILED: $*" >&2
    exit 1
}

version=$(sed -n 's/^project(quorin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(basename "$deb")" = "quorin_${version}_$arch.deb" ] ||
    fail "$(basename "$deb") is not named quorin_${version}_$arch.deb"

# Every tag lintian knows, down to the pedantic and experimental ones; a tag the package overrides
# (with its reason, in /usr/share/lintian/overrides/quorin; none needs one today) is not shown. lintian warns on
# stderr when run as root; only tags count, not the "N:" lines that explain them.
say "lintian"
tags=$(lintian --info --display-info --pedantic --display-experimental "$deb" 2>/dev/null |
    grep -E '^[A-Z]: ' | grep -v '^N: ' || true)
[ -z "$tags" ] || fail "lintian reports: $tags"

unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
trap 'rm -rf "$unpacked"' EXIT
tests/linux/install_test.sh --root "$unpacked" ||
    fail "the package's files do not pass tests/linux/install_test.sh"

# owner_of PATH: the package that installed PATH (dpkg may know a library by its /lib or its
# /usr/lib path).
owner_of() {
    local path=$1
    dpkg -S "$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null
}
# Each library the program links, where the dynamic loader of its architecture finds it here: in
# the architecture's multiarch folder (this machine's, or one that multiarch installed beside it).
say "Depends"
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
depends=" $(dpkg-deb -f "$deb" Depends | tr ',' ' ') "
while read -r library; do
    path=""
    for folder in /usr/lib/"$multiarch" /lib/"$multiarch"; do
        [ -e "$folder/$library" ] && path=$folder/$library && break
    done
    [ -n "$path" ] || fail "no $library for $arch in /usr/lib/$multiarch or /lib/$multiarch"
    package=$(owner_of "$path" | head -n 1 | cut -d: -f1)
    [ -n "$package" ] || fail "no package owns $path"
    [[ $depends == *" $package "* ]] || fail "Depends:$depends does not name $package, which holds $library"
done < <(readelf -d "$unpacked/usr/bin/quorin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
rm -rf "$unpacked"
trap - EXIT

if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    say "SKIPPED the installation: the package is for $arch, this machine is $(dpkg --print-architecture)"
    say "passed: no lintian tag; its files and its Depends are right"
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    say "SKIPPED the installation: it installs and removes the system package quorin, which needs root"
    exit 0
fi

# Where dpkg knows no package of that name, dpkg-query prints nothing and fails.
status_of_quorin() { dpkg-query -W -f='${db:Status-Status}' quorin 2>/dev/null || true; }
status=$(status_of_quorin)
if [ -n "$status" ] && [ "$status" != not-installed ]; then
    say "SKIPPED: the system package quorin is here already ($status); this test would replace and remove it"
    exit 0
fi

# The package's files, and the folders it brings that are not here yet, as absolute paths.
files=()
folders_made=()
while read -r entry; do
    path=${entry#.}
    case $path in
    / | "") ;;
    */) [ -d "$path" ] || folders_made+=("${path%/}") ;;
    *)
        if [ -e "$path" ]; then
            say "SKIPPED: $path is here already; installing the package would replace it"
            exit 0
        fi
        files+=("$path")
        ;;
    esac
done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t)

# apt_get ARG...: apt-get without questions, waiting for another apt or dpkg to finish; prints
# its output only if it fails.
apt_get() {
    local output
    if ! output=$(DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300 "$@" 2>&1); then
        echo "$output" >&2
        return 1
    fi
}

installed=0
cleanup() {
    if [ "$installed" -eq 1 ]; then
        say "removing the system package quorin after a failure"
        dpkg --purge quorin >/dev/null || true
    fi
}
trap cleanup EXIT

say "installing $deb as the system package quorin; the test removes it again at its end"
installed=1
apt_get install "$deb" ||
    fail "apt-get install $deb failed"
[ "$(status_of_quorin)" = installed ] || fail "quorin is $(status_of_quorin) after apt-get install"
[ "$(dpkg-query -W -f='${Version}' quorin)" = "$version" ] || fail "the installed version is not $version"

id=$(sed -n 's/^set(QUORIN_APP_ID \(.*\))$/\1/p' CMakeLists.txt)
expected=(/usr/bin/quorin /usr/share/applications/"$id".desktop /usr/share/metainfo/"$id".metainfo.xml
    /usr/share/icons/hicolor/{16x16,32x32,48x48,64x64,128x128,256x256}/apps/"$id".png
    /usr/share/icons/hicolor/scalable/apps/"$id".svg /usr/share/man/man1/quorin.1.gz
    /usr/share/doc/quorin/{copyright,changelog.gz})
listed=$(dpkg -L quorin | while read -r path; do [ -d "$path" ] || echo "$path"; done | sort)
[ "$listed" = "$(printf '%s\n' "${expected[@]}" | sort)" ] ||
    fail "dpkg -L quorin lists these files: $(echo "$listed" | tr '\n' ' ')"
[ -x /usr/bin/quorin ] || fail "/usr/bin/quorin is not executable"
[ "$(stat -c %U:%G /usr/bin/quorin)" = root:root ] || fail "/usr/bin/quorin is not owned by root"

# The installed program, from /usr/bin, under a private X server; no sound server, so that the
# test never records the machine's own input.
say "starting /usr/bin/quorin under a private X server"
log=$(mktemp)
if ! scripts/with-xvfb bash -c '
    set -u
    PULSE_SERVER=unix:/nonexistent/quorin-no-server.sock PIPEWIRE_REMOTE=/nonexistent/quorin-no-pipewire \
        timeout -s KILL 30 /usr/bin/quorin 2>"$1" &
    pid=$!
    window=$(timeout -s KILL 10 xdotool search --sync --onlyvisible --name "^quorin$" | head -n 1)
    if [ -z "$window" ]; then
        echo "no window named quorin appeared within 10 s"
        kill "$pid"
        exit 1
    fi
    geometry=$(timeout -s KILL 10 xdotool getwindowgeometry --shell "$window")
    if ! grep -qx WIDTH=480 <<<"$geometry" || ! grep -qx HEIGHT=325 <<<"$geometry"; then
        echo "the window is not 480 x 325: $geometry"
        kill "$pid"
        exit 1
    fi
    timeout -s KILL 10 xdotool windowfocus --sync "$window" key Escape
    status=0
    wait "$pid" || status=$?
    if [ "$status" -ne 0 ]; then
        echo "quorin ended with status $status after Esc"
        exit 1
    fi
' window-check "$log"; then
    echo "quorin's standard error:" >&2
    cat "$log" >&2
    rm -f "$log"
    fail "/usr/bin/quorin did not open its window and close on Esc"
fi
rm -f "$log"

say "removing the system package quorin"
apt_get remove quorin ||
    fail "apt-get remove quorin failed"
installed=0
status=$(status_of_quorin)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "quorin is $status after apt-get remove"
for path in "${files[@]}" "${folders_made[@]}"; do
    [ ! -e "$path" ] || fail "$path is still there after apt-get remove"
done
say "passed: no lintian tag; installed, ran from /usr/bin, closed on Esc with status 0 and removed without a trace"
