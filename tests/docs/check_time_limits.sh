#!/usr/bin/env bash
# Every recipe shipped sets all four time limits, to the values that
# docs/operations.md's Time limits table gives and explains: the systemd
# unit (and with it the Debian package, whose /etc/default/encore shows the
# unit's values), the container image and the Kubernetes Deployment. A limit
# left unset there means none at all, which a client that stops reading or
# trickles its request would find.
#
# usage: check_time_limits.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

table=$(sed -n '/^### Time limits/,/^## /p' "$source_dir/docs/operations.md" | grep '^|')
for name in ENCORE_HEAD_TIMEOUT_SECONDS ENCORE_IDLE_TIMEOUT_SECONDS ENCORE_BODY_TIMEOUT_SECONDS \
  ENCORE_SEND_TIMEOUT_SECONDS; do
  # The documented value: the table's third column, in backquotes.
  value=$(grep -- "^| \`$name\` |" <<<"$table" | awk -F' [|] ' '{ print $3 }' | tr -d '`' || true)
  if [[ -z $value ]]; then
    fail "docs/operations.md's Time limits table gives no value for $name"
    continue
  fi
  grep -qx -- "Environment=$name=$value" "$source_dir/deploy/systemd/encore.service" ||
    fail "deploy/systemd/encore.service does not set Environment=$name=$value"
  grep -qx -- "#$name=$value" "$source_dir/deploy/debian/default" ||
    fail "deploy/debian/default does not show the unit's #$name=$value"
  grep -qE -- "^(ENV |    )$name=$value( \\\\)?$" "$source_dir/Containerfile" ||
    fail "the Containerfile's ENV does not set $name=$value"
  grep -A1 -- "- name: $name\$" "$source_dir/deploy/kubernetes/deployment.yaml" | grep -qx -- " *value: \"$value\"" ||
    fail "deploy/kubernetes/deployment.yaml does not set $name to \"$value\""
done
exit $((failures > 0))
