#!/usr/bin/env bash
# Fuzzes the parsers of outside input (tests/fuzz/: one libFuzzer harness per parser) under
# AddressSanitizer and UndefinedBehaviorSanitizer, in a tree of its own (build-fuzz/, clang).
#
#   ./scripts/fuzz.sh [minutes] [harness...]  fuzzes each harness (all by default; names without
#                                             "fuzz_") for N minutes (default 2). Inputs that find
#                                             new paths are kept in build-fuzz/corpus/<harness>/,
#                                             failing inputs go to build-fuzz/crashes/<harness>/.
#   ./scripts/fuzz.sh --regress               runs every harness once over its seeds and the
#                                             damaged fixtures (seconds); fails on any crash,
#                                             broken check or sanitizer report.
#
# Seeds: tests/fuzz/corpus/<harness>/ (text), the record files seed_writer writes, small GRIB
# files from fixturemaker with the decoder's listing and metadata of them, and the shared
# fixtures (../shared/fixtures: idx/, damaged/, grib/) when present.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC="$PWD"
BUILD="${NIMBREL_FUZZ_BUILD_DIR:-$SRC/build-fuzz}"
FIXTURES="$SRC/../shared/fixtures"
JOBS="${NIMBREL_JOBS:-$(nproc)}"

mode=fuzz
minutes=2
only=()
for arg in "$@"; do
  case "$arg" in
    --regress) mode=regress ;;
    ''|*[!0-9]*) only+=("fuzz_${arg#fuzz_}") ;;
    *) minutes="$arg" ;;
  esac
done

export CCACHE_BASEDIR="$SRC"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
if [[ ! -f "$BUILD/build.ninja" ]]; then
  CC=clang CXX=clang++ cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_FUZZ=ON
fi
start=$SECONDS
cmake --build "$BUILD" -j "$JOBS" --target nimbrel_fuzzers
echo "Fuzz build: $((SECONDS - start)) s"

