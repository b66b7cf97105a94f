#!/usr/bin/env bash
# Every setting is documented wherever an operator looks for it: the
# README's configuration table, docs/operations.md's environment table,
# encore(1) and the package's /etc/default/encore (deploy/debian/default).
# The settings are those of the service's one table
# (src/service/settings.cc), as `encore --help` lists them; and every
# environment variable the sources read must be in that table, so that a
# setting read somewhere else is caught too. The sources' variables are the
# names passed to getenv or to a settings lookup, and every
# ALL_CAPS_WITH_UNDERSCORES string literal (the settings' names are the only
# such literals). Also checks that the manual pages, the Debian changelog
# and CHANGELOG.md speak of the project's version.
#
# usage: check_settings.sh SOURCE_DIR ENCORE_BINARY VERSION
set -euo pipefail
source_dir=$1 binary=$2 version=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Whether NAME is one of the words that follow it. (Not a pipe into grep -q:
# under pipefail, grep leaving at its first match may cut the writer short
# with SIGPIPE, and the pipeline then fails now and then.)
listed() {
  local name=$1 word
  shift
  for word; do [[ $word == "$name" ]] && return 0; done
  return 1
}

help=$("$binary" --help)
# The names at the start of the lines of the help's Environment section.
mapfile -t settings < <(sed -n '/^Environment:/,/^$/p' <<<"$help" | grep -oE '^  [A-Z][A-Z0-9_]+' | sed 's/^  //')
mapfile -t read_in_sources < <(grep -rhoE '"[A-Z][A-Z0-9]*(_[A-Z0-9]+)+"|(getenv|lookup)\("[A-Z]+"\)' \
  "$source_dir/src" --include='*.cc' --include='*.h' | grep -oE '[A-Z][A-Z0-9_]+' | grep -v '^getenv$' | sort -u)
# Floors, so that a list that comes out empty cannot pass.
((${#settings[@]} >= 15)) || fail "only ${#settings[@]} settings in encore --help: ${settings[*]}"
((${#read_in_sources[@]} >= 15)) || fail "only ${#read_in_sources[@]} settings found in the sources"
for name in "${read_in_sources[@]}"; do
  listed "$name" "${settings[@]}" ||
    fail "the sources read $name, which the settings table (src/service/settings.cc) lacks"
done

readme_table=$(sed -n '/^## Configuration/,/^## /p' "$source_dir/README.md" | grep '^|')
operations_table=$(sed -n '/^## Environment/,/^## /p' "$source_dir/docs/operations.md" | grep '^|')
# In roff a hyphen or underscore may be escaped; the names have none of the former.
manual=$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p' "$source_dir/docs/man/encore.1")
for setting in "${settings[@]}"; do
  grep -qw -- "\`$setting\`" <<<"$readme_table" || fail "README.md's configuration table lacks $setting"
  grep -qw -- "\`$setting\`" <<<"$operations_table" || fail "docs/operations.md's environment table lacks $setting"
  grep -qE -- "^\.B[RI]* (.* )?$setting( |$)" <<<"$manual" || fail "encore(1)'s ENVIRONMENT lacks $setting"
  # The package's /etc/default/encore shows every setting of the service,
  # commented (TERM is the terminal's, and a service has none).
  [[ $setting == TERM ]] || grep -qx -- "#$setting=.*" "$source_dir/deploy/debian/default" ||
    fail "deploy/debian/default (/etc/default/encore) lacks a '#$setting=' line"
done

for page in encore encore-upload; do
  grep -q "^\.TH [A-Z-]* 1 [0-9-]* \"encore $version\"" "$source_dir/docs/man/$page.1" ||
    fail "docs/man/$page.1's .TH line does not name encore $version"
done
[[ $(head -n 1 "$source_dir/deploy/debian/changelog") == "encore ($version) "* ]] ||
  fail "deploy/debian/changelog's latest entry is not $version"
grep -q "^## \[$version\]" "$source_dir/CHANGELOG.md" || fail "CHANGELOG.md has no [$version] section"
grep -qx "ARG ENCORE_VERSION=$version" "$source_dir/Containerfile" ||
  fail "the Containerfile's ENCORE_VERSION (its image's version label) is not $version"

((failures == 0)) && echo "${#settings[@]} settings documented: ${settings[*]}"
exit $((failures > 0))
