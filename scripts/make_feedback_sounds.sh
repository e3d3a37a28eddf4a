#!/usr/bin/env bash
# Regenerates the feedback sounds in resources/ with sox: short, quiet, 44.1 kHz mono WAVs.
# marimba: two plucked notes (up for start, down for stop); pop: a short filtered click.
set -euo pipefail
cd "$(dirname "$0")/../resources"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
note() { # out frequency seconds
  sox -n -r 44100 -c 1 -b 16 "$1" synth "$3" pluck "$2" fade 0 "$3" "$3" vol 0.6
}
note "$tmp/c.wav" 1046.5 0.14
note "$tmp/e.wav" 1318.5 0.18
note "$tmp/e2.wav" 1318.5 0.14
note "$tmp/c2.wav" 1046.5 0.18
sox "$tmp/c.wav" "$tmp/e.wav" marimba_start.wav
sox "$tmp/e2.wav" "$tmp/c2.wav" marimba_stop.wav
sox -n -r 44100 -c 1 -b 16 pop_start.wav synth 0.06 sine 600:1400 fade q 0.002 0.06 0.05 vol 0.5
sox -n -r 44100 -c 1 -b 16 pop_stop.wav synth 0.06 sine 1400:600 fade q 0.002 0.06 0.05 vol 0.5
