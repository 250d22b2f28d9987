// Block kernels of the low-pass unit, private to the library. They filter the
// channels of one block in four-lane vectors, every lane in the order
// y = (fb1*y1 + gain*(x + d)) + fb2*y2 in float, and keep the history in
// registers for the block. The caller owns the shared offset: it hands in the
// lanes' offsets for the first frame and stores the sign the block leaves.
#ifndef YULM_LOWPASS_BLOCK_H
#define YULM_LOWPASS_BLOCK_H

namespace YULM {
namespace lowpass {

struct BlockCoefs {
    float gain;
    float fb1;
    float fb2;
};

// Every channel of an interleaved 1-, 2-, 6- or 8-channel block, frame by
// frame. Every channel of frame n adds offset * (-1)^n. history[k] is the
// y1/y2 pair of channel k; read at the start, written at the end.
void filterFrames(int channels, const float *in, float *out, unsigned int length, float (*history)[2],
                  const BlockCoefs &coefs, float offset);

// Adjacent channel positions [first, first + width) of a frame.
struct ChannelRun {
    int first;
    int width;
};

// The channel-by-channel block: the channels at the positions pos[0..lanes-1]
// (ascending, below 16, lanes 1 to 16) filtered side by side, and the runs of
// copied positions moved bit for bit (never computed: NaN payloads and signed
// zeros survive), in one walk over the block. Other samples are neither read
// nor written. Lane j starts with offset * (-1)^(j * length), the sign its
// channel would meet when the channels are filtered one after another, and
// flips at every frame.
void filterLanes(const int *pos, int lanes, const ChannelRun *copied, int runs, int stride, const float *in,
                 float *out, unsigned int length, float (*history)[2], const BlockCoefs &coefs, float offset);

}  // namespace lowpass
}  // namespace YULM

#endif
