#!/usr/bin/env bash
# Checks that no status is dropped without a reason: every `(void)` cast of a call in the source
# folders (tests/ and bench/ aside) carries a comment on its line or on the line above saying why
# the answer cannot matter. A call that cannot fail is better wrapped in mustSucceed(). Names each
# cast without one.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# Casts still waiting for a decision: a file, a tab and the cast's line as written (leading and
# trailing blanks left out), so that the list does not depend on line numbers. Each entry must
# still match a cast, so a fixed one leaves the list.
allowed=$(
  cat <<'ALLOW'
ALLOW
)

# One awk over all files, so that the allow-list is checked against the whole tree.
mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -vE '^(tests|bench)/')
awk -v allowed="$allowed" '
  BEGIN {
    n = split(allowed, lines, "\n")
    for (i = 1; i <= n; ++i) {
      if (lines[i] == "" || lines[i] ~ /^#/) continue
      tab = index(lines[i], "\t")
      key = substr(lines[i], 1, tab - 1) "\t" substr(lines[i], tab + 1)
      allow[key] = 1
    }
  }
  FNR == 1 { prev = "" }
  {
    line = $0
    if (match(line, /(^|[^A-Za-z0-9_])\(void\)[^;]*\(/)) {
      above = prev; sub(/^[ \t]+/, "", above)
      if (line !~ /\/\// && above !~ /^\/\//) {
        text = line; sub(/^[ \t]+/, "", text); sub(/[ \t]+$/, "", text)
        key = FILENAME "\t" text
        if (key in allow) {
          seen[key] = 1
        } else {
          printf "%s:%d: %s\n", FILENAME, FNR, text
          ++bad
        }
      }
    }
    prev = line
  }
  END {
    for (key in allow) {
      if (!(key in seen)) {
        split(key, f, "\t")
        printf "void-check: allowed cast no longer found in %s: %s\n", f[1], f[2]
        ++stale
      }
    }
    if (bad) printf "void-check: %d (void) cast(s) of a call without a reason (a comment on the line or the line above)\n", bad
    if (bad || stale) exit 1
    print "void-check: every (void) cast of a call carries a reason"
  }' "${files[@]}"

