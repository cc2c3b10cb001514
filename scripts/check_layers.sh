#!/usr/bin/env bash
# Checks the library's layering and the rules that keep the platform and
# allocation seams whole; fails with one line per breach:
#   - every folder under src/ has a rank, and no file includes a header of a
#     folder of higher rank (the headers at the top of src/ rank lowest);
#   - only src/api includes api/frame.h;
#   - only src/api defines ormex_ functions, and no file under src/
#     includes the tests' umbrella header;
#   - raw socket calls, fcntl and errno appear only in src/plat;
#   - malloc, calloc and realloc appear only in src/util/mem.cpp.
set -uo pipefail
cd "$(dirname "$0")/../src"

bad=0
breach() {
    echo "check_layers: $*"
    bad=1
}

# The floors, lowest first: a file may include headers of its own rank and
# below. util and plat may use each other; meta and soap read bytes; content
# holds the trees; control answers actions over them; server speaks the
# protocols; api exports it all. The headers at the top of src/ (limits,
# version, test seams) and the public ormex.h rank with the lowest floor.
declare -A RANK=([util]=0 [plat]=0 [meta]=1 [soap]=1 [content]=2 [control]=3 [server]=4 [api]=5)
# The umbrella header includes everything on purpose: it is for tests only.
UNRANKED=internal

for dir in */; do
    dir=${dir%/}
    if [ "$dir" != "$UNRANKED" ] && [ -z "${RANK[$dir]+x}" ]; then
        breach "src/$dir has no rank in the layering table"
    fi
done

# The rank of the folder an include names from a file in folder dir; empty
# when it names nothing known.
include_rank() {
    local dir=$1 inc=$2
    case "$inc" in
        ../*/*) local to=${inc#../}; echo "${RANK[${to%%/*}]:-}" ;;
        ../*) [ -f "${inc#../}" ] && echo 0 ;;
        */*) [ "$dir" = . ] && echo "${RANK[${inc%%/*}]:-}" ;;
        ormex.h) echo 0 ;;
        *) [ -f "$dir/$inc" ] && echo "${RANK[$dir]:-0}" ;;
    esac
}

# Every project include of one folder's files (or of the top headers, for
# "."), judged against the folder's rank.
check_floor() {
    local dir=$1 rank=$2 file line inc r
    while IFS=: read -r file line inc; do
        inc=${inc#*\"}
        inc=${inc%%\"*}
        r=$(include_rank "$dir" "$inc")
        if [ "${inc#../}" = api/frame.h ] && [ "$dir" != api ]; then
            breach "$file:$line: api/frame.h is for src/api only"
        elif [ -z "$r" ]; then
            breach "$file:$line: includes \"$inc\", which names no header of src/"
        elif [ "$r" -gt "$rank" ]; then
            breach "$file:$line: includes \"$inc\" (rank $r) from rank $rank"
        fi
    done < <(grep -Hn '#include "' "$dir"/*.cpp "$dir"/*.h 2>/dev/null)
}

check_floor . 0
for dir in "${!RANK[@]}"; do
    check_floor "$dir" "${RANK[$dir]}"
done

while IFS= read -r line; do
    breach "$line: only src/api defines exported functions"
done < <(grep -HnE '^ORMEX_EXPORT|^(extern "C" )?[a-z].*\bormex_[a-z_]+\(.*\)\s*\{' --include='*.cpp' -r . |
         grep -v '^\./api/')

while IFS= read -r line; do
    breach "$line: the umbrella header is for tests only"
done < <(grep -Hn 'ormex_internal\.h"' -r . --include='*.cpp' --include='*.h')

# Every line of the code under src/ as file:line:text, string literals and
# line comments blanked, so a message or a comment never counts as a call.
code_lines() {
    grep -Hn '' -r . --include='*.cpp' --include='*.h' |
        sed -E 's/"([^"\\]|\\.)*"/""/g; s#//.*$##'
}

sock_calls='\b(socket|bind|listen|accept|accept4|connect|setsockopt|getsockopt|getsockname|recv|send|sendto|recvfrom|sendmsg|recvmsg|shutdown|fcntl|poll|sendfile)\('
while IFS= read -r line; do
    breach "$line: socket calls and errno belong in src/plat"
done < <(code_lines | grep -E "$sock_calls|\berrno\b[^.]" | grep -v '^\./plat/' |
         grep -v '#include')

while IFS= read -r line; do
    breach "$line: allocate through mem_malloc, mem_calloc or mem_realloc"
done < <(code_lines | grep -E '(^|[^_a-z])(malloc|calloc|realloc)\(' |
         grep -v '^\./util/mem\.cpp:')

if [ "$bad" -ne 0 ]; then
    exit 1
fi
echo "check_layers: layering and seams hold"
