#!/usr/bin/env bash
# Fails when a C++ source of the project differs from what .clang-format
# makes of it, and names the places (clang-format's own messages).
#   check_format.sh SOURCE_ROOT
set -euo pipefail
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cc' '*.h' | grep -v '/node_modules/')
else
  mapfile -t files < <(find src tests fuzz bench tools -name node_modules -prune -o \( -name '*.cc' -o -name '*.h' \) -print)
fi
clang-format-14 --dry-run -Werror "${files[@]}"
echo "format: ${#files[@]} files as .clang-format has them"
