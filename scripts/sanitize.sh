#!/usr/bin/env bash
# The unit tests under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# rendezvous service's threaded tests under ThreadSanitizer, each in a build
# folder of its own (build-asan, build-tsan). The network lab tests are left
# out (they run under scripts/test.sh); so is the wux program's lab tooling.
#
#   scripts/sanitize.sh                        # both
#   scripts/sanitize.sh asan                   # or tsan: one of them
#   scripts/sanitize.sh asan dns_test ...      # only these test programs
#
# Needs root for the tests that make TUN devices, like scripts/test.sh. A
# compiler launcher (ccache, a machine-wide compile gate) is taken from the
# environment: CMAKE_CXX_COMPILER_LAUNCHER / CMAKE_CXX_LINKER_LAUNCHER.
set -euo pipefail
cd "$(dirname "$0")/.."

which=${1:-all}
shift || true
only=("$@")
jobs=${JOBS:-2}
launchers=()
[ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && launchers+=("-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER")
[ -n "${CMAKE_CXX_LINKER_LAUNCHER:-}" ] && launchers+=("-DCMAKE_CXX_LINKER_LAUNCHER=$CMAKE_CXX_LINKER_LAUNCHER")

configure() {
  local dir=$1 flags=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launchers[@]}" \
    -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
}

# Reports of programs the tests start (wux, wux-rendezvous) go to files
# here, so that none is lost with a test's temporary folder.
reports() {
  local dir=$1
  rm -rf "$dir/reports"
  mkdir -p "$dir/reports"
  echo "$PWD/$dir/reports/report"
}
shown() {
  local found=0 f
  for f in "$1"/reports/report*; do
    [ -e "$f" ] || continue
    echo "== $f"
    head -80 "$f"
    found=1
  done
  return $found
}

# run_each DIR ENV TEST...: runs each test program of DIR/tests with the
# sanitizer settings ENV, its output in DIR/TEST.log (shown if it fails).
run_each() {
  local dir=$1 env=$2 t failed=0
  shift 2
  for t in "$@"; do
    echo "$dir: $t"
    env $env "$dir/tests/$t" >"$dir/$t.log" 2>&1 || { tail -60 "$dir/$t.log"; failed=1; }
  done
  return $failed
}

run_asan() {
  configure build-asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined"
  local log failed=0
  log=$(reports build-asan)
  local env="ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:log_path=$log
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$log"
  if [ ${#only[@]} -gt 0 ]; then
    cmake --build build-asan -j "$jobs" --target wux wux-rendezvous "${only[@]}"
    run_each build-asan "$env" "${only[@]}" || failed=1
  else
    # The tests run the built programs (wux, wux-rendezvous) too: build all,
    # then every test that is not a lab test.
    cmake --build build-asan -j "$jobs"
    env $env ctest --test-dir build-asan -LE lab --output-on-failure -j "$jobs" || failed=1
  fi
  shown build-asan || failed=1
  return $failed
}

# The service's tests that run threads: its workers, held polls racing
# publishes, the Redis lanes and notifier, the connection table.
tsan_tests=(hold_test store_test limits_test service_test frontend_test shared_store_test flood_test writekey_test)

run_tsan() {
  configure build-tsan "-fsanitize=thread"
  [ ${#only[@]} -gt 0 ] && tsan_tests=("${only[@]}")
  cmake --build build-tsan -j "$jobs" --target wux-rendezvous "${tsan_tests[@]}"
  local log failed=0
  log=$(reports build-tsan)
  run_each build-tsan "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$log" "${tsan_tests[@]}" ||
    failed=1
  shown build-tsan || failed=1
  return $failed
}

case $which in
  asan) run_asan ;;
  tsan) run_tsan ;;
  all) run_asan && run_tsan ;;
  *) echo "usage: scripts/sanitize.sh [asan|tsan]" >&2; exit 2 ;;
esac
echo "sanitizers: no findings"
