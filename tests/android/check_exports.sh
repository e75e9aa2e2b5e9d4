#!/usr/bin/env bash
# The Android-shaped library's outward form: JNI_OnLoad is its only defined
# dynamic symbol, it needs no libjvm, and every loadable segment is aligned to
# 16 KB. Arguments: nm, readelf, the library.
set -euo pipefail
nm=$1 readelf=$2 lib=$3
status=0
exports=$("$nm" -D --defined-only "$lib" | awk '{print $NF}' | sort | tr '\n' ' ')
if [[ "$exports" != "JNI_OnLoad " ]]; then
  echo "FAIL: exported symbols are: $exports"
  status=1
fi
if "$readelf" -d "$lib" | grep -q 'NEEDED.*libjvm'; then
  echo "FAIL: $lib needs libjvm"
  status=1
fi
aligns=$("$readelf" -lW "$lib" | awk '$1 == "LOAD" {print $NF}' | sort -u | tr '\n' ' ')
if [[ "$aligns" != "0x4000 " ]]; then
  echo "FAIL: LOAD segment alignments: $aligns"
  status=1
fi
[[ $status -eq 0 ]] && echo "exports: $exports; segment alignment: $aligns"
exit $status
