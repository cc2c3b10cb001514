#!/usr/bin/env bash
# Builds the Debian package in a build folder of its own, installs it on this
# machine with dpkg, runs the installed ormex-serve over the installed samples,
# checks the unit with systemd-analyze where that exists, then removes and
# purges the package and checks that none of its files is left.
# Usage: packaging/check-deb.sh [BUILD_DIR] (default build-pkg). Needs root.
set -euo pipefail

cd "$(dirname "$0")/.."
# For install_missing_debs; its die and note are replaced below.
# shellcheck source=../scripts/setup.sh
source scripts/setup.sh
DIR=${1:-build-pkg}
PKG=ormex
JOBS=$(nproc)
if [ "$JOBS" -gt 4 ]; then
    JOBS=4
fi

die() {
    echo "check-deb: $*" >&2
    exit 1
}

note() {
    echo "check-deb: $*"
}

[ "$(id -u)" -eq 0 ] || die "must run as root (dpkg -i)"
if dpkg-query -W -f='${db:Status-Status}' "$PKG" 2>/dev/null | grep -qv '^not-installed$'; then
    die "package $PKG is already on this machine; remove it first (dpkg -P $PKG)"
fi

cmake -S . -B "$DIR" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release -DORMEX_WERROR=ON
cmake --build "$DIR" -j "$JOBS"
rm -f "$DIR"/${PKG}_*.deb
(cd "$DIR" && cpack -G DEB)
DEB=$(ls "$DIR"/${PKG}_*.deb)
note "built $DEB"

# Debian's own check of the package: any error fails. The warnings left
# are known: the maintainer scripts call systemctl themselves (the package
# is built without debhelper), and the library's SONAME is its plain file
# name, as an app that ships it needs.
install_missing_debs lintian
lint_ok=1
lintian --fail-on error "$DEB" > "$DIR/lintian.txt" 2>&1 || lint_ok=0
grep -v 'running with root privileges' "$DIR/lintian.txt" || true
[ "$lint_ok" = 1 ] || die "lintian reports errors"
note "lintian: no errors"

MA=$(g++ -print-multiarch)
LIB=/usr/lib/$MA/libmeravox-veldrix-dlna-upnp-media-server.so
CONF=/etc/ormex-serve.conf
UNIT=/usr/lib/systemd/system/ormex-serve.service
WANT=(/usr/bin/ormex-serve "$LIB" /usr/include/ormex.h "/usr/lib/$MA/pkgconfig/ormex.pc"
      /usr/share/man/man1/ormex-serve.1.gz "$UNIT" "$CONF"
      /usr/share/doc/ormex/copyright /usr/share/doc/ormex/README.md.gz
      "/usr/share/ormex/samples/Videos/Moving Bar.avi")
dpkg-deb -f "$DEB" Depends | grep -qx 'libc6 (>= 2.34), libyyjson0' \
    || die "unexpected Depends: $(dpkg-deb -f "$DEB" Depends)"
dpkg-deb --ctrl-tarfile "$DEB" | tar -xOf - ./conffiles | grep -qx "$CONF" \
    || die "$CONF is not a conffile"

SCRATCH=$(mktemp -d)
cleanup() {
    rm -rf "$SCRATCH"
    if dpkg-query -W "$PKG" >/dev/null 2>&1; then
        dpkg -P "$PKG" >/dev/null 2>&1 || true
    fi
}
trap cleanup EXIT

dpkg -i "$DEB"
dpkg -L "$PKG" > "$SCRATCH/files"
for f in "${WANT[@]}"; do
    grep -qxF "$f" "$SCRATCH/files" || die "not in the package: $f"
    [ -e "$f" ] || die "not installed: $f"
done
readelf -d "$LIB" | grep -q 'SONAME.*\[libmeravox-veldrix-dlna-upnp-media-server.so\]' \
    || die "$LIB has no SONAME"
ldd /usr/bin/ormex-serve | grep -q "libmeravox-veldrix-dlna-upnp-media-server.so => \(/usr\)\?/lib/$MA/" \
    || die "ormex-serve does not find the installed library"
PKG_CONFIG_PATH= pkg-config --libs ormex | grep -q 'lmeravox-veldrix-dlna-upnp-media-server' \
    || die "pkg-config does not find ormex"

# Installing starts nothing, with or without systemd.
for exe in /proc/[0-9]*/exe; do
    if [ "$(readlink "$exe" 2>/dev/null)" = /usr/bin/ormex-serve ]; then
        die "the installation started ormex-serve (${exe%/exe})"
    fi
done

(cd / && /usr/bin/ormex-serve --list) > "$SCRATCH/list"
grep -q '^Root (1 shared)$' "$SCRATCH/list" || die "--list: $(cat "$SCRATCH/list")"
grep -q 'Moving Bar' "$SCRATCH/list" || die "--list does not show the installed samples"
grep -q 'subtitle: http://127.0.0.1:8200/s/' "$SCRATCH/list" || die "--list shows no subtitle"
/usr/bin/ormex-serve --help | grep -q '^Usage: ormex-serve' || die "--help"
# The shipped configuration is read without complaint.
/usr/bin/ormex-serve --config "$CONF" --bind 127.0.0.1 --list > /dev/null \
    || die "the installed $CONF is refused"
man -l "$(grep 'man1/ormex-serve.1' "$SCRATCH/files")" > /dev/null 2>&1 || note "man not usable here"

if command -v systemd-analyze >/dev/null 2>&1; then
    # Unknown keys are only warned about: any remark fails the check.
    if ! systemd-analyze verify "$UNIT" > "$SCRATCH/verify" 2>&1 || [ -s "$SCRATCH/verify" ]; then
        die "systemd-analyze verify: $(cat "$SCRATCH/verify")"
    fi
    note "systemd-analyze verify: unit accepted"
else
    note "no systemd-analyze here: unit not verified"
fi

dpkg -r "$PKG"
while IFS= read -r f; do
    if [ "$f" = "$CONF" ]; then
        [ -e "$f" ] || die "dpkg -r removed the conffile $f"
    elif [ -f "$f" ] || [ -L "$f" ]; then
        die "left after dpkg -r: $f"
    fi
done < "$SCRATCH/files"
dpkg -P "$PKG"
[ ! -e "$CONF" ] || die "left after dpkg -P: $CONF"
[ ! -e /usr/share/ormex ] || die "left after dpkg -P: /usr/share/ormex"
if dpkg-query -W "$PKG" >/dev/null 2>&1; then
    die "dpkg still knows $PKG"
fi
note "package built, installed, run, removed and purged: nothing left"
