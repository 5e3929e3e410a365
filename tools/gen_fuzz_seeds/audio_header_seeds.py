#!/usr/bin/env python3
"""Writes the seed files of fuzz/seeds/audio_header_fuzz: a WAV file with a LIST chunk, an extensible
float WAV file and an AIFC "sowt" file with SSND before COMM.

Usage: python3 tools/gen_fuzz_seeds/audio_header_seeds.py fuzz/seeds/audio_header_fuzz
"""
import struct, sys
d = sys.argv[1]
def chunk(i, b, be=False):
    s = struct.pack('>I' if be else '<I', len(b))
    return i + s + b + (b'\0' if len(b) & 1 else b'')
fmt = struct.pack('<hHIIHH', 1, 2, 44100, 44100*4, 4, 16)
wav = b'WAVE' + chunk(b'LIST', b'abc') + chunk(b'fmt ', fmt) + chunk(b'data', bytes(range(64)))
open(d + '/wav16', 'wb').write(b'RIFF' + struct.pack('<I', len(wav)) + wav)
ext = struct.pack('<hHIIHHHHIH', -2, 1, 48000, 48000*4, 4, 32, 22, 32, 4, 3) + bytes(14)
wav = b'WAVE' + chunk(b'fmt ', ext) + chunk(b'data', struct.pack('<4f', 0.5, -1, 2, 0))
open(d + '/wavfloat', 'wb').write(b'RIFF' + struct.pack('<I', len(wav)) + wav)
rate = bytes([0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0])
comm = struct.pack('>hIh', 1, 8, 8) + rate + b'sowt\0\0'
ssnd = struct.pack('>II', 0, 0) + bytes(range(8))
aif = b'AIFC' + chunk(b'SSND', ssnd, True) + chunk(b'COMM', comm, True)
open(d + '/aifc', 'wb').write(b'FORM' + struct.pack('>I', len(aif)) + aif)
