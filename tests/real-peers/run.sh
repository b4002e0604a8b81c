#!/bin/sh
# Runs the real-peer tests (the Codex CLI and Claude Code, installed by
# scripts/setup) inside a network namespace of their own with loopback alone:
# nothing they start can reach beyond this machine. Exits 77, which CTest
# counts as skipped, where such a namespace cannot be made.
#   tests/real-peers/run.sh [BUILD_DIR [node --test options...]]
set -e
here=$(cd "$(dirname "$0")" && pwd)
TARVEX_BUILD_DIR=$(cd "${1:-$here/../../build}" && pwd)
export TARVEX_BUILD_DIR
[ $# -gt 0 ] && shift
if [ ! -x "$here/node_modules/.bin/codex" ] || [ ! -x "$here/node_modules/.bin/claude" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi
# A network namespace needs CAP_SYS_ADMIN; where that is withheld (as in many
# containers, even for root), a user namespace of its own may still hold one.
ns=
for try in "unshare --net" "unshare --user --map-root-user --net"; do
  if $try sh -c 'ip link set lo up' 2>/dev/null; then
    ns=$try
    break
  fi
done
if [ -z "$ns" ]; then
  echo "real-peers: skipped: cannot make a private network namespace here (unshare --net, with or without a user namespace)" >&2
  exit 77
fi
exec $ns sh -c 'ip link set lo up && exec node --test --test-reporter=spec "$@"' sh "$@" "$here/peers.test.mjs"
