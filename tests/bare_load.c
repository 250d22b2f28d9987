/* Loads the plug-in with immediate binding in a process that links nothing
   but the C library: every symbol the plug-in needs must resolve without the
   host's help, and the entry point must be there under its plain name. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
    const char *path = getenv("YULM_PLUGIN");
    if (!path) { fprintf(stderr, "YULM_PLUGIN not set\n"); return 2; }
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) { fprintf(stderr, "dlopen: %s\n", dlerror()); return 1; }
    if (!dlsym(lib, "YULMGetDSPDescriptionEx")) { fprintf(stderr, "no entry point\n"); return 1; }
    dlclose(lib);
    puts("bare_load: ok");
    return 0;
}
