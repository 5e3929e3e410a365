#!/usr/bin/env bash
# Whole-program speed at constant bitrate 128 kbps and at -V 2: encodes 30 seconds of a 44100 Hz
# stereo test signal from a WAV file (sending to a local port nobody listens on) and prints the
# x-realtime factor of each. Usage: bench/cbr_realtime.sh [build-dir]
set -euo pipefail
build="${1:-build}"
program="$build/zekocast"
[ -x "$program" ] || program="$(find "$build" -maxdepth 2 -type f -name zekocast -perm -u+x | head -n 1)"
[ -x "$program" ] || { echo "zekocast not found under $build" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work/in.wav" <<'PY'
import math, random, struct, sys, wave
rate, seconds = 44100, 30
random.seed(1)
partials = [220.0, 277.18, 329.63, 440.0, 659.25, 880.0, 1318.5, 2637.0, 5274.0]
frames = bytearray()
for i in range(rate * seconds):
    t = i / rate
    env = 0.6 + 0.4 * math.sin(2 * math.pi * 1.3 * t)
    l = sum(math.sin(2 * math.pi * f * t + k) / (1 + k) for k, f in enumerate(partials))
    r = sum(math.sin(2 * math.pi * f * 1.003 * t + k + 1) / (1 + k) for k, f in enumerate(partials))
    frames += struct.pack('<hh', int(env * 4000 * l + random.gauss(0, 300)), int(env * 4000 * r + random.gauss(0, 300)))
with wave.open(sys.argv[1], 'wb') as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate); w.writeframes(bytes(frames))
PY
start=$(date +%s.%N)
"$program" 127.0.0.1:5004 -b 128 "$work/in.wav" "$work/out.mp3" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
end=$(date +%s.%N)
[ -s "$work/out.mp3" ] || { echo "no output written" >&2; exit 1; }
/usr/bin/python3 -c "import sys; e=float(sys.argv[2])-float(sys.argv[1]); print('CBR 128 kbps, 44100 Hz stereo: 30 s of audio in %.2f s = %.1fx realtime' % (e, 30/e))" "$start" "$end"
start=$(date +%s.%N)
"$program" 127.0.0.1:5004 -V 2 "$work/in.wav" "$work/out_v2.mp3" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
end=$(date +%s.%N)
[ -s "$work/out_v2.mp3" ] || { echo "no output written" >&2; exit 1; }
/usr/bin/python3 -c "import sys; e=float(sys.argv[2])-float(sys.argv[1]); print('VBR -V 2, 44100 Hz stereo: 30 s of audio in %.2f s = %.1fx realtime' % (e, 30/e))" "$start" "$end"
