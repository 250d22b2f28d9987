// The low-pass coefficient formula, step by step. The quantities the effect
// holds as 32-bit floats (w, d, q, f and the three results) are rounded to
// float here too; the sums between them are kept in double, and the clamps
// look at the values before they are stored, as the effect's do.
#include "yulm_lowpass_formula.h"

#include <cmath>
#include <cstring>

namespace yulmtool {

namespace {

float fromBits(unsigned bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

LowpassCoefficients lowpassCoefficients(int rate, float cutoff, float resonance) {
    const float twoPi = fromBits(0x40C90FDBu);          // 6.2831855
    const float gainFloor = fromBits(0x3727C5ACu);      // 1e-5
    const float feedback1Limit = fromBits(0x3FFFDF3Bu);  // 1.999
    const float feedback2Limit = fromBits(0xBF7FBE77u);  // -0.999

    const float w = (twoPi / static_cast<float>(rate)) * cutoff;
    // The damping: -0.1875 dB per step of resonance, as an amplitude ratio.
    const float d = static_cast<float>(std::pow(10.0, (static_cast<double>(resonance) * -0.1875) / 20.0));
    const double e = static_cast<double>(d) + d;
    double k = (1.0 - e) * w;
    if (k > 2.0) k = 2.0;
    const float q = static_cast<float>((e - k) / w);
    const float f = static_cast<float>(std::pow(1.0 / static_cast<double>(w), 2.0));
    const double s = (static_cast<double>(q) + 1.0) + f;
    double gain = 1.0 / s;
    const bool gainCut = gain < gainFloor;
    if (gainCut) gain = 0.0;
    double fb1 = ((static_cast<double>(q) + f) + f) / s;
    double fb2 = -static_cast<double>(f) / s;
    // Feedback 2 and -1 is a double pole at z = 1: only the silent state may
    // have it. The effect clamps only where the gain is already cut, since
    // with a live gain the output would grow without bound (seen at high
    // resonance and a low cutoff, e.g. 8000 Hz, resonance 100, cutoff 1 Hz).
    if (gainCut && fb1 > feedback1Limit && fb2 < feedback2Limit) {
        fb1 = 2.0;
        fb2 = -1.0;
    }
    return {static_cast<float>(gain), static_cast<float>(fb1), static_cast<float>(fb2)};
}

bool lowpassCoefficients(const yulmhost::Plugin &plugin, int rate, const std::vector<float> &params,
                         LowpassCoefficients *out) {
    if (plugin.name() != "YULM IT Lowpass" || plugin.parameterCount() != 2 || params.size() != 2 || rate <= 0)
        return false;
    *out = lowpassCoefficients(rate, params[0], params[1]);
    return true;
}

}  // namespace yulmtool
