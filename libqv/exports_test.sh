#!/bin/sh
# Checks that the shared library exports exactly the functions and variables
# its headers declare ("VEXA_API name(" and "VEXA_API extern ... name;"
# lines): every declared name is there, and nothing else is. The headers are
# the public ones (every header below the include directory) and the
# library's internal headers in the source directories given (the *.h files
# of each, not those below it). A declared name that lost its C linkage, or one
# the version script does not export (the vexa*, _vexa*, __vexa* and zcompr_*
# names and copyRecentLog), shows as declared but not exported.
#
#   exports_test.sh library include-directory [source-directory...]
set -eu
library=$1
include=$2
shift 2
exported=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TWDBR]$/ {print $3}' | sort -u)
declarations() {  # pattern source-directory...: its lines in the public and the internal headers
  pattern=$1
  shift
  grep -rho --include="*.h" "$pattern" "$include" || true
  for source in "$@"; do grep -ho "$pattern" "$source"/*.h || true; done
}
functions=$(declarations "^VEXA_API [^(]*(" "$@" | sed 's/($//; s/.*[ *]//')
variables=$(declarations "^VEXA_API extern [^(;]*;" "$@" | sed 's/;$//; s/\[.*//; s/.*[ *]//')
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
