#!/usr/bin/env bash
# The ThreadSanitizer pass: builds build-tsan/ (Release -O2 -g with assertions and
# -fsanitize=thread, only the test programs it runs) and runs the tests labelled grib, workflow,
# net, geo, placefiles and tsan there. Any ThreadSanitizer report ends its test program with exit code 66, so the
# test fails and ctest shows the report. Extra arguments go to ctest (e.g. -R Loader).
# Expects the packages of `setup.sh --tests`; `./scripts/test.sh --tsan-only` runs both.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC="$PWD"
BUILD="${NIMBREL_TSAN_BUILD_DIR:-$SRC/build-tsan}"
LABELS='^(grib|workflow|net|geo|placefiles|tsan)$'
TARGETS=(grib_tests workflow_tests net_tests geo_tests placefiles_tests tsan_tests)

export CCACHE_BASEDIR="$SRC"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
if [[ ! -f "$BUILD/build.ninja" ]]; then
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DNIMBREL_SANITIZE_THREAD=ON -DNIMBREL_BENCH=OFF
fi
start=$SECONDS
cmake --build "$BUILD" -j "$(nproc)" --target "${TARGETS[@]}"
# The city label table that the label worker tests read (made when its Debian package is there).
targets_help="$(cmake --build "$BUILD" --target help 2>/dev/null || true)"
if grep -q '^nimbrel_citylabels:' <<<"$targets_help"; then
  cmake --build "$BUILD" -j "$(nproc)" --target nimbrel_citylabels
fi
echo "TSan build: $((SECONDS - start)) s"

# halt_on_error + exitcode: the first report ends the program with a failure. Options already in
# TSAN_OPTIONS come last and win (e.g. halt_on_error=0 to see every report of a run).
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$SRC/tests/tsan/suppressions.txt ${TSAN_OPTIONS:-}"
export QT_QPA_PLATFORM=xcb
export LIBGL_ALWAYS_SOFTWARE=1

# GCC 12's TSan aborts with "unexpected memory mapping" when the kernel randomises mmap with more
# bits than it expects; a personality without address randomisation avoids that. setarch comes
# with util-linux; where the personality call is refused (some containers), run as is.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
fi

start=$SECONDS
status=0
xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" \
  "${norandom[@]}" ctest --test-dir "$BUILD" -L "$LABELS" --output-on-failure -j "$(nproc)" --timeout 600 "$@" \
  || status=$?
echo "TSan tests: $((SECONDS - start)) s"
exit "$status"
