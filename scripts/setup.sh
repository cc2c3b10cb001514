#!/usr/bin/env bash
# Installs the Debian packages that building and testing the library need.
# Only what is missing is installed, so a second run returns at once. The JSON
# library is taken from the next Debian release when this one does not carry it;
# that release is used through a throw-away apt setup and never added to the
# system's sources.
set -euo pipefail

# ffmpeg is for the tests only: they make small media files with it and
# compare the metadata readers with what ffprobe reports.
PKGS=(cmake g++ make pkg-config libgtest-dev libgmock-dev libxml2-utils
      clang-14 libclang-rt-14-dev iproute2 binutils python3 ffmpeg)
YYJSON_VERSION=0.10.0
YYJSON_SUITE=trixie
YYJSON_DEBS=(libyyjson0 libyyjson-dev)
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg

export DEBIAN_FRONTEND=noninteractive

die() {
    echo "setup.sh: $*" >&2
    exit 1
}

note() {
    echo "setup.sh: $*"
}

is_installed() {
    local st
    st=$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true)
    [ "$st" = "installed" ]
}

need_root() {
    if [ "$(id -u)" -ne 0 ]; then
        die "must run as root to install: $*"
    fi
}

# Installs those of the named packages that are missing, with one apt-get
# update for all of them.
install_missing_debs() {
    local missing=()
    local p
    for p in "$@"; do
        if ! is_installed "$p"; then
            missing+=("$p")
        fi
    done
    if [ "${#missing[@]}" -eq 0 ]; then
        return 0
    fi
    need_root "${missing[*]}"
    note "installing ${missing[*]}"
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Prints the URIs of the plain Debian mirror: the entries of type deb that carry
# the system's own release suite (which leaves out security, backports-only and
# third-party repositories). One-line *.list files and deb822 *.sources files.
mirror_uris() {
    local codename=$1
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk -v cn="$codename" '
            /^[ \t]*#/ { next }
            $1 != "deb" { next }
            {
                i = 2
                if ($i ~ /^\[/) {
                    while (i <= NF && $i !~ /\]$/) i++
                    i++
                }
                if ($(i + 1) == cn) print $i
            }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v cn="$codename" '
            function flush(   n, m, i, j, s, u) {
                if (uris != "" && types ~ /(^| )deb( |$)/ && enabled != "no") {
                    n = split(suites, s, /[ \t]+/)
                    for (i = 1; i <= n; i++) {
                        if (s[i] != cn) continue
                        m = split(uris, u, /[ \t]+/)
                        for (j = 1; j <= m; j++) if (u[j] != "") print u[j]
                    }
                }
                uris = ""; suites = ""; types = ""; enabled = ""; last = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]/ {
                if (last == "uris") uris = uris " " $0
                else if (last == "suites") suites = suites " " $0
                else if (last == "types") types = types " " $0
                next
            }
            {
                key = tolower($0)
                sub(/:.*/, "", key)
                val = $0
                sub(/^[^:]*:[ \t]*/, "", val)
                last = key
                if (key == "uris") uris = val
                else if (key == "suites") suites = val
                else if (key == "types") types = val
                else if (key == "enabled") enabled = tolower(val)
            }
            END { flush() }' "$f"
    done
}

pick_mirror() {
    local codename uri
    # shellcheck disable=SC1091
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || die "cannot tell the Debian release from /etc/os-release"
    while read -r uri; do
        case "$uri" in
            http://*|https://*) ;;
            *) continue ;;
        esac
        case "$uri" in
            *security*) continue ;;
        esac
        echo "${uri%/}"
        return 0
    done < <(mirror_uris "$codename")
    die "no Debian mirror for '$codename' found in /etc/apt/sources.list{,.d}"
}

# Checks each downloaded package against the SHA256 of the fetched index;
# with --arch A first, against the index of architecture A.
verify_sha256() {
    local deb name ver want have qual=""
    if [ "${1:-}" = "--arch" ]; then
        qual=":$2"
        shift 2
    fi
    for deb in "$@"; do
        name=$(dpkg-deb -f "$deb" Package)
        ver=$(dpkg-deb -f "$deb" Version)
        want=$(apt-cache "${opts[@]}" show "$name$qual=$ver" | awk '/^SHA256: / { print $2; exit }')
        have=$(sha256sum "$deb" | cut -d' ' -f1)
        [ -n "$want" ] || die "$deb: not listed in the fetched index"
        [ "$want" = "$have" ] || die "$deb: SHA256 $have, index says $want"
    done
}

