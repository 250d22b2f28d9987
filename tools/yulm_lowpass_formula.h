// The coefficients of the "YULM IT Lowpass" effect, computed here from cutoff,
// resonance and rate by the effect's published formula, written apart from
// the effect's own code: the response command draws the response of these
// coefficients over its measurement of the real unit, so the overlay checks
// the effect's coefficients as well as its block paths.
#ifndef YULM_LOWPASS_FORMULA_H
#define YULM_LOWPASS_FORMULA_H

#include <vector>

#include "yulm_host.h"

namespace yulmtool {

// y = feedback1*y1 + gain*x + feedback2*y2.
struct LowpassCoefficients {
    float gain;
    float feedback1;
    float feedback2;
};

// The coefficients a unit at rate (Hz, > 0) computes for cutoff (Hz) and
// resonance; the silent state is gain 0, feedback 2 and -1, and no other
// setting has feedback 2 and -1.
LowpassCoefficients lowpassCoefficients(int rate, float cutoff, float resonance);

// For a plug-in named "YULM IT Lowpass" with its two parameters (0 cutoff,
// 1 resonance): the coefficients of those values at rate. False for any other
// plug-in, whose coefficients this formula does not know.
bool lowpassCoefficients(const yulmhost::Plugin &plugin, int rate, const std::vector<float> &params,
                         LowpassCoefficients *out);

}  // namespace yulmtool

#endif
