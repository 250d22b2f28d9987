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

# square16 FRAMES CHANNELS: 16-bit little-endian samples of a square wave at
# a quarter of full scale on every channel.
square16() {
  local frames=$1 channels=$2 i c hi lo
  hi=$(for ((c = 0; c < channels; c++)); do printf '\\x00\\x20'; done)
  lo=$(for ((c = 0; c < channels; c++)); do printf '\\x00\\xe0'; done)
  for ((i = 0; i < frames; i++)); do
    if (((i / 24) % 2)); then printf "$hi"; else printf "$lo"; fi
  done
}

# wav16 PATH FRAMES [CHANNELS]: 48000 Hz, 16-bit, square16.
wav16() {
  local channels=${3:-1}
  { wav_header 1 "$channels" 16 $(($2 * channels * 2)); square16 "$2" "$channels"; } >"$1"
}

# wav16x PATH FRAMES CHANNELS MASK: the same in a WAVE_FORMAT_EXTENSIBLE
# header with the speaker layout MASK.
wav16x() {
  local channels=$3 bytes=$(($2 * $3 * 2))
  {
    printf 'RIFF'; le32 $((60 + bytes)); printf 'WAVEfmt '; le32 40
    le16 0xFFFE; le16 "$channels"; le32 48000; le32 $((96000 * channels)); le16 $((2 * channels)); le16 16
    le16 22; le16 16; le32 "$4"
    printf '\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71'  # integer PCM
    printf 'data'; le32 "$bytes"; square16 "$2" "$channels"
  } >"$1"
}

# be32 N, be16 N: N as big-endian bytes on stdout.
be32() { printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((($1 >> 24) & 255)) $((($1 >> 16) & 255)) $((($1 >> 8) & 255)) $(($1 & 255)))"; }
be16() { printf "$(printf '\\x%02x\\x%02x' $((($1 >> 8) & 255)) $(($1 & 255)))"; }

# aiff16 PATH FRAMES CHANNELS LAYOUT_TAG: a 48000 Hz 16-bit AIFF (silence)
# with a CHAN chunk that names its speaker layout by a Core Audio layout tag.
aiff16() {
  local bytes=$(($2 * $3 * 2))
  {
    printf 'FORM'; be32 $((4 + 26 + 20 + 16 + bytes)); printf 'AIFF'
    printf 'COMM'; be32 18; be16 "$3"; be32 "$2"; be16 16; printf '\x40\x0e\xbb\x80\x00\x00\x00\x00\x00\x00'
    printf 'CHAN'; be32 12; be32 "$4"; be32 0; be32 0
    printf 'SSND'; be32 $((8 + bytes)); be32 0; be32 0; head -c "$bytes" /dev/zero
  } >"$1"
}

# add_info PATH ID=TEXT...: appends a LIST INFO chunk with these texts to the
# WAV file PATH and corrects its RIFF size.
add_info() {
  local path=$1 body=$1.info kv id text
  shift
  printf 'INFO' >"$body"
  for kv in "$@"; do
    id=${kv%%=*} text=${kv#*=}
    { printf '%s' "$id"; le32 $((${#text} + 1)); printf '%s\0' "$text"; ((${#text} % 2 == 0)) && printf '\0'; } >>"$body"
  done
  { printf 'LIST'; le32 "$(stat -c %s "$body")"; cat "$body"; } >>"$path"
  rm -f "$body"
  le32 $(($(stat -c %s "$path") - 8)) | dd of="$path" bs=1 seek=4 conv=notrunc status=none
}

# u32 FILE OFFSET: the little-endian 32-bit word there, in decimal.
u32() { od -An -tu4 -j"$2" -N4 "$1" | tr -d ' '; }

# riff_chunk FILE ID: the offset and size of the body of FILE's first chunk
# ID (RIFF or RF64 WAV); nothing when there is none before the data.
riff_chunk() {
  local file=$1 pos=12 end size id
  end=$(stat -c %s "$file")
  while ((pos + 8 <= end)); do
    id=$(tail -c +$((pos + 1)) "$file" | head -c 4)
    size=$(u32 "$file" $((pos + 4)))
    if [[ $id == "$2" ]]; then echo "$((pos + 8)) $size"; return; fi
    [[ $id == data ]] && ((size == 0xFFFFFFFF)) && return  # RF64: its size is in ds64
    pos=$((pos + 8 + size + (size & 1)))
  done
}

# info_texts FILE: the texts of FILE's LIST INFO chunk, one ID=TEXT a line.
info_texts() {
  local file=$1 at size pos end id n
  read -r at size < <(riff_chunk "$file" LIST) || return
  [[ $(tail -c +$((at + 1)) "$file" | head -c 4) == INFO ]] || return
  pos=$((at + 4)) end=$((at + size))
  while ((pos + 8 <= end)); do
    id=$(tail -c +$((pos + 1)) "$file" | head -c 4)
    n=$(u32 "$file" $((pos + 4)))
    echo "$id=$(tail -c +$((pos + 9)) "$file" | head -c "$n" | tr -d '\0')"
    pos=$((pos + 8 + n + (n & 1)))
  done
}

# streamed PATH: the header's RIFF and data sizes set to 0xFFFFFFFF, "not
# known", as a writer that cannot seek back (ffmpeg on a pipe) leaves them.
streamed() {
  local at
  for at in 4 40; do printf '\xff\xff\xff\xff' | dd of="$1" bs=1 seek=$at conv=notrunc status=none; done
}