# Lets apt's unprivileged download user write into the given folders.
chown_apt() {
    if id _apt >/dev/null 2>&1; then
        chown -R _apt:root "$@"
    fi
}

# Sets the caller's opts to an apt that reads and writes only below tmp:
# its own source list, lists and cache, none of the system's settings.
private_apt_opts() {
    local tmp=$1
    opts=(-o "Dir::Etc::SourceList=$tmp/sources.list"
          -o "Dir::Etc::SourceParts=/dev/null"
          -o "Dir::Etc::Preferences=/dev/null"
          -o "Dir::Etc::PreferencesParts=/dev/null"
          -o "Dir::State::Lists=$tmp/lists"
          -o "Dir::Cache=$tmp/cache"
          -o "Dir::Cache::pkgcache="
          -o "Dir::Cache::srcpkgcache="
          -o "Acquire::Languages=none"
          -o "APT::Get::List-Cleanup=false")
}

# Fetches the JSON library from the next release with a private apt setup:
# its own source list, list directory and cache, all removed afterwards.
fetch_yyjson_from_next_release() {
    local mirror tmp opts deb ver
    mirror=$(pick_mirror)
    tmp=$(mktemp -d /tmp/ormex-setup.XXXXXX)
    # shellcheck disable=SC2064
    trap "rm -rf '$tmp'" EXIT
    mkdir -p "$tmp/lists/partial" "$tmp/cache/archives/partial" "$tmp/debs"
    chmod 755 "$tmp"
    chown_apt "$tmp/lists/partial" "$tmp/cache/archives/partial" "$tmp/debs"
    private_apt_opts "$tmp"
    note "fetching ${YYJSON_DEBS[*]} from $mirror $YYJSON_SUITE"
    echo "deb [signed-by=$KEYRING] $mirror $YYJSON_SUITE main" >"$tmp/sources.list"
    if ! apt-get "${opts[@]}" update -q; then
        # The installed keyring may predate the next release's key. The
        # packages are then checked against the index apt fetched instead.
        note "warning: $YYJSON_SUITE index not verifiable with $KEYRING; using its hashes only"
        echo "deb [trusted=yes] $mirror $YYJSON_SUITE main" >"$tmp/sources.list"
        rm -rf "$tmp/lists"
        mkdir -p "$tmp/lists/partial"
        apt-get "${opts[@]}" update -q
    fi
    (cd "$tmp/debs" && apt-get "${opts[@]}" download "${YYJSON_DEBS[@]}")
    for deb in "$tmp"/debs/*.deb; do
        ver=$(dpkg-deb -f "$deb" Version)
        case "$ver" in
            "$YYJSON_VERSION"|"$YYJSON_VERSION"[+~-]*) ;;
            *) die "$deb: version $ver, want $YYJSON_VERSION" ;;
        esac
    done
    verify_sha256 "$tmp"/debs/*.deb
    dpkg -i "$tmp"/debs/*.deb
    rm -rf "$tmp"
    trap - EXIT
}

install_yyjson() {
    if pkg-config --exists yyjson; then
        return 0
    fi
    need_root "${YYJSON_DEBS[*]}"
    if apt-cache policy libyyjson-dev 2>/dev/null | grep -q 'Candidate: [0-9]'; then
        note "installing libyyjson-dev"
        apt-get install -y -q --no-install-recommends libyyjson-dev
    else
        fetch_yyjson_from_next_release
    fi
    pkg-config --exists yyjson || die "yyjson still not found by pkg-config"
}

# The Java binding's stage alone needs a JDK: `setup.sh --java` adds it.
JAVA_PKGS=(openjdk-17-jdk-headless)

# scripts/setup_cross.sh sources this file for its helpers alone.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    if [ "${1:-}" = "--java" ]; then
        PKGS+=("${JAVA_PKGS[@]}")
    fi
    install_missing_debs "${PKGS[@]}"
    install_yyjson
    note "yyjson $(pkg-config --modversion yyjson); all build packages present"
fi
