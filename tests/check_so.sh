#!/usr/bin/env bash
# Checks the built shared object against its contract with the host: the
# SONAME is the file name, it defines only the ormex_ functions of the version
# script, each under the version node the script gives it (the first 30
# under ORMEX_1.0, later ones under ORMEX_1.1), every required export is
# present, it needs no
# shared library beyond libc, libm, libpthread, libdl and the JSON library
# (and, on 32-bit ARM, the dynamic loader, which provides thread-local storage
# there), it has no text relocations, and every LOAD segment is aligned for
# 16 KiB pages. Only readelf looks at the object, so it checks any target's;
# loading it is left to a small program of the target (--loader), started
# through the emulator when the build is a cross build.
#
# usage: check_so.sh [--map FILE] [--required FILE] [--sanitized]
#                    [--builtin-json] [--loader PROG] [--emulator CMD] LIB.so
#   --sanitized     also accept the sanitizer runtimes and the shared C++
#                   runtime that a sanitizer build links against; the object
#                   is not loaded.
#   --builtin-json  the JSON library is compiled in: only libc (and the
#                   loader where it provides TLS) may be needed.
#   --loader PROG   a program that loads LIB.so and prints ormex_version().
#   --emulator CMD  runs PROG: a ';'-separated command line (a CMake list).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
map="$here/../src/ormex.map"
required="$here/required_exports.txt"
sanitized=0
builtin_json=0
loader=
emulator=
# The original set stays whole under its node.
base_version=ORMEX_1.0
base_count=30
min_align=16384
# glibc's names and bionic's.
libc_needed=(libc.so.6 libc.so)
system_needed=(libm.so.6 libpthread.so.0 libdl.so.2 libm.so libdl.so)
json_needed=(libyyjson.so.0)
# Sanitizer builds bring their run times, and reach thread-local variables
# through __tls_get_addr, which glibc keeps in the loader.
sanitizer_needed=(libasan.so.8 libubsan.so.1 libtsan.so.2 libstdc++.so.6 libgcc_s.so.1 'ld-linux*.so.*')
# On 32-bit ARM the thread-local status is reached through __tls_get_addr,
# which glibc keeps in the loader.
arm32_loader=('ld-linux-armhf.so.3' 'ld-linux.so.3')

usage() {
    echo "usage: $0 [--map FILE] [--required FILE] [--sanitized] [--builtin-json]" \
        "[--loader PROG] [--emulator CMD] LIB.so" >&2
    exit 2
}

while [ $# -gt 1 ]; do
    case "$1" in
        --map) map=$2; shift 2 ;;
        --required) required=$2; shift 2 ;;
        --sanitized) sanitized=1; shift ;;
        --builtin-json) builtin_json=1; shift ;;
        --loader) loader=$2; shift 2 ;;
        --emulator) emulator=$2; shift 2 ;;
        *) usage ;;
    esac
done
[ $# -eq 1 ] || usage
so=$1

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

[ -f "$so" ] || { echo "FAIL: no such file: $so" >&2; exit 1; }
[ -f "$map" ] || { echo "FAIL: no version script: $map" >&2; exit 1; }
[ -f "$required" ] || { echo "FAIL: no list of required exports: $required" >&2; exit 1; }

# Names the version script exports, each with its node: the identifiers
# ending in ';' between 'global:' and 'local:' or the node's closing brace.
mapfile -t exported_nodes < <(sed -e 's|/\*.*\*/||g' "$map" |
    awk '/^[A-Za-z_][A-Za-z0-9_.]* *\{/ { node = $1; sub(/\{.*/, "", node); next }
         /global:/ { on = 1; next } /local:|\}/ { on = 0 }
         on { gsub(/[ \t;]/, ""); if ($0 ~ /^[A-Za-z_][A-Za-z0-9_]*$/) print $0, node }' |
    sort -u)
exported=()
for pair in "${exported_nodes[@]}"; do
    exported+=("${pair%% *}")
done
[ "${#exported[@]}" -gt 0 ] || fail "$map lists no global names"
mapfile -t map_nodes < <(printf '%s\n' "${exported_nodes[@]}" | awk '{ print $2 }' | sort -u)

# The node the script gives name.
node_of() {
    local pair
    for pair in "${exported_nodes[@]}"; do
        if [ "${pair%% *}" = "$1" ]; then
            echo "${pair#* }"
            return
        fi
    done
}

in_list() {
    local want=$1
    shift
    local x
    for x in "$@"; do
        [ "$x" = "$want" ] && return 0
    done
    return 1
}

