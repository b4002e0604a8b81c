#!/bin/sh
# Runs the real-peer tests (the Codex CLI and Claude Code, installed by
# scripts/setup) inside a network namespace of their own with loopback alone:
# nothing they start can reach beyond this machine. Exits 77, which CTest
# counts as skipped, where such a namespace cannot be made.
set -e
here=$(cd "$(dirname "$0")" && pwd)
export TARVEX_BUILD_DIR="${1:-$here/../../build}"
if [ ! -x "$here/node_modules/.bin/codex" ] || [ ! -x "$here/node_modules/.bin/claude" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi
if [ "$(id -u)" -eq 0 ]; then ns="unshare --net"; else ns="unshare --net --map-root-user"; fi
if ! $ns true 2>/dev/null; then
  echo "real-peers: skipped: cannot make a private network namespace here ($ns)" >&2
  exit 77
fi
exec $ns sh -c 'ip link set lo up && exec node --test --test-reporter=spec "$0"' "$here/peers.test.mjs"
