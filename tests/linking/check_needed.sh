#!/usr/bin/env bash
# StartupShell::shell must be linkable into an app whose VM is the app's: the
# probe linked with it alone needs libcurl (so the needed entries do reflect
# the link interface) and no libjvm; the probe that adds StartupShell::desktop
# needs libjvm. Arguments: readelf, the shell probe, the desktop probe.
set -euo pipefail
readelf=$1 shell_probe=$2 desktop_probe=$3
needed() { "$readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' '; }
status=0
shell_needs=$(needed "$shell_probe")
desktop_needs=$(needed "$desktop_probe")
if [[ " $shell_needs" != *" libcurl"* ]]; then
  echo "FAIL: the StartupShell::shell probe does not need libcurl: $shell_needs"
  status=1
fi
if [[ " $shell_needs" == *" libjvm"* ]]; then
  echo "FAIL: StartupShell::shell links libjvm: $shell_needs"
  status=1
fi
if [[ " $desktop_needs" != *" libjvm"* ]]; then
  echo "FAIL: StartupShell::desktop does not link libjvm: $desktop_needs"
  status=1
fi
[[ $status -eq 0 ]] && echo "StartupShell::shell needs: $shell_needs"
exit $status
