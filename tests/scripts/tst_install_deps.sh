#!/usr/bin/env bash
# packaging/install-deps.sh as a user without root meets it: sudo resets the
# environment, and apt must still be told not to ask anything. Stand-ins for
# id, dpkg-query, sudo and apt-get record what apt would have seen.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT

cat > "$stubs/id" <<'STUB'
#!/bin/sh
echo 1000
STUB
cat > "$stubs/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
# Like sudo with its default env_reset: only what the command line sets survives.
cat > "$stubs/sudo" <<'STUB'
#!/bin/sh
exec env -i PATH="$PATH" STUBS="$STUBS" "$@"
STUB
cat > "$stubs/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $1 DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-unset}" >> "$STUBS/apt.log"
STUB
chmod +x "$stubs"/*

PATH="$stubs:$PATH" STUBS="$stubs" bash "$top/packaging/install-deps.sh"

expected="apt-get update DEBIAN_FRONTEND=noninteractive
apt-get install DEBIAN_FRONTEND=noninteractive"
actual=$(cat "$stubs/apt.log")
if [ "$actual" != "$expected" ]; then
    printf 'install-deps: apt saw\n%s\nexpected\n%s\n' "$actual" "$expected" >&2
    exit 1
fi
echo "install-deps: apt is told not to ask, through sudo too"
