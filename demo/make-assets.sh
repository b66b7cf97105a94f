#!/usr/bin/env bash
# Regenerates the demo audio in demo/assets: three short spoken "tracks" in
# assets/music and the special file assets/flag.mp3. The files are committed;
# this script is needed only to change them, not to build, test or run.
#
# Needs espeak-ng and lame (Debian: apt-get install espeak-ng lame). Output is
# mono MP3 at 32 kbit/s, a few seconds each, so the whole tree stays small.
set -euo pipefail

demo=$(cd "$(dirname "$0")" && pwd)
for tool in espeak-ng lame; do
  command -v "$tool" >/dev/null || { echo "make-assets: $tool is missing (apt-get install espeak-ng lame)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# speak OUTPUT TEXT: renders TEXT as speech into the MP3 file OUTPUT.
speak() {
  local output=$1 text=$2
  espeak-ng -v en -s 165 -w "$work/speech.wav" "$text"
  lame --quiet -b 32 -m m "$work/speech.wav" "$output"
}

mkdir -p "$demo/assets/music"
speak "$demo/assets/music/first-light.mp3" "Track one. First light, a slow morning tune."
speak "$demo/assets/music/night-drive.mp3" "Track two. Night drive, with the windows down."
speak "$demo/assets/music/rain-on-glass.mp3" "Track three. Rain on glass, quiet and steady."
speak "$demo/assets/flag.mp3" "Calibration complete. Well played."

ls -l "$demo/assets" "$demo/assets/music" >&2
