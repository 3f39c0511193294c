#!/usr/bin/env bash
# Checks what a desktop, a software centre and man find of quorin in an installed tree:
#   - /usr/bin/quorin;
#   - the desktop entry <id>.desktop, which desktop-file-validate passes without a word; its icon
#     and window class are the id, and it has keywords;
#   - the AppStream metadata <id>.metainfo.xml, which `appstreamcli validate --pedantic` passes
#     without a word, for this version; and `appstreamcli compose` on the tree lists quorin with
#     its icon at 64 and 128 px;
#   - the icon, <id>.png, at 16, 32, 48, 64, 128 and 256 px, each an RGBA PNG of its own size,
#     and <id>.svg, which librsvg (as the desktop's icon loader) draws as the same picture as the
#     256 px PNG;
#   - the manual page, which man reads without a warning; the copyright file in Debian's
#     machine-readable format with the licence of LICENSE; the changelog, for this version.
#
# Usage: tests/linux/install_test.sh BUILD_DIR SCRATCH_DIR   installs BUILD_DIR under
#            SCRATCH_DIR/root with the prefix /usr (as the package does), then checks it
#        tests/linux/install_test.sh --root ROOT             checks the tree ROOT (an unpacked
#            package)
set -euo pipefail

if [ $# -eq 2 ] && [ "$1" = --root ]; then
    root=$(realpath "$2")
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
elif [ $# -eq 2 ]; then
    scratch=$(realpath -m "$2")
    rm -rf "$scratch"
    mkdir -p "$scratch"
    root=$scratch/root
    DESTDIR=$root cmake --install "$1" --prefix /usr >/dev/null
else
    echo "usage: $0 BUILD_DIR SCRATCH_DIR | --root ROOT" >&2
    exit 2
fi
cd "$(dirname "$0")/../.."

failures=0
fail() {
    echo "install test: FAILED: $*" >&2
    failures=$((failures + 1))
}
# quiet WHAT SAID CMD...: CMD must succeed and print nothing but SAID.
quiet() {
    local what=$1 said=$2 output
    shift 2
    if ! output=$("$@" 2>&1) || [ "$output" != "$said" ]; then
        fail "$what: $output"
    fi
}

version=$(sed -n 's/^project(quorin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
id=$(sed -n 's/^set(QUORIN_APP_ID \(.*\))$/\1/p' CMakeLists.txt)
share=$root/usr/share

[ -x "$root/usr/bin/quorin" ] || fail "no program at /usr/bin/quorin"

entry=$share/applications/$id.desktop
if [ -f "$entry" ]; then
    quiet "desktop-file-validate $id.desktop" "" desktop-file-validate "$entry"
    for line in "Exec=quorin" "Icon=$id" "StartupWMClass=$id" "Type=Application" \
        "Keywords=spectrum;analyser;analyzer;audio;frequency;sound;"; do
        grep -qxF "$line" "$entry" || fail "$id.desktop lacks $line"
    done
else
    fail "no desktop entry $entry"
fi

metainfo=$share/metainfo/$id.metainfo.xml
if [ -f "$metainfo" ]; then
    quiet "appstreamcli validate --pedantic $id.metainfo.xml" "✔ Validation was successful." appstreamcli validate --pedantic --no-net \
        --no-color "$metainfo"
    grep -q "<id>$id</id>" "$metainfo" || fail "the metainfo's id is not $id"
    grep -q "<release version=\"$version\" " "$metainfo" || fail "the metainfo lists no release $version"
else
    fail "no metainfo $metainfo"
fi
# What a software centre's catalogue gets from the tree.
out=$scratch/compose
if appstreamcli compose --no-net --no-color --result-root="$out" --origin=quorin --prefix=/usr "$root" \
    >"$scratch/compose.log" 2>&1; then
    catalogue=$(zcat "$out"/usr/share/swcatalog/xml/quorin.xml.gz)
    grep -q "<id>$id</id>" <<<"$catalogue" || fail "appstreamcli compose lists no $id: $catalogue"
    for size in 64 128; do
        grep -q "<icon type=\"cached\" width=\"$size\" height=\"$size\">$id.png</icon>" <<<"$catalogue" ||
            fail "appstreamcli compose lists no $size px icon: $catalogue"
        [ -f "$out/usr/share/swcatalog/icons/quorin/${size}x$size/$id.png" ] ||
            fail "appstreamcli compose cached no $size px icon"
    done
else
    fail "appstreamcli compose failed: $(cat "$scratch/compose.log")"
fi

# png_size FILE: "WIDTH HEIGHT COLOUR_TYPE" from the PNG's header (colour type 6 is RGBA), or
# nothing when FILE is no PNG.
png_size() {
    [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || return 0
    od -An -tu1 -j 16 -N 10 "$1" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4,
                                               $5 * 16777216 + $6 * 65536 + $7 * 256 + $8, $10 }'
}
for size in 16 32 48 64 128 256; do
    icon=$share/icons/hicolor/${size}x$size/apps/$id.png
    if [ ! -f "$icon" ]; then
        fail "no icon $icon"
    elif [ "$(png_size "$icon")" != "$size $size 6" ]; then
        fail "$icon is not a $size x $size RGBA PNG: $(png_size "$icon")"
    fi
done
# The scalable icon and the 256 px one are one picture: on white, at most 1 % of the pixels differ
# by more than a quarter of full scale (the edges' anti-aliasing; a stroke drawn elsewhere or
# another width moves several times that).
svg=$share/icons/hicolor/scalable/apps/$id.svg
if [ -f "$svg" ]; then
    # ImageMagick's convert: a tool of that name earlier on PATH may be a stand-in for it.
    convert=$(which -a convert | while read -r tool; do
        if "$tool" -version 2>/dev/null | grep -q ImageMagick; then
            echo "$tool"
            break
        fi
    done)
    rsvg-convert -w 256 -h 256 -b white "$svg" -o "$scratch/svg.png"
    "${convert:-convert}" "$share/icons/hicolor/256x256/apps/$id.png" -background white -flatten "$scratch/png.png"
    differing=$(compare -metric AE -fuzz 25% "$scratch/svg.png" "$scratch/png.png" null: 2>&1 || true)
    [[ $differing =~ ^[0-9]+$ ]] && [ "$differing" -le 655 ] ||
        fail "the scalable icon is not the 256 px picture: $differing of 65536 pixels differ"
else
    fail "no scalable icon $svg"
fi

page=$share/man/man1/quorin.1.gz
if [ -f "$page" ]; then
    # man's own check, as lintian runs it: groff says nothing about a well-formed page.
    quiet "man --warnings quorin.1.gz" "" sh -c "LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l '$page' >/dev/null"
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)
    for heading in NAME SYNOPSIS DESCRIPTION KEYS "SOUND INPUT" DIAGNOSTICS ENVIRONMENT "EXIT STATUS"; do
        grep -qx "$heading" <<<"$text" || fail "the manual page has no section $heading"
    done
    grep -q "quorin - real-time audio spectrum analyser" <<<"$text" || fail "the manual page has no NAME line"
    grep -q "quorin $version" <<<"$text" || fail "the manual page is not for version $version"
else
    fail "no manual page $page"
fi

copyright=$share/doc/quorin/copyright
if [ -f "$copyright" ]; then
    head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "the copyright file is not in the machine-readable format"
    grep -qx 'License: MIT' "$copyright" || fail "the copyright file names no MIT licence"
    # The licence's stand-alone paragraph (the last one) holds LICENSE's text from its permission
    # notice on.
    [ "$(awk '/^License: MIT$/ { from = NR } { line[NR] = $0 } END { for (i = from + 1; i <= NR; i++) print line[i] }' \
        "$copyright" | sed 's/^ //; s/^\.$//')" = \
        "$(sed -n '/^Permission is hereby granted/,$p' LICENSE)" ] ||
        fail "the copyright file's licence text is not LICENSE's"
else
    fail "no copyright file $copyright"
fi
changelog=$share/doc/quorin/changelog.gz
if [ -f "$changelog" ]; then
    [ "$(zcat "$changelog" | head -n 1)" = "quorin ($version) unstable; urgency=medium" ] ||
        fail "the changelog's latest entry is not for version $version"
else
    fail "no changelog $changelog"
fi

if [ "$failures" -gt 0 ]; then
    exit 1
fi
echo "install test: passed: program, desktop entry, metainfo, icons, manual page, copyright and changelog"
