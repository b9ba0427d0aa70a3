#!/usr/bin/env bash
# make run's parting line in each of its cases: a collection saved, nothing
# saved (an empty file or the empty document, with and without a backup), and
# no file at all. Each line is compared byte for byte.
#
#   tests/after_run_test.sh scripts/after-run
set -euo pipefail
after_run=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

expect() {
  local what=$1 expected=$2
  local got
  got=$("$after_run" "$work/run")
  if [[ $got != "$expected" ]]; then
    printf 'make run after %s says:\n%s\nexpected:\n%s\n\n' "$what" "$got" "$expected"
    failures=$((failures + 1))
  fi
}

run=$work/run
mkdir "$run"
saved="The collection was saved to $run/FinalCDS.xml; to load it next time, copy it to $run/cds.xml and choose \"CD laden\"."
nothing="Nothing was saved: $run/FinalCDS.xml holds no CDs."
restore="The collection saved before is in $run/FinalCDS.xml~; to bring it back: cp '$run/FinalCDS.xml~' '$run/FinalCDS.xml'"

expect "no file" "Nothing was saved: there is no $run/FinalCDS.xml."
printf '<Data>\n <CD>\n  <Title>A</Title>\n </CD>\n</Data>\n' >"$run/FinalCDS.xml"
expect "a save" "$saved"
: >"$run/FinalCDS.xml"
expect "an emptying" "$nothing"
printf '<Data>\n</Data>\n' >"$run/FinalCDS.xml"
expect "a save of no CDs" "$nothing"
printf '<Data>\n <CD>\n </CD>\n</Data>\n' >"$run/FinalCDS.xml~"
: >"$run/FinalCDS.xml"
expect "an emptying with a backup" "$nothing"$'\n'"$restore"
printf '<Data>\n</Data>\n' >"$run/FinalCDS.xml"
expect "a save of no CDs with a backup" "$nothing"$'\n'"$restore"

if ((failures > 0)); then
  exit 1
fi
echo "make run's parting line is right in all six cases"
