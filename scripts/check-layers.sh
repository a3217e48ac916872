#!/usr/bin/env bash
# Fails when a file of a lower layer includes a header of a higher one.
# Layers, lowest first; folders on one line form one layer and may not
# include each other.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/src"

layers=(
  "platform"
  "base"
  "db snmp tftp"
  "traps monitor command jobs"
  "app"
)
declare -A rank
for i in "${!layers[@]}"; do
  for f in ${layers[$i]}; do rank[$f]=$i; done
done
allowed() {  # from-folder to-folder: no exception
  false
}

status=0
for dir in "${!rank[@]}"; do
  [ -d "$dir" ] || continue
  while IFS=: read -r file line text; do
    target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$text")
    [ -n "${rank[$target]+x}" ] || continue
    [ "$target" = "$dir" ] && continue
    if (( rank[$target] > rank[$dir] )) ||
       { (( rank[$target] == rank[$dir] )) && ! allowed "$dir" "$target"; }; then
      echo "src/$file:$line: $dir (layer ${rank[$dir]}) includes $target (layer ${rank[$target]}): $text" >&2
      status=1
    fi
  done < <(grep -rnH '^[[:space:]]*#include "[a-z_]*/' "$dir" || true)
done
# devimport is its own program on base and db.
if [ -d "$root/devimport" ]; then
  while IFS=: read -r file line text; do
    target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$text")
    case "$target" in platform|base|db|devimport) ;; *)
      echo "devimport/${file#"$root/devimport/"}:$line: devimport includes $target: $text" >&2
      status=1 ;;
    esac
  done < <(grep -rnH '^[[:space:]]*#include "[a-z_]*/' "$root/devimport" || true)
fi
if [ $status = 0 ]; then echo "layers: no upward include"; fi
exit $status
