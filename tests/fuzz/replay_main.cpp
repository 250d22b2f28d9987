// Runs a fuzz target over its checked-in corpus as a plain regression test:
// every file in the folders (or the files) named on the command line is fed to
// the target once. Built with the ordinary compilers, without libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static bool runFile(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> bytes;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

int main(int argc, char **argv) {
    long files = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            DIR *d = opendir(argv[i]);
            if (!d) continue;
            std::vector<std::string> names;
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(std::string(argv[i]) + "/" + e->d_name);
            closedir(d);
            for (const std::string &p : names) files += runFile(p);
        } else {
            files += runFile(argv[i]);
        }
    }
    // Inputs the fuzzer always tries first, so an empty corpus still runs something.
    static const uint8_t seedInputs[][8] = {{0}, {1, 2, 3, 4, 5, 6, 7, 8}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}};
    for (const auto &s : seedInputs) LLVMFuzzerTestOneInput(s, sizeof s);
    LLVMFuzzerTestOneInput(nullptr, 0);
    std::printf("replayed %ld corpus files\n", files);
    return 0;
}
