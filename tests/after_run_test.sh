#!/usr/bin/env bash
# make run's parting words in each of their cases: a collection saved in
# this run, an emptying or an empty collection saved (with and without a
# backup), and nothing saved in this run over an older collection, over an
# empty file or with no file at all. Each is compared byte for byte.
#
#   tests/after_run_test.sh scripts/after-run
set -euo pipefail
after_run=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
run=$work/run
stamp=$run/.kandrel-started
mkdir "$run"

# The program started at this time; a file written in the run is newer.
started=$(date +%s)
touch -d "@$started" "$stamp"

# write FILE WHEN TEXT: FILE holds TEXT, last changed before the run or in it.
write() {
  printf "$3" >"$1"
  if [[ $2 == before ]]; then
    touch -d "@$((started - 60))" "$1"
  else
    touch -d "@$((started + 5))" "$1"
  fi
}

expect() {
  local what=$1 expected=$2
  local got
  got=$("$after_run" "$run" "$stamp")
  if [[ $got != "$expected" ]]; then
    printf 'make run after %s says:\n%s\nexpected:\n%s\n\n' "$what" "$got" "$expected"
    failures=$((failures + 1))
  fi
}

load="copy it to $run/cds.xml and choose \"CD laden\""
saved="The collection was saved to $run/FinalCDS.xml."
nothing="Nothing was saved: $run/FinalCDS.xml holds no CDs."
restore="The collection saved before is in $run/FinalCDS.xml~; to bring it back: cp '$run/FinalCDS.xml~' '$run/FinalCDS.xml'; to load it, $load as well."
collection='<Data>\n <CD>\n  <Title>A</Title>\n </CD>\n</Data>\n'

expect "no file" "Nothing was saved in this run; there is no $run/FinalCDS.xml."
write "$run/FinalCDS.xml" in "$collection"
expect "a save" "$saved"
write "$run/FinalCDS.xml" before "$collection"
expect "an older collection on disk, nothing saved this run" \
  "Nothing was saved in this run; $run/FinalCDS.xml holds the collection saved before; to load it next time, $load."
write "$run/FinalCDS.xml" before ''
expect "an older empty file, nothing saved this run" \
  "Nothing was saved in this run; $run/FinalCDS.xml holds no CDs."
write "$run/FinalCDS.xml" in ''
expect "an emptying" "$nothing"
write "$run/FinalCDS.xml" in '<Data>\n</Data>\n'
expect "a save of no CDs" "$nothing"
write "$run/FinalCDS.xml~" before '<Data>\n <CD>\n </CD>\n</Data>\n'
write "$run/FinalCDS.xml" in ''
expect "an emptying with a backup" "$nothing"$'\n'"$restore"
write "$run/FinalCDS.xml" in '<Data>\n</Data>\n'
expect "a save of no CDs with a backup" "$nothing"$'\n'"$restore"
rm "$run/FinalCDS.xml"
expect "no file, with a backup" \
  "Nothing was saved in this run; there is no $run/FinalCDS.xml."$'\n'"$restore"

if ((failures > 0)); then
  exit 1
fi
echo "make run's parting words are right in all nine cases"
