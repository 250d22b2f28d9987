// The process-wide pool as the rest of the library reaches it: one accessor
// with one null rule, and the narrow allocate/free-by-site pair that is all
// the OS layer sees of memory management (no pool layout). Not exported.
// Relies on gGlobal (yulm_types.h), which every unit's create sets.
#ifndef YULM_MEMORY_PROCESS_H
#define YULM_MEMORY_PROCESS_H

#include "yulm_alloc_sites.h"
#include "yulm_types.h"

namespace YULM {

// gGlobal->mMemPool; null while gGlobal is unset or names no pool.
inline MemPool *processPool() {
    const Global *global = gGlobal;
    return global ? global->mMemPool : nullptr;
}

// size bytes from the process-wide pool with flags 0 and no clearing, tagged
// with site. Null iff there is no process-wide pool (nothing is reported) or
// the pool cannot serve (the pool reports it to the host).
void *processAlloc(int size, const AllocSite &site);
// Gives a block of processAlloc back, tagged with site; without a
// process-wide pool it does nothing (the block is lost, not misfreed).
void processFree(void *block, const AllocSite &site);

}  // namespace YULM

#endif
