# Turns CHANGELOG.md into the Debian changelog that the package ships as
# changelog.gz: one entry per released version, newest first, its subheadings
# and its bullets kept and wrapped under 80 columns, and a trailer with the
# maintainer and the release date. The Unreleased section is left out, since
# no package carries it. The newest released version must be the package's.
# A Debian changelog's dates must grow from entry to entry, so versions
# released on the same day are one minute apart, in the order of release.
#
#   awk -v package=NAME -v version=X.Y.Z -v maintainer='Name <address>' \
#       -f debian-changelog.awk CHANGELOG.md
BEGIN {
  width = 80
  entries = 0
  split("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", monthNames, " ")
  split("Sun Mon Tue Wed Thu Fri Sat", dayNames, " ")
}

# Sakamoto's rule: 0 for Sunday.
function weekday(y, m, d,    shift) {
  split("0 3 2 5 0 3 5 1 4 6 2 4", shift, " ")
  if (m < 3) y -= 1
  return (y + int(y / 4) - int(y / 100) + int(y / 400) + shift[m] + d) % 7
}

function debianDate(iso, minutes,    part, y, m, d) {
  split(iso, part, "-")
  y = part[1] + 0; m = part[2] + 0; d = part[3] + 0
  return sprintf("%s, %02d %s %04d %02d:%02d:00 +0000", dayNames[weekday(y, m, d) + 1], d,
                 monthNames[m], y, int(minutes / 60), minutes % 60)
}

# The entries are kept until the end, when their times are known.
function emit(text) { lines[++lineCount] = text }

# Emits text as the first line's prefix followed by the words, wrapped so
# that no line is wider than the changelog allows.
function printWrapped(first, rest, text,    words, count, i, line) {
  count = split(text, words, /[ \t]+/)
  line = first
  for (i = 1; i <= count; i++) {
    if (words[i] == "") continue
    if (line != first && line != rest && length(line) + 1 + length(words[i]) > width) {
      emit(line)
      line = rest
    }
    line = (line == first || line == rest) ? line words[i] : line " " words[i]
  }
  if (line != first && line != rest) emit(line)
}

function flushBullet() {
  if (bullet != "") printWrapped("  * ", "    ", bullet)
  bullet = ""
}

function finishEntry() {
  flushBullet()
  if (inEntry) {
    emit("")
    trailerLine[entries] = ++lineCount
  }
  inEntry = 0
}

/^## \[Unreleased\]/ { finishEntry(); skipping = 1; next }

/^## \[/ {
  finishEntry()
  skipping = 0
  if (!match($0, /^## \[[^]]+\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$/)) {
    printf "CHANGELOG.md:%d: a version heading is \"## [X.Y.Z] - YYYY-MM-DD\"\n", NR > "/dev/stderr"
    failed = 1
    exit 1
  }
  entryVersion = $0
  sub(/^## \[/, "", entryVersion)
  sub(/\].*/, "", entryVersion)
  dates[entries + 1] = substr($0, length($0) - 9)
  if (entries == 0 && entryVersion != version) {
    printf "CHANGELOG.md: the newest version is %s, the package's is %s\n", entryVersion,
           version > "/dev/stderr"
    failed = 1
    exit 1
  }
  if (entries > 0) emit("")
  emit(sprintf("%s (%s) unstable; urgency=medium", package, entryVersion))
  emit("")
  entries++
  inEntry = 1
  firstLine = 1
  next
}

skipping || !inEntry { next }

/^### / {
  flushBullet()
  heading = $0
  sub(/^### /, "", heading)
  if (!firstLine) emit("")
  emit("  " heading ":")
  firstLine = 0
  next
}

/^- / { flushBullet(); bullet = substr($0, 3); firstLine = 0; next }

/^  / && bullet != "" { bullet = bullet " " $0; next }

/^$/ { flushBullet(); next }

{ flushBullet(); printWrapped("  ", "  ", $0); firstLine = 0 }

END {
  if (failed) exit 1
  finishEntry()
  if (entries == 0) {
    print "CHANGELOG.md: no released version" > "/dev/stderr"
    exit 1
  }
  minutes = 0
  for (i = entries; i >= 1; i--) {
    minutes = (i < entries && dates[i] == dates[i + 1]) ? minutes + 1 : 0
    if (i < entries && dates[i] < dates[i + 1]) {
      printf "CHANGELOG.md: %s is older than the version before it\n", dates[i] > "/dev/stderr"
      exit 1
    }
    lines[trailerLine[i]] = sprintf(" -- %s  %s", maintainer, debianDate(dates[i], minutes))
  }
  for (i = 1; i <= lineCount; i++) print lines[i]
}
