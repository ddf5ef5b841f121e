#!/usr/bin/env bash
# Sets up, builds and runs every test (GUI and GL tests under a virtual X server), then the
# ThreadSanitizer pass (scripts/tsan.sh: its own tree build-tsan/, tests labelled grib, workflow,
# net, geo and tsan), then the fuzz regression run (scripts/fuzz.sh --regress: its own tree
# build-fuzz/, every parser harness once over its seeds and the damaged fixtures under
# AddressSanitizer and UndefinedBehaviorSanitizer). Fails when any fails. Extra arguments go to
# ctest in the first two.
#   ./scripts/test.sh --tsan-only [ctest arguments]   set up and run the ThreadSanitizer pass only
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
"$HERE/setup.sh" --tests
if [[ "${1:-}" == "--tsan-only" ]]; then
  shift
  exec "$HERE/tsan.sh" "$@"
fi
"$HERE/build.sh"
cd "$HERE/.."
export QT_QPA_PLATFORM=xcb
export LIBGL_ALWAYS_SOFTWARE=1
tests=0
xvfb-run -a -s "-screen 0 2560x1600x24 -nolisten tcp -noreset" \
  ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600 "$@" || tests=$?
tsan=0
"$HERE/tsan.sh" "$@" || tsan=$?
fuzz=0
"$HERE/fuzz.sh" --regress || fuzz=$?
verdict() { [[ $1 -eq 0 ]] && echo passed || echo FAILED; }
echo "All tests: $(verdict $tests). ThreadSanitizer pass: $(verdict $tsan). Fuzz regression: $(verdict $fuzz)."
[[ $tests -eq 0 && $tsan -eq 0 && $fuzz -eq 0 ]]
