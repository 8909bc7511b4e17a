#!/bin/sh
# Checks that the shared library exports exactly the functions and variables
# its public headers declare ("VEXA_API name(" and "VEXA_API extern ... name;"
# lines): every declared name is there, and nothing else is. A declared name
# that lost its C linkage, or one the version script does not export (the
# vexa*, _vexa*, __vexa* and zcompr_* names and copyRecentLog), shows as
# declared but not exported.
set -eu
library=$1
include=$2
exported=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TWDBR]$/ {print $3}' | sort -u)
functions=$(grep -rho --include="*.h" "^VEXA_API [^(]*(" "$include" |
  sed 's/($//; s/.*[ *]//')
variables=$(grep -rho --include="*.h" "^VEXA_API extern [^(;]*;" "$include" |
  sed 's/;$//; s/\[.*//; s/.*[ *]//')
declared=$(printf '%s\n%s\n' "$functions" "$variables" | grep -v '^$' | sort -u)
status=0
extra=$(printf '%s\n' "$exported" | grep -v -x -F "$declared" || true)
missing=$(printf '%s\n' "$declared" | grep -v -x -F "$exported" || true)
if [ -n "$extra" ]; then
  echo "exported but not declared:"; printf '  %s\n' $extra; status=1
fi
if [ -n "$missing" ]; then
  echo "declared but not exported:"; printf '  %s\n' $missing; status=1
fi
[ $status -eq 0 ] && echo "$(printf '%s\n' "$exported" | wc -l) names exported, all declared"
exit $status
