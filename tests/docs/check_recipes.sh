#!/usr/bin/env bash
# The proxy recipes that docs/operations.md shows are the files in deploy/
# that the proxy test runs, word for word.
set -euo pipefail
source_dir=$1
failures=0
# The first fenced block of the given language in operations.md.
block() { awk -v fence="\`\`\`$1" '$0 == fence { inside = 1; next } inside && /^```$/ { exit } inside' \
  "$source_dir/docs/operations.md"; }
for pair in nginx:deploy/nginx/encore.conf caddyfile:deploy/caddy/Caddyfile; do
  language=${pair%%:*} file=${pair#*:}
  if ! diff <(block "$language") "$source_dir/$file" >/dev/null; then
    echo "FAIL: docs/operations.md's $language block is not $file:"
    diff <(block "$language") "$source_dir/$file" || true
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
