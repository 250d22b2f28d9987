// The host's one interface to its platform's dynamic loader, so the rest of
// the host names no loader call: say why a file is not a loadable library
// before the loader is asked, open a library file, look a symbol up, unload.
// host/yulm_loader_linux.cpp is the dlopen form, host/yulm_loader_windows.cpp
// the LoadLibraryW one; the build takes the one of its platform.
#ifndef YULM_LOADER_H
#define YULM_LOADER_H

#include <string>

#include "yulm_host.h"

namespace yulmhost {
namespace loader {

// The library at path, loaded privately (its symbols serve no later load);
// bindNow resolves every import at once where the platform defers them.
// Null with the loader's own reason in *error.
void *open(const std::string &path, bool bindNow, std::string *error);
// The address of an exported name, or null.
void *symbol(void *library, const char *name);
void close(void *library);

}  // namespace loader

// Looks at the file before the loader does, so the message names the real
// problem: LoadFailure::None for a library of this host's machine (an ELF
// shared object, a DLL), else the kind with the reason in *why.
LoadFailure inspect(const std::string &path, std::string *why);

}  // namespace yulmhost

#endif
