#!/usr/bin/env bash
# Fails when one of the programs names libssl or libcrypto among the
# libraries it needs (its NEEDED entries): the TLS programs load them at run
# time. libcrypt, which the daemon engine needs, is another library.
#
#   no_tls_needed_test.sh program...
set -euo pipefail
for program in "$@"; do
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ -n "$needed" ] || { echo "$program: no NEEDED entries read" >&2; exit 1; }
  if grep -E '^(libssl|libcrypto)\.' <<<"$needed"; then
    echo "$program needs a TLS library" >&2
    exit 1
  fi
done
