// The host's half of the unit base class: its one virtual operation forwards
// to the unit's own setParameter callback, as the host engine defines it. A
// file of its own so that every host of the effect (our host library, and the
// fuzz target that drives units without it) links one definition.
#include "yulm_plugin.h"

namespace YULM {
YULM_STATUS DSPUnitBase::setParameter(int index, float value) {
    return mDescription.setParameter(&mDSPState, index, value);
}
}  // namespace YULM