# SONAME must be exactly the file name, so the host can load it by that name.
file_name=$(basename "$so")
soname=$(readelf -d -W "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
if [ "$soname" != "$file_name" ]; then
    fail "SONAME is '${soname:-<none>}', want '$file_name'"
fi

machine=$(readelf -h -W "$so" | sed -n 's/^ *Machine: *//p')

# NEEDED entries; the allowed names may be glob patterns.
allowed=("${libc_needed[@]}")
if [ "$builtin_json" -eq 0 ]; then
    allowed+=("${system_needed[@]}" "${json_needed[@]}")
fi
if [ "$machine" = "ARM" ]; then
    allowed+=("${arm32_loader[@]}")
fi
if [ "$sanitized" -eq 1 ]; then
    allowed+=("${sanitizer_needed[@]}")
fi
matches_any() {
    local want=$1
    shift
    local pat
    for pat in "$@"; do
        # shellcheck disable=SC2053
        [[ "$want" == $pat ]] && return 0
    done
    return 1
}
while read -r lib; do
    if ! matches_any "$lib" "${allowed[@]}"; then
        fail "needs $lib; allowed are: ${allowed[*]}"
    fi
done < <(readelf -d -W "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')

# Text relocations make the loader write into code pages, which Android
# refuses for apps (API 23 and later) and which defeats sharing the pages.
if readelf -d -W "$so" | grep -Eq '\(TEXTREL\)|\(FLAGS\).*TEXTREL'; then
    fail "has text relocations (TEXTREL)"
fi

# Every LOAD segment aligned to 16 KiB or more, so the object loads where
# the kernel uses 16 KiB pages.
nload=0
while read -r align; do
    nload=$((nload + 1))
    if [ $((align)) -lt "$min_align" ]; then
        fail "a LOAD segment is aligned to $align, want at least $min_align"
    fi
done < <(readelf -l -W "$so" | awk '$1 == "LOAD" { print $NF }')
[ "$nload" -gt 0 ] || fail "no LOAD segments"

# Defined dynamic symbols. readelf prints name@@VERSION (newer binutils) or
# name@VERSION (N); each version node the object defines appears as an ABS
# symbol of the node's name and is not an export.
mapfile -t nodes < <(readelf -V -W "$so" |
    awk '/Version definition section/ { on = 1 } /Version needs section/ { on = 0 }
         on && /Name: / { for (i = 1; i < NF; i++) if ($i == "Name:") print $(i + 1) }')
for want_node in "${map_nodes[@]}"; do
    if ! in_list "$want_node" "${nodes[@]}"; then
        fail "defines no version node $want_node (found: ${nodes[*]:-none})"
    fi
done
defined=()
nbase=0
while read -r type bind vis ndx name; do
    [ "$ndx" = "UND" ] && continue
    # GNU ld keeps LOCAL section symbols in .dynsym on ARM; they are not
    # visible to any other object.
    [ "$bind" = "LOCAL" ] && continue
    base=${name%%@*}
    ver=
    if [ "$base" != "$name" ]; then
        ver=${name##*@}
    fi
    if [ "$ndx" = "ABS" ] && in_list "$base" "${nodes[@]}"; then
        continue
    fi
    defined+=("$base")
    if ! in_list "$base" "${exported[@]}"; then
        fail "exports '$name' ($type $bind $vis), which is not in $(basename "$map")"
        continue
    fi
    want_ver=$(node_of "$base")
    if [ "$ver" != "$want_ver" ]; then
        fail "$base has version '${ver:-<none>}', want $want_ver"
    fi
    [ "$ver" = "$base_version" ] && nbase=$((nbase + 1))
    if [ "$type" != "FUNC" ] || [ "$bind" != "GLOBAL" ] || [ "$vis" != "DEFAULT" ]; then
        fail "$base is $type $bind $vis, want FUNC GLOBAL DEFAULT"
    fi
done < <(readelf --dyn-syms -W "$so" |
    awk '$1 ~ /^[0-9]+:$/ && NF >= 8 { print $4, $5, $6, $7, $8 }' |
    sed 's/ ([0-9]*)$//')

while read -r want; do
    want=${want%%#*}
    want=$(echo "$want" | tr -d ' \t\r')
    [ -n "$want" ] || continue
    if ! in_list "$want" "${exported[@]}"; then
        fail "required export $want is not in $(basename "$map")"
    fi
    if [ "${#defined[@]}" -eq 0 ] || ! in_list "$want" "${defined[@]}"; then
        fail "required export $want is not defined by $file_name"
    fi
done < "$required"

nrequired=$(sed -e 's/#.*//' "$required" | tr -d ' \t\r' | grep -c . || true)
if [ "${#defined[@]}" -ne "$nrequired" ]; then
    fail "defines ${#defined[@]} exports, want exactly the $nrequired required ones"
fi

if [ "$nbase" -ne "$base_count" ]; then
    fail "defines $nbase exports under $base_version, want $base_count"
fi

# The object must load by itself and answer: this catches references that
# only the loader resolves. A sanitizer build cannot be loaded into a plain
# process, so it skips this.
if [ "$sanitized" -eq 0 ] && [ -n "$loader" ] && in_list ormex_version "${defined[@]}"; then
    run=()
    if [ -n "$emulator" ]; then
        IFS=';' read -r -a run <<<"$emulator"
    fi
    # Once with lazy binding and once with every symbol bound at load time:
    # thread-local descriptors are resolved differently in the two.
    for now in "" 1; do
        if ! got=$(LD_BIND_NOW=$now "${run[@]}" "$loader" "$(cd "$(dirname "$so")" && pwd)/$file_name" 2>&1); then
            fail "cannot load $file_name${now:+ with LD_BIND_NOW}: $got"
        elif [ "$got" != "1.0.0" ]; then
            fail "ormex_version() returned '$got', want 1.0.0"
        fi
    done
elif [ "$sanitized" -eq 0 ]; then
    fail "no loader program given (--loader): the object was not loaded"
fi

if [ "$failures" -ne 0 ]; then
    echo "check_so: $failures problem(s) in $so" >&2
    exit 1
fi
echo "check_so: $file_name OK ($machine: soname, ${#defined[@]} exports ($nbase under" \
    "$base_version; nodes ${map_nodes[*]})," \
    "dependencies, no text relocations, $nload LOAD segments aligned to >= $min_align)"
