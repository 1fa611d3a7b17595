#!/bin/sh
# The reliability layer of scripts/test.sh: crash consistency of the local
# update (seeded random kills) and the faults a silent update must survive.
# Usage: tests/reliability/run.sh [--ci | --long]
set -u
here=$(cd "$(dirname "$0")" && pwd)
status=0
"$here/crash.sh" "${1:---ci}" || status=1
"$here/faults.sh" || status=1
exit $status
