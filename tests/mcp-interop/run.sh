#!/bin/sh
# Runs the MCP SDK interop check; the SDK is installed by scripts/setup.
set -e
here=$(dirname "$0")
if [ ! -d "$here/node_modules/@modelcontextprotocol/sdk" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi
exec node "$here/interop.mjs" "$@"
