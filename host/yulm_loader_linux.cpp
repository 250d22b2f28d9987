// The host's loader on Linux: dlopen with RTLD_LOCAL, lazy or immediate
// binding, dlsym and dlclose; the loader's text from dlerror.
#include <dlfcn.h>

#include "yulm_loader.h"

namespace yulmhost {
namespace loader {

void *open(const std::string &path, bool bindNow, std::string *error) {
    dlerror();
    void *library = dlopen(path.c_str(), (bindNow ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
    if (!library && error) {
        const char *text = dlerror();
        *error = text ? text : "unknown loader error";
    }
    return library;
}

void *symbol(void *library, const char *name) { return dlsym(library, name); }

void close(void *library) { dlclose(library); }

}  // namespace loader
}  // namespace yulmhost
