// Audio-file formats as yulm apply writes them: the containers it knows by
// name, the sample format an output keeps or falls back to, the WAV header
// kind (plain, WAVE_FORMAT_EXTENSIBLE or RF64) and the 4 GiB bound of the
// containers with 32-bit sizes. libsndfile does the reading and writing.
#ifndef YULM_AUDIO_H
#define YULM_AUDIO_H

#include <sndfile.h>

#include <string>
#include <vector>

namespace yulmtool {

struct Container {
    const char *ext;  // also the name --type takes
    int major;
    const char *name;
};

// By extension or --type name ("wav", "flac", ...), case ignored; null if unknown.
const Container *containerNamed(const std::string &name);
// By OUT's extension; null if it has none we know.
const Container *containerFor(const std::string &path);
// "wav, flac, aiff, ..." for messages and help.
std::string containerNames();

// libsndfile's reason for the last failure of snd (null: of the last open),
// its system errors in the words of systemError (yulm_tool.h), without its
// closing full stop.
std::string soundFileError(SNDFILE *snd);
// The same for a result code of sf_close.
std::string soundFileError(int code);

// Sample formats by the names --format takes.
bool knownSampleFormat(const std::string &name);
const char *subtypeName(int subtype);
bool isFloatSubtype(int subtype);
// Bytes per sample of an uncompressed subtype, 0 for compressed ones.
int bytesPerSample(int subtype);

// libsndfile reports a length it cannot know (a pipe, a header that says
// "unknown") as a huge frame count; real files are far below 2^48 frames.
inline bool lengthKnown(sf_count_t frames) { return frames >= 0 && frames < (static_cast<sf_count_t>(1) << 48); }

struct OutputFormat {
    int format = 0;    // for SF_INFO.format
    int subtype = 0;
    bool rf64 = false;  // a .wav written as RF64 that falls back to RIFF when it stays small
    // Bytes of sample data the container's 32-bit sizes allow; 0: no bound.
    long long dataLimit = 0;
};

// The output format for container c from the input's format word. format is
// the --format name or empty (keep the input's, falling back to one the
// container holds). frames is the output's length when known, else -1;
// layout is the input's channel layout (channelLayout below), which a WAV
// output keeps in an extensible header. On failure *why says what does not
// fit and the result is false.
bool chooseOutputFormat(const Container &c, int inFormat, const std::string &format, int channels, int rate,
                        long long frames, const std::vector<int> &layout, OutputFormat *out, std::string *why,
                        std::string *fallback);

// The speaker layout of an open file as libsndfile reads it (a WAV channel
// mask, an AIFF or CAF layout chunk): one SF_CHANNEL_MAP_* per channel, or
// empty when the file gives none.
std::vector<int> channelLayout(SNDFILE *snd, int channels);
// True when layout is none or the order a plain WAV header implies for its
// channel count (mono; left, right).
bool layoutIsPlain(const std::vector<int> &layout);
// Gives out the layout and the texts of in that libsndfile exposes (title,
// artist, comment, date, ...), with software as the software text. Call
// before the first sample is written. False when out's container cannot
// hold a layout that is not plain (libsndfile writes none to AIFF or CAF).
bool copyLayoutAndTexts(SNDFILE *in, SNDFILE *out, const std::vector<int> &layout, const char *software);

// Frames the input's header declares; -1 when it gives no length or a
// streaming writer's placeholder (a 32-bit size at its largest, as ffmpeg
// writes to a pipe). path is the input's ("-": standard input), info what
// libsndfile opened it as. A regular file's header is read here again:
// libsndfile trims its count to the bytes present, so a truncated file looks
// whole through it. Anything else (a pipe) has only libsndfile's count, which
// is the header's, with nothing to check it against until the data ends.
long long declaredFrames(const std::string &path, const SF_INFO &info);

}  // namespace yulmtool

#endif