FUZZ_BIN="$BUILD/fuzz"
harnesses=()
for exe in "$FUZZ_BIN"/fuzz_*; do
  name="$(basename "$exe")"
  if ((${#only[@]})) && [[ ! " ${only[*]} " == *" $name "* ]]; then continue; fi
  harnesses+=("$name")
done
if ((${#only[@]} && ${#harnesses[@]} != ${#only[@]})); then
  echo "Unknown harness among: ${only[*]}" >&2
  exit 2
fi

# Leaks count as failures in the harnesses (but for the GRIB library's own, see the suppressions);
# the seed writers' runs only write seeds.
export ASAN_OPTIONS="abort_on_error=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$SRC/tests/fuzz/lsan_suppressions.txt ${LSAN_OPTIONS:-}"

# ---- seeds ------------------------------------------------------------------------------------
SEEDS="$BUILD/seeds"
rm -rf "$SEEDS"
mkdir -p "$SEEDS"
for h in "${harnesses[@]}"; do
  mkdir -p "$SEEDS/${h#fuzz_}"
  if [[ -d "$SRC/tests/fuzz/corpus/${h#fuzz_}" ]]; then cp "$SRC/tests/fuzz/corpus/${h#fuzz_}"/* "$SEEDS/${h#fuzz_}/"; fi
done
quiet() { ( ASAN_OPTIONS="detect_leaks=0" "$@" >/dev/null 2>&1 ) 2>/dev/null; }
quiet "$FUZZ_BIN/seed_writer" "$SEEDS" || echo "seed_writer failed: the record-file seeds are missing"

gribs="$BUILD/seed-gribs"
rm -rf "$gribs"
mkdir -p "$gribs"
FM="$BUILD/bin/fixturemaker"
quiet "$FM" -o "$gribs/simple.grib2" --grid latlon:6,4,40,250,1 --fhours 0,6 --field "TMP:2m" --field "APCP:sfc" --idx-too || true
quiet "$FM" -o "$gribs/complex.grib2" --grid latlon:5,3,30,260,2 --field "HGT:500mb:complex" --uv "10 m above ground" --bitmap --idx-too || true
quiet "$FM" -o "$gribs/png.grib2" --grid latlon:20,20,50,10,0.5 --field "RH:2m:png" --idx-too || true
quiet "$FM" -o "$gribs/jpeg.grib2" --grid latlon:4,3,50,10,0.5 --field "PRMSL:msl:jpeg" || true
quiet "$FM" -o "$gribs/lambert.grib2" --grid lambert --bits 4 --field "REFC:eatm" || true
for g in "$gribs"/*.grib2; do
  [[ -s "$g" ]] || continue
  base="$(basename "$g" .grib2)"
  # A copy cut inside its last message, and one behind a bulletin header.
  head -c "$(( $(stat -c %s "$g") - 7 ))" "$g" > "$gribs/$base.cut.grib2.part"
  { printf 'TTAA00 KWBC 011200\r\r\n'; cat "$g"; } > "$gribs/$base.wmo.grib2.part"
  ( cd "$gribs" && quiet "$BUILD/bin/degrib" "$g" -I > /dev/null ) || true
  ASAN_OPTIONS="detect_leaks=0" "$BUILD/bin/degrib" "$g" -I > "$gribs/$base.listing.txt" 2>/dev/null || true
  ASAN_OPTIONS="detect_leaks=0" "$BUILD/bin/degrib" "$g" -C -msg 1 -Met -Interp 1 -out "$gribs/$base.meta.txt" \
    >/dev/null 2>&1 || true
done
add() {  # add <harness> <files...>: the files that exist
  local h="$1"; shift
  [[ -d "$SEEDS/$h" ]] || return 0
  for f in "$@"; do [[ -f "$f" && -s "$f" ]] && cp "$f" "$SEEDS/$h/$(basename "$f")"; done
  return 0
}
shopt -s nullglob
add grib_messages "$gribs"/*.grib2 "$gribs"/*.part
add content_check "$gribs"/*.grib2 "$gribs"/*.part "$gribs"/*.idx
for h in idx_byteranges remote_inventory product_list; do add "$h" "$gribs"/*.idx; done
add decoder_listing "$gribs"/*.listing.txt
add idx_byteranges "$gribs"/*.listing.txt
add product_list "$gribs"/*.listing.txt
add decoder_meta "$gribs"/*.meta.txt

# The shared fixtures, when this clone sits beside them.
if [[ -d "$FIXTURES" ]]; then
  idxs=("$FIXTURES"/idx/*/*.idx "$FIXTURES"/damaged/*.idx)
  for h in idx_byteranges remote_inventory product_list content_check; do add "$h" "${idxs[@]}"; done
  small=()
  for g in "$FIXTURES"/grib/*; do [[ -f "$g" && $(stat -c %s "$g") -le 1048576 ]] && small+=("$g"); done
  add grib_messages "${small[@]}" "$FIXTURES"/idx/with_grib/*.grib2 "$FIXTURES"/damaged/*.grib2 "$FIXTURES"/damaged/*.bin
  add content_check "${small[@]}" "$FIXTURES"/damaged/*.grib2 "$FIXTURES"/damaged/*.bin
else
  echo "No shared fixtures at $FIXTURES: seeds are the project's own only"
fi
shopt -u nullglob

# ---- runs -------------------------------------------------------------------------------------
failed=()
if [[ "$mode" == regress ]]; then
  damaged=()
  [[ -d "$FIXTURES/damaged" ]] && damaged=("$FIXTURES/damaged")
  for h in "${harnesses[@]}"; do
    log="$BUILD/regress-$h.log"
    t=$SECONDS
    # -runs=0 with folders: every file is run once, nothing is mutated.
    if "$FUZZ_BIN/$h" -runs=0 -rss_limit_mb=4096 -timeout=60 "$SEEDS/${h#fuzz_}" "${damaged[@]}" >"$log" 2>&1; then
      echo "$h: $(ls "$SEEDS/${h#fuzz_}" | wc -l) seeds${damaged:+ + damaged fixtures}: ok ($((SECONDS - t)) s)"
    else
      echo "$h: FAILED ($((SECONDS - t)) s); its output:"
      tail -n 60 "$log"
      failed+=("$h")
    fi
  done
else
  for h in "${harnesses[@]}"; do
    corpus="$BUILD/corpus/${h#fuzz_}"
    crashes="$BUILD/crashes/${h#fuzz_}"
    mkdir -p "$corpus" "$crashes"
    log="$BUILD/fuzz-$h.log"
    t=$SECONDS
    status=0
    "$FUZZ_BIN/$h" -max_total_time=$((minutes * 60)) -max_len=65536 -rss_limit_mb=4096 -timeout=30 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$SEEDS/${h#fuzz_}" >"$log" 2>&1 || status=$?
    execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)"
    if ((status == 0)); then
      echo "$h: $((SECONDS - t)) s, ${execs:-?} runs, corpus $(ls "$corpus" | wc -l) files: nothing found"
    else
      echo "$h: $((SECONDS - t)) s: FAILED, input in $crashes/, log $log"
      grep -m 3 -E 'ERROR|check failed|runtime error' "$log" || true
      failed+=("$h")
    fi
  done
fi
if ((${#failed[@]})); then
  echo "Fuzz $mode: FAILED: ${failed[*]}"
  exit 1
fi
echo "Fuzz $mode: ${#harnesses[@]} harnesses passed"
