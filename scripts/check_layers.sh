#!/usr/bin/env bash
# Checks the library's layering and the rules that keep the platform and
# allocation seams whole; fails with one line per breach:
#   - src/util, src/plat and src/meta include only util/, plat/ and limits.h;
#   - src/content includes nothing of server/ or api/;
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

# Project includes of the files of one folder that leave the allowed set.
check_includes() {
    local dir=$1 allowed=$2
    local line
    while IFS= read -r line; do
        breach "$line (allowed: $allowed)"
    done < <(grep -Hn '#include "' "$dir"/*.cpp "$dir"/*.h 2>/dev/null |
             grep -vE "#include \"(\.\./)?($allowed)\"")
}

check_includes util '[a-z_]+\.h|\.\./plat/plat\.h|\.\./limits\.h|\.\./testhooks\.h'
check_includes plat '[a-z_]+\.h|\.\./util/[a-z_]+\.h|\.\./limits\.h|\.\./testhooks\.h'
check_includes meta '[a-z_]+\.h|\.\./util/[a-z_]+\.h|\.\./plat/plat\.h|\.\./limits\.h|\.\./testhooks\.h'

while IFS= read -r line; do
    breach "$line: content must not depend on server or api"
done < <(grep -Hn '#include "\.\./\(server\|api\)/' content/*.cpp content/*.h)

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
