#!/usr/bin/env bash
# Rewrites the "Reliability" section of README.md from the figures the latest
# scripts/test.sh run left in build/figures/ and build/fuzz/ (run that first;
# what it did not run shows as "not run").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
python3 scripts/reliability_report.py build README.md
echo "wrote the Reliability section of README.md"
