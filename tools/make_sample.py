#!/usr/bin/env python3
"""Writes a 10-second 44100 Hz stereo 16-bit WAV test sample (a chord with a slow tremolo)."""
import argparse
import math
import struct
import wave

parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument("path", nargs="?", default="sample.wav", help="WAV file to write")
path = parser.parse_args().path
rate, seconds = 44100, 10
notes = [220.0, 277.18, 329.63, 440.0, 659.25, 1318.5]
frames = bytearray()
for i in range(rate * seconds):
    t = i / rate
    env = 0.6 + 0.4 * math.sin(2 * math.pi * 0.7 * t)
    left = sum(math.sin(2 * math.pi * f * t) / (k + 1) for k, f in enumerate(notes))
    right = sum(math.sin(2 * math.pi * f * 1.002 * t + k) / (k + 1) for k, f in enumerate(notes))
    frames += struct.pack("<hh", int(4500 * env * left), int(4500 * env * right))
with wave.open(path, "wb") as w:
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(rate)
    w.writeframes(bytes(frames))
