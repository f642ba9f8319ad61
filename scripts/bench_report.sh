#!/usr/bin/env bash
# Runs the benchmark suite (Release build) and writes the results page:
# bench/results/RESULTS.md, bench/results/throughput.png, bench/results/threads.png,
# the raw bench/results/results.json, and the "Performance" section of README.md.
#
#   bash scripts/bench_report.sh
#
# Environment: TALLIX_BENCH_PROCESSES (default 3) runs of the binary with
# TALLIX_BENCH_REPETITIONS (default 3) repetitions each, TALLIX_BENCH_MIN_TIME
# in seconds per repetition (default 0.1), TALLIX_BENCH_FILTER (a Google
# Benchmark filter; by default everything but the long top-K quality runs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

procs=${TALLIX_BENCH_PROCESSES:-3}
reps=${TALLIX_BENCH_REPETITIONS:-3}
min_time=${TALLIX_BENCH_MIN_TIME:-0.1}
filter=${TALLIX_BENCH_FILTER:--TopkQuality}
build=build/release
out=bench/results

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALLIX_BUILD_BENCH=ON -DTALLIX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target tallix_bench >/dev/null

mkdir -p "$out"
# Repetitions interleaved at random, so that noise on a shared machine falls
# on every benchmark alike; and several processes, since where a process's
# stack and heap land moves some timings by a fifth from one process to the
# next. Every repetition is kept; the report takes medians over all of them.
parts=()
for i in $(seq 1 "$procs"); do
  "$build/bench/tallix_bench" \
    --benchmark_filter="$filter" \
    --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_display_aggregates_only=true \
    --benchmark_min_time="$min_time" \
    --benchmark_out="$out/results.$i.json" --benchmark_out_format=json \
    --benchmark_format=console
  parts+=("$out/results.$i.json")
done
python3 scripts/bench_report.py --merge "$out/results.json" "${parts[@]}"
rm -f "${parts[@]}"

python3 scripts/bench_report.py "$out/results.json" "$out" README.md

rows=$(cat "$out/throughput.rows")
gnuplot <<EOF
set terminal pngcairo size 1100,$(( 140 + 22 * rows )) font "sans,10" noenhanced
set output "$out/throughput.png"
set title "Throughput per operation (median, millions per second; log scale)"
set logscale x
set xlabel "million operations per second"
set yrange [$rows:-1]
set ytics scale 0
set grid xtics
set style fill solid 0.8 border -1
set key bottom right
unset colorbox
plot "$out/throughput.dat" using (\$3==1 ? sqrt(0.01*\$2) : 1/0):1:(0.01):2:(\$1-0.4):(\$1+0.4):ytic(4) \
       with boxxyerror lc rgb "#1f77b4" title "libtallix4", \
     "" using (\$3==2 ? sqrt(0.01*\$2) : 1/0):1:(0.01):2:(\$1-0.4):(\$1+0.4):ytic(4) \
       with boxxyerror lc rgb "#ff7f0e" title "baseline", \
     "" using (\$3==3 ? sqrt(0.01*\$2) : 1/0):1:(0.01):2:(\$1-0.4):(\$1+0.4):ytic(4) \
       with boxxyerror lc rgb "#2ca02c" title "peer library"
EOF

if [ "$(grep -vc '^#' "$out/threads.dat")" -gt 0 ]; then
gnuplot <<EOF
set terminal pngcairo size 800,500 font "sans,10" noenhanced
set output "$out/threads.png"
set title "Thread scaling: T threads, each recording into its own fork"
set xlabel "threads"
set ylabel "million increments per second (all threads)"
set xtics (1, 2, 4, 8)
set key top left
set grid
c1 = system("awk '!/^#/ && \$1==1 {print \$2}' $out/threads.dat")
plot "$out/threads.dat" using 1:2 with linespoints lw 2 pt 7 title "comprehensive counter", \
     "" using 1:3 with linespoints lw 2 pt 5 title "top-K counter, established members", \
     "" using 1:4 with linespoints lw 2 pt 9 title "top-K counter, periods of 64 visits per cell", \
     "" using 1:5 with linespoints lw 2 pt 4 title "top-K counter, established members, private generators", \
     "" using 1:6 with linespoints lw 2 pt 8 title "top-K counter, periods, private generators", \
     [1:8] c1*x with lines dt 2 lc rgb "gray" title "ideal (counter)", \
     [1:8] 0.8*c1*x with lines dt 3 lc rgb "gray" title "0.8 × ideal (counter)"
EOF
fi
if [ "$(grep -vc '^#' "$out/memory.dat")" -gt 0 ]; then
gnuplot <<EOF
set terminal pngcairo size 900,500 font "sans,10" noenhanced
set output "$out/memory.png"
set title "Heap bytes per sketch cell by what it holds (solid: compact cells; dashed: the dense form)"
set logscale xy
set xlabel "distinct values (HyperLogLog) or occupied slots (histogram) in the cell"
set ylabel "bytes per cell"
set xtics (1, 10, 100, 1000, 10000)
set key outside right
set grid
set datafile missing "nan"
plot "$out/memory.dat" using 1:2 with linespoints lw 2 pt 7 lc 1 title "HLL p10", \\
     "" using 1:3 with lines dt 2 lc 1 title "HLL p10 dense", \\
     "" using 1:4 with linespoints lw 2 pt 5 lc 2 title "HLL p14", \\
     "" using 1:5 with lines dt 2 lc 2 title "HLL p14 dense", \\
     "" using 1:6 with linespoints lw 2 pt 9 lc 3 title "HLL p18", \\
     "" using 1:7 with lines dt 2 lc 3 title "HLL p18 dense", \\
     "" using 1:8 with linespoints lw 2 pt 4 lc 4 title "histogram 1..6e7, 3 figures", \\
     "" using 1:9 with lines dt 2 lc 4 title "histogram, full"
EOF
fi
rm -f "$out/throughput.rows"
echo "wrote $out/RESULTS.md, $out/throughput.png, $out/threads.png, $out/memory.png and README.md"
