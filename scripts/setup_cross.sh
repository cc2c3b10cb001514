#!/usr/bin/env bash
# Prepares the ARM cross builds: installs Debian's cross compilers and the
# user-mode emulator when missing, and fills a cache folder with what the
# targets need and the system must not get:
#   sysroot/<triple>/   the target's libyyjson0 and libyyjson-dev, unpacked
#                       with dpkg -x (nothing is installed for a foreign
#                       architecture), and GoogleTest built for the target
#                       from Debian's googletest sources;
#   yyjson-<version>/   the JSON library's Debian source tree, for builds that
#                       compile it into the shared object.
# The packages come from the same Debian suite as the host's JSON library,
# through a throw-away apt setup; each file is checked against the SHA256 of
# the signed index. A second run finds everything in place and returns.
#
# usage: setup_cross.sh [CACHE_DIR]   (default: .cache/cross in the repository,
#                                      or $ORMEX_CROSS_CACHE)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
# shellcheck source=setup.sh
. "$here/setup.sh"

CACHE=${1:-${ORMEX_CROSS_CACHE:-$repo/.cache/cross}}
TRIPLES=(aarch64-linux-gnu arm-linux-gnueabihf)
CROSS_PKGS=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static
            googletest xz-utils)
GTEST_SRC=/usr/src/googletest

note() {
    echo "setup_cross.sh: $*"
}

deb_arch() {
    case "$1" in
        aarch64-linux-gnu) echo arm64 ;;
        arm-linux-gnueabihf) echo armhf ;;
        *) die "unknown target $1" ;;
    esac
}

sysroot_ready() {
    local t=$1
    [ -f "$CACHE/sysroot/$t/usr/lib/$t/pkgconfig/yyjson.pc" ] &&
        [ -f "$CACHE/sysroot/$t/.yyjson-$YYJSON_VERSION" ]
}

yyjson_src_ready() {
    [ -f "$CACHE/yyjson-$YYJSON_VERSION/src/yyjson.c" ] &&
        [ -f "$CACHE/yyjson-$YYJSON_VERSION/.checked" ]
}

# A private apt setup over the suite's binary indexes of both targets and its
# source index; apt verifies the indexes' signature with the Debian keyring.
private_apt() {
    local mirror=$1 tmp=$2 trust=$3
    {
        echo "deb [$trust] $mirror $YYJSON_SUITE main"
        echo "deb-src [$trust] $mirror $YYJSON_SUITE main"
    } >"$tmp/sources.list"
    rm -rf "$tmp/lists"
    mkdir -p "$tmp/lists/partial"
    chown_apt "$tmp/lists/partial"
    apt-get "${opts[@]}" update -q
}

