#!/usr/bin/env bash
# Punch under a probe flood, as figures (not a test): answers drawn per
# probe received, from many source ports, for version 1 without a probe key
# and for version 2 with forged and with replayed valid probes (goal: at
# most 1 answer per probe, none to forged ones), and the cost of
# authenticating one probe. Loopback only; no root needed.
#
# Default: 200 probes, one from each of 200 ports, during a 5 s punch.
#
#   bench/nat/flood.sh [BUILD_DIR] [PORTS] [ROUNDS] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bin="$build/tests/nat_probe_flood"
[ -x "$bin" ] || { echo "build nat_probe_flood first ($bin)" >&2; exit 1; }
exec "$bin" --ports "${2:-200}" --rounds "${3:-1}" --seconds "${4:-5}"
