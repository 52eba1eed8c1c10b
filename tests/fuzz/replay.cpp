// SPDX-License-Identifier: MIT
// Runs each file named, and each file in a directory named, through the
// fuzzer's checks once: the seed corpus as a plain test, for builds that
// have no libFuzzer (g++, a cross compiler). A failed check aborts.
//
// Usage: convert_fuzz_replay FILE|DIRECTORY...
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size);

namespace {

bool replay_file(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    const bool read_ok = !std::ferror(f);
    std::fclose(f);
    if (read_ok)
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return read_ok;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: convert_fuzz_replay FILE|DIRECTORY...\n");
        return 2;
    }
    int replayed = 0;
    for (int a = 1; a < argc; ++a) {
        std::vector<std::string> paths;
        if (DIR *dir = opendir(argv[a])) {
            while (const dirent *entry = readdir(dir))
                if (entry->d_name[0] != '.')
                    paths.push_back(std::string(argv[a]) + "/" + entry->d_name);
            closedir(dir);
        } else {
            paths.push_back(argv[a]);
        }
        for (const std::string &path : paths) {
            if (!replay_file(path)) {
                std::fprintf(stderr, "convert_fuzz_replay: cannot read %s\n", path.c_str());
                return 1;
            }
            ++replayed;
        }
    }
    if (replayed == 0) {
        std::fprintf(stderr, "convert_fuzz_replay: no input found\n");
        return 1;
    }
    std::printf("%d inputs replayed, every check passed\n", replayed);
    return 0;
}