# The orig tarball's SHA256 from the signed source index, and its download
# with apt's own helper, which refuses a file of any other hash.
fetch_yyjson_source() {
    local tmp=$1 line uri file sha dest
    line=$(apt-get "${opts[@]}" source --print-uris --download-only "yyjson=${YYJSON_SRC_VERSION}" |
        awk '/\.orig\.tar\./ { print; exit }')
    [ -n "$line" ] || die "no orig tarball of yyjson $YYJSON_SRC_VERSION in the source index"
    uri=$(echo "$line" | awk '{ print $1 }' | tr -d "'")
    file=$(echo "$line" | awk '{ print $2 }')
    sha=$(apt-cache "${opts[@]}" showsrc yyjson |
        awk -v f="$file" -v v="$YYJSON_SRC_VERSION" '
            /^$/ { ver = "" }
            /^Version: / { ver = $2 }
            /^Checksums-Sha256:/ { on = 1; next }
            /^[^ ]/ { on = 0 }
            on && ver == v && $3 == f { print $1; exit }')
    [ -n "$sha" ] || die "$file: no SHA256 in the source index"
    note "fetching $file"
    /usr/lib/apt/apt-helper download-file "$uri" "$tmp/src/$file" "SHA256:$sha"
    [ "$(sha256sum "$tmp/src/$file" | cut -d' ' -f1)" = "$sha" ] ||
        die "$file: SHA256 differs from the index"
    dest="$CACHE/yyjson-$YYJSON_VERSION"
    rm -rf "$dest"
    mkdir -p "$dest"
    tar -xf "$tmp/src/$file" -C "$dest" --strip-components=1
    [ -f "$dest/src/yyjson.c" ] || die "$file holds no src/yyjson.c"
    grep -q "define YYJSON_VERSION_STRING \"$YYJSON_VERSION\"" "$dest/src/yyjson.h" ||
        die "$file is not yyjson $YYJSON_VERSION"
    echo "$file $sha" >"$dest/.checked"
}

fetch_target_debs() {
    local tmp=$1 t a deb ver
    shift
    for t in "$@"; do
        a=$(deb_arch "$t")
        rm -rf "$tmp/debs"
        mkdir -p "$tmp/debs"
        chown_apt "$tmp/debs"
        note "fetching ${YYJSON_DEBS[*]} for $a"
        (cd "$tmp/debs" && apt-get "${opts[@]}" download "${YYJSON_DEBS[@]/%/:$a}")
        for deb in "$tmp"/debs/*.deb; do
            ver=$(dpkg-deb -f "$deb" Version)
            case "$ver" in
                "$YYJSON_VERSION"|"$YYJSON_VERSION"[+~-]*) ;;
                *) die "$deb: version $ver, want $YYJSON_VERSION" ;;
            esac
            [ "$(dpkg-deb -f "$deb" Architecture)" = "$a" ] || die "$deb: not for $a"
        done
        verify_sha256 --arch "$a" "$tmp"/debs/*.deb
        rm -rf "$CACHE/sysroot/$t"
        mkdir -p "$CACHE/sysroot/$t"
        for deb in "$tmp"/debs/*.deb; do
            dpkg -x "$deb" "$CACHE/sysroot/$t"
        done
        touch "$CACHE/sysroot/$t/.yyjson-$YYJSON_VERSION"
    done
}

fetch_from_suite() {
    local need=() t mirror tmp
    for t in "${TRIPLES[@]}"; do
        sysroot_ready "$t" || need+=("$t")
    done
    if [ "${#need[@]}" -eq 0 ] && yyjson_src_ready; then
        return 0
    fi
    mirror=$(pick_mirror)
    tmp=$(mktemp -d /tmp/ormex-cross.XXXXXX)
    # shellcheck disable=SC2064
    trap "rm -rf '$tmp'" EXIT
    chmod 755 "$tmp"
    mkdir -p "$tmp/cache/archives/partial" "$tmp/src"
    chown_apt "$tmp/cache/archives/partial" "$tmp/src"
    private_apt_opts "$tmp"
    opts+=(-o "APT::Architecture=arm64"
           -o "APT::Architectures::=arm64"
           -o "APT::Architectures::=armhf")
    note "reading the $YYJSON_SUITE indexes from $mirror"
    if ! private_apt "$mirror" "$tmp" "signed-by=$KEYRING"; then
        note "warning: $YYJSON_SUITE index not verifiable with $KEYRING; using its hashes only"
        private_apt "$mirror" "$tmp" "trusted=yes"
    fi
    if [ "${#need[@]}" -gt 0 ]; then
        fetch_target_debs "$tmp" "${need[@]}"
    fi
    yyjson_src_ready || fetch_yyjson_source "$tmp"
    rm -rf "$tmp"
    trap - EXIT
}

# GoogleTest for the target, from Debian's source package, with the same
# file-offset and time widths as the code it tests.
build_gtest() {
    local t=$1 root="$CACHE/sysroot/$1" b="$CACHE/build-gtest-$1"
    [ -f "$root/usr/lib/cmake/GTest/GTestConfig.cmake" ] && return 0
    [ -d "$GTEST_SRC" ] || die "$GTEST_SRC missing (package googletest)"
    note "building GoogleTest for $t"
    rm -rf "$b"
    cmake -S "$GTEST_SRC" -B "$b" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/$t.cmake" \
        -DORMEX_CROSS_SYSROOT="$root" \
        -DCMAKE_CXX_FLAGS="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64" \
        -DCMAKE_INSTALL_PREFIX="$root/usr" -DCMAKE_INSTALL_LIBDIR=lib \
        -Dgtest_disable_pthreads=OFF >/dev/null
    cmake --build "$b" -j "$(nproc)" >/dev/null
    cmake --install "$b" >/dev/null
    rm -rf "$b"
}

install_missing_debs "${PKGS[@]}" "${CROSS_PKGS[@]}"
YYJSON_SRC_VERSION=${YYJSON_SRC_VERSION:-$YYJSON_VERSION+ds-1}
mkdir -p "$CACHE"
fetch_from_suite
for t in "${TRIPLES[@]}"; do
    build_gtest "$t"
done
note "cross sysroots and yyjson $YYJSON_VERSION sources ready in $CACHE"
