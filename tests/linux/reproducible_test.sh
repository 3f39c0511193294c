#!/usr/bin/env bash
# Checks that scripts/package makes the same bytes from the same source wherever it runs: builds
# each ARTEFACT (a name scripts/package takes: deb, deb-arm64, win64) here, then again in a copy of
# this tree's files (those git tracks or would track) in a scratch folder of another path and
# length, with another umask, time zone and locale, and compares each pair of files with cmp. On a
# difference it shows diffoscope's report, where diffoscope is installed.
#
# Usage: tests/linux/reproducible_test.sh ARTEFACT...
set -euo pipefail

if [ $# -eq 0 ]; then
    echo "usage: $0 ARTEFACT..." >&2
    exit 2
fi
cd "$(dirname "$0")/../.."

say() { echo "reproducible test: $*"; }

say "building $* here"
mapfile -t here < <(scripts/package "$@")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorin-reproducible.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
copy=$scratch/a/longer/path/to/quorin
mkdir -p "$copy"
git ls-files -z --cached --others --exclude-standard | tar -c --null -T - -f - | tar -x -C "$copy"
say "building $* again in $copy"
mapfile -t there < <(cd "$copy" && umask 0002 && TZ=UTC-14 LC_ALL=C.UTF-8 scripts/package "$@")

failures=0
for i in "${!here[@]}"; do
    if cmp -s "${here[$i]}" "${there[$i]}"; then
        say "$(basename "${here[$i]}"): the same bytes"
        continue
    fi
    failures=$((failures + 1))
    echo "reproducible test: FAILED: ${here[$i]} and ${there[$i]} differ" >&2
    if command -v diffoscope >/dev/null; then
        diffoscope --text - "${here[$i]}" "${there[$i]}" >&2 || true
    else
        cmp "${here[$i]}" "${there[$i]}" >&2 || true
        echo "(install diffoscope for a report of what differs)" >&2
    fi
done
[ "$failures" -eq 0 ] || exit 1
say "passed: $* built twice give the same bytes"
