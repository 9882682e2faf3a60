#!/usr/bin/env bash
# Installs everything wux needs to build, test, benchmark and run its demo on
# Debian 12. Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config git
  libsodium-dev nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev
  libmicrohttpd-dev libgtest-dev googletest clang libclang-rt-14-dev
  libssl-dev zlib1g-dev
  # run time
  wireguard-go wireguard-tools iproute2 nftables ca-certificates procps
  # tests, demo and benchmarks
  coturn curl python3 iperf3 wrk nginx-light openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Debian starts services on install; the project runs its own instances.
for svc in coturn nginx; do
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  if [ -x "/etc/init.d/$svc" ]; then "/etc/init.d/$svc" stop >/dev/null 2>&1 || true; fi
done
