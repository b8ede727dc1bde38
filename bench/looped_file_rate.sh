#!/usr/bin/env bash
# Measures a looped file mount's delivered rate and drift over 60 s (CI runs the same case over 24 s).
set -euo pipefail
cd "$(dirname "$0")/.."
TAVL_PACING_SECONDS="${1:-60}" build/tests/IntegrationTests --gtest_filter='*PacedAtItsBitrate*' | grep -E 'looped file|OK|FAILED'
