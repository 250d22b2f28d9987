# Sourced by the tool tests (not a test itself: tests/*.sh are the tests):
# small WAV files written byte by byte, so the tests need nothing but bash
# and the tool.

# le32 N, le16 N: N as little-endian bytes on stdout. The inner printf spells
# the bytes as escapes, the outer one writes them.
le32() { printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)))"; }
le16() { printf "$(printf '\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)))"; }

# wav_header CODE CHANNELS BITS DATA_BYTES: a 44-byte header, rate 48000;
# CODE 1 is integer PCM, 3 IEEE float.
wav_header() {
  local code=$1 channels=$2 bits=$3 bytes=$4 align=$(($2 * $3 / 8))
  printf 'RIFF'; le32 $(((36 + bytes) & 0xFFFFFFFF)); printf 'WAVEfmt '; le32 16
  le16 "$code"; le16 "$channels"; le32 48000; le32 $((48000 * align)); le16 "$align"; le16 "$bits"
  printf 'data'; le32 "$bytes"
}

# wav16 PATH FRAMES [CHANNELS]: 48000 Hz, 16-bit, a square wave at a quarter
# of full scale on every channel.
wav16() {
  local frames=$2 channels=${3:-1} bytes i c
  bytes=$((frames * channels * 2))
  local hi lo
  hi=$(for ((c = 0; c < channels; c++)); do printf '\\x00\\x20'; done)
  lo=$(for ((c = 0; c < channels; c++)); do printf '\\x00\\xe0'; done)
  {
    wav_header 1 "$channels" 16 "$bytes"
    for ((i = 0; i < frames; i++)); do
      if (((i / 24) % 2)); then printf "$hi"; else printf "$lo"; fi
    done
  } >"$1"
}

# streamed PATH: the header's RIFF and data sizes set to 0xFFFFFFFF, "not
# known", as a writer that cannot seek back (ffmpeg on a pipe) leaves them.
streamed() {
  local at
  for at in 4 40; do printf '\xff\xff\xff\xff' | dd of="$1" bs=1 seek=$at conv=notrunc status=none; done
}
