// A scalar reference of the low-pass unit for tests and fuzz targets: the
// coefficient steps and the block algorithm written out one sample at a time
// in the defined order, with the offset negated exactly where the unit's
// paths negate it. Header only; needs nothing but the C++ library.
#ifndef YULM_TEST_LOWPASS_MODEL_H
#define YULM_TEST_LOWPASS_MODEL_H

#include <cmath>
#include <cstddef>
#include <cstring>

namespace lowpassmodel {

struct Coefs {
    float gain;
    float fb1;
    float fb2;
};

// The coefficients of a rate, resonance and cutoff. The clamp of the last
// step fires only where the gain was cut to 0 (with a live gain it would put a
// double pole at z = 1); clampLiveGain = true gives the unmended rule.
inline Coefs coefficients(int rate, float resonance, float cutoff, bool clampLiveGain = false) {
    const float w = (6.2831855f / float(rate)) * cutoff;
    const float d = float(std::pow(10.0, (double(resonance) * -0.1875) / 20.0));
    const double e = double(d) + double(d);
    double k = (1.0 - e) * double(w);
    if (k > 2.0) k = 2.0;
    const float q = float((e - k) / double(w));
    const float f = float(std::pow(1.0 / double(w), 2.0));
    const double s = (double(q) + 1.0) + double(f);
    double gain = 1.0 / s;
    const bool cut = gain < double(1e-5f);
    if (cut) gain = 0.0;
    double fb1 = ((double(q) + double(f)) + double(f)) / s;
    double fb2 = -double(f) / s;
    if ((cut || clampLiveGain) && fb1 > double(1.999f) && fb2 < double(-0.999f)) {
        fb1 = 2.0;
        fb2 = -1.0;
    }
    return Coefs{float(gain), float(fb1), float(fb2)};
}

inline bool isSilent(const Coefs &c) { return c.gain == 0.0f && c.fb1 == 2.0f && c.fb2 == -1.0f; }

// One unit: targets, values in effect, coefficients, 16 histories. offset
// stands for the process-wide offset as this unit alone would see it.
struct Model {
    int rate = 48000;
    float cutoff = 5000.0f, resonance = 1.0f;              // in effect
    float cutoffTarget = 5000.0f, resonanceTarget = 1.0f;  // set, not yet taken over
    Coefs c;                                               // of the values in effect at rate
    float hist[16][2] = {};
    float offset = 1e-20f;

    explicit Model(int r = 48000) : rate(r), c(coefficients(r, 1.0f, 5000.0f)) {}

    void set(int index, float v) {
        if (index == 0) cutoffTarget = v;
        if (index == 1) resonanceTarget = v;
    }
    void reset() { std::memset(hist, 0, sizeof hist); }

    float step(float x, int k) {
        const float y = (c.fb1 * hist[k][0] + c.gain * (x + offset)) + c.fb2 * hist[k][1];
        hist[k][1] = hist[k][0];
        hist[k][0] = y;
        return y;
    }

    static void move(const float *in, float *out, std::size_t i) { std::memcpy(out + i, in + i, sizeof(float)); }

    void process(const float *in, float *out, unsigned int length, int channels, unsigned short mask) {
        if (!in) return;
        if (!(resonance == resonanceTarget) || !(cutoff == cutoffTarget)) {
            resonance = resonanceTarget;
            cutoff = cutoffTarget;
            c = coefficients(rate, resonance, cutoff);
        }
        if (channels <= 0) return;
        const std::size_t n = std::size_t(length) * std::size_t(channels);
        const unsigned int range = channels >= 16 ? 0xFFFFu : (1u << channels) - 1u;
        const unsigned int active = mask & range;
        if (active == 0) {
            for (std::size_t i = 0; i < n; ++i) move(in, out, i);
            return;
        }
        if (isSilent(c)) {
            for (std::size_t i = 0; i < n; ++i) out[i] = 0.0f;
            for (int k = 0; k < channels && k < 16; ++k) hist[k][0] = hist[k][1] = 0.0f;
            return;
        }
        const bool frameLoop = active == range && (channels == 1 || channels == 2 || channels == 6 || channels == 8);
        if (frameLoop) {
            for (unsigned int f = 0; f < length; ++f) {
                for (int k = 0; k < channels; ++k) {
                    const std::size_t i = std::size_t(f) * channels + k;
                    out[i] = step(in[i], k);
                }
                offset = -offset;
            }
            return;
        }
        for (int k = 0; k < channels; ++k) {
            const bool filtered = k < 16 && (active >> k & 1u);
            for (unsigned int f = 0; f < length; ++f) {
                const std::size_t i = std::size_t(f) * channels + k;
                if (filtered) {
                    out[i] = step(in[i], k);
                    offset = -offset;
                } else {
                    move(in, out, i);
                }
            }
        }
    }
};

}  // namespace lowpassmodel

#endif
