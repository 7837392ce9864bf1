#!/usr/bin/env bash
# Counts the includes that point up the layers (a folder including a header of a folder above it in
# the order below) and checks them against scripts/layers.allow: a pair of folders not listed
# there, or more includes between them than it allows, fails. Prints the count, folded by folder,
# then every cycle of the folder include graph; any cycle fails, whatever layers.allow lists.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

order="platform util services disk journal diskpack region zone layout cat host hostfs snoop system tools"

git ls-files '*.cpp' '*.h' | grep -E "^($(echo "$order" | tr ' ' '|'))/" |
  xargs grep -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z]+/' |
  awk -v order="$order" -v allowFile=scripts/layers.allow '
    BEGIN {
      n = split(order, names, " ")
      for (i = 1; i <= n; ++i) rank[names[i]] = i
      while ((getline line < allowFile) > 0) {
        sub(/#.*/, "", line)
        if (split(line, f, " ") >= 3) allowed[f[1] " " f[2]] = f[3]
      }
    }
    {
      split($0, at, ":"); src = at[1]; sub(/\/.*/, "", src)
      match($0, /"[a-z]+\//); dst = substr($0, RSTART + 1, RLENGTH - 2)
      if (!(dst in rank) || dst == src) next
      reach[rank[src], rank[dst]] = 1
      if (rank[dst] < rank[src]) next
      ++pairs[src " " dst]; ++from[src]; ++total
    }
    END {
      printf "layers: %d includes point up the layers\n", total
      for (i = 1; i <= n; ++i) if (names[i] in from) printf "  %-9s %d\n", names[i], from[names[i]]
      bad = 0
      for (p in pairs) {
        if (!(p in allowed)) { printf "layers: %s: %d upward include(s), none allowed\n", p, pairs[p]; bad = 1 }
        else if (pairs[p] > allowed[p]) { printf "layers: %s: %d upward includes, %d allowed\n", p, pairs[p], allowed[p]; bad = 1 }
      }
      # Folders that reach each other through their includes form a cycle; each cycle is printed
      # once, its folders in layer order.
      for (k = 1; k <= n; ++k) for (i = 1; i <= n; ++i) if ((i, k) in reach)
        for (j = 1; j <= n; ++j) if ((k, j) in reach) reach[i, j] = 1
      for (i = 1; i <= n; ++i) {
        if (done[i] || !((i, i) in reach)) continue
        members = ""
        for (j = i; j <= n; ++j) if ((i, j) in reach && (j, i) in reach) { members = members " " names[j]; done[j] = 1 }
        printf "layers: folder cycle:%s\n", members
        ++cycles
        bad = 1
      }
      if (cycles == 0) print "layers: the folders form no cycle"
      exit bad
    }'
