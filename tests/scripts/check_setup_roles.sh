#!/usr/bin/env bash
# Every role that a script, CI or a document asks scripts/setup for exists
# and resolves to packages (roles that take in other roles included), and
# the roles that serve only the programs keep out the suite's heavy tools.
# Nothing is installed: `scripts/setup --print` only reads scripts/roles/.
set -euo pipefail
root=$1
setup="$root/scripts/setup"
failed=0
fail() { echo "check_setup_roles: $*" >&2; failed=1; }

# Every role file resolves on its own.
for file in "$root"/scripts/roles/*; do
  role=$(basename "$file")
  [[ $(head -n 1 "$file") == "# $role: "* ]] || fail "scripts/roles/$role: the first line is not '# $role: what it is for'"
  out=$("$setup" --print "$role" 2>&1) || { fail "scripts/setup --print $role: $out"; continue; }
done

# Every call of scripts/setup in a script (`"$root/scripts/setup" ROLE`,
# `./scripts/setup ROLE`) and every one quoted in a comment or a document
# (`` `scripts/setup ROLE` ``) names roles that exist.
while IFS= read -r hit; do
  location=${hit%%:*}
  rest=${hit#*:}
  rest=${rest#*:}
  read -r -a words <<<"${rest#*scripts/setup}"
  for word in "${words[@]}"; do
    word=${word%%[\`\)\;\"\']*}
    [[ $word =~ ^[a-z][a-z0-9-]*$ ]] || break
    [[ -f $root/scripts/roles/$word ]] || fail "$location asks for role '$word', which scripts/roles/ lacks"
  done
done < <(cd "$root" && grep -rnoE '(scripts/setup" |\./scripts/setup |`scripts/setup )[a-z][a-z0-9 -]*' \
  scripts .ci tests README.md docs bench 2>/dev/null | grep -v '^tests/scripts/')

# Serving the demo must not pull in the test and benchmark toolchain.
for role in run demo; do
  for heavy in chromium prometheus haproxy nginx-light clang-14 wrk libgtest-dev libbenchmark-dev; do
    "$setup" --print "$role" | grep -qx "$heavy" && fail "role $role installs $heavy"
  done
done
# What the suite runs must be in the test role.
for needed in libgtest-dev nlohmann-json3-dev chromium libnss3-tools prometheus haproxy nginx-light curl wrk clang-format-14; do
  "$setup" --print test | grep -qx "$needed" || fail "role test lacks $needed"
done
exit $failed
