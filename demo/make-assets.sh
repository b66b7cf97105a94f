#!/usr/bin/env bash
# Regenerates the demo audio in demo/assets: three "tracks" in assets/music
# and the special file assets/flag.mp3. The files are committed; this script
# is needed only to change them, not to build, test or run.
#
# Each track is a spoken announcement followed by a quiet synthesised tune,
# 2 minutes 10 seconds in all: long enough to seek to any second the demo
# page's calibration guide asks for (2:00 is the furthest). The special file
# is a short announcement. Every file carries an ID3v2 tag with its title and
# artist, which the demo page reads from the reply's bytes to show what
# plays; the special file's title is the one the page recognises.
#
# Needs espeak-ng, lame and python3 (Debian: apt-get install espeak-ng lame).
# Output is mono MP3 at 8 kHz and 8 kbit/s (about 1 kB a second), so the whole
# tree stays small.
set -euo pipefail

demo=$(cd "$(dirname "$0")" && pwd)
for tool in espeak-ng lame python3; do
  command -v "$tool" >/dev/null || { echo "make-assets: $tool is missing (apt-get install espeak-ng lame python3)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

artist="encore demo"
track_seconds=130

# pad_with_tune WAV SECONDS SEED: appends a quiet tune to the speech in WAV
# until it lasts SECONDS; SEED picks the tune, so that the tracks differ.
pad_with_tune() {
  python3 - "$@" <<'PY'
import math, struct, sys, wave
path, seconds, seed = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
with wave.open(path, 'rb') as w:
    rate, width, channels = w.getframerate(), w.getsampwidth(), w.getnchannels()
    speech = w.readframes(w.getnframes())
assert width == 2 and channels == 1, 'espeak-ng writes 16-bit mono'
scale = [0, 2, 4, 7, 9, 12, 14, 16]          # a pentatonic major scale, in semitones
roots = [220.0, 196.0, 246.94][seed % 3]
samples = []
note_seconds = 0.5
total = int(seconds * rate) - len(speech) // 2
step = 0
while len(samples) < total:
    degree = scale[(step * (3 + seed) + step // 4) % len(scale)]
    freq = roots * 2 ** (degree / 12)
    n = int(note_seconds * rate)
    for i in range(n):
        t = i / rate
        envelope = min(1.0, t / 0.02) * math.exp(-3.0 * t)
        value = envelope * (0.6 * math.sin(2 * math.pi * freq * t) + 0.2 * math.sin(4 * math.pi * freq * t))
        samples.append(int(6000 * value))
    step += 1
samples = samples[:total]
with wave.open(path, 'wb') as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(rate)
    w.writeframes(speech + struct.pack('<%dh' % len(samples), *samples))
PY
}

# encode WAV OUTPUT TITLE: the MP3 file OUTPUT with an ID3v2 tag (and no
# ID3v1 tag at the end, which the page does not read).
encode() {
  local wav=$1 output=$2 title=$3
  lame --quiet --resample 8 -b 8 -m m --id3v2-only --tt "$title" --ta "$artist" "$wav" "$output"
}

# track OUTPUT TITLE SEED TEXT: a spoken announcement and a tune.
track() {
  local output=$1 title=$2 seed=$3 text=$4
  espeak-ng -v en -s 165 -w "$work/speech.wav" "$text"
  pad_with_tune "$work/speech.wav" "$track_seconds" "$seed"
  encode "$work/speech.wav" "$output" "$title"
}

mkdir -p "$demo/assets/music"
track "$demo/assets/music/first-light.mp3" "First Light" 0 "Track one. First light, a slow morning tune."
track "$demo/assets/music/night-drive.mp3" "Night Drive" 1 "Track two. Night drive, with the windows down."
track "$demo/assets/music/rain-on-glass.mp3" "Rain on Glass" 2 "Track three. Rain on glass, quiet and steady."

# The special file's title is the one demo/web/tracks.mjs recognises.
espeak-ng -v en -s 165 -w "$work/speech.wav" "Calibration complete. Well played."
encode "$work/speech.wav" "$demo/assets/flag.mp3" "Calibration Complete"

ls -l "$demo/assets" "$demo/assets/music" >&2
