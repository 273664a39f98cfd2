// The harnesses' entry. With file or folder arguments it replays each file (a folder: every file
// in it, in name order) through the harness once, which is what the tests do with the seed corpora;
// without arguments it runs the one input on standard input, which is how afl-fuzz drives it.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "support/harness.h"

// The afl-fuzz build's runtime (afl_coverage.cpp); absent from every other build.
extern "C" int vintrel_afl_loop(unsigned max) __attribute__((weak));

namespace {

std::vector<std::uint8_t> slurp(std::istream& in) {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc < 2) {
        // Under afl-fuzz's persistent mode the same process runs many inputs: each one is the
        // whole of standard input again (afl-fuzz rewrites the file behind it).
        if (!vintrel_afl_loop) {
            const auto data = slurp(std::cin);
            return LLVMFuzzerTestOneInput(data.data(), data.size());
        }
        while (vintrel_afl_loop(10000)) {
            std::vector<std::uint8_t> data;
            ::lseek(0, 0, SEEK_SET);
            std::uint8_t buf[65536];
            for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;)
                data.insert(data.end(), buf, buf + n);
            LLVMFuzzerTestOneInput(data.data(), data.size());
        }
        return 0;
    }
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        if (!fs::is_directory(arg)) {
            files.push_back(arg);
            continue;
        }
        std::vector<fs::path> inside;
        for (const auto& e : fs::directory_iterator(arg))
            if (e.is_regular_file()) inside.push_back(e.path());
        std::sort(inside.begin(), inside.end());
        files.insert(files.end(), inside.begin(), inside.end());
    }
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], f.c_str());
            return 1;
        }
        const auto data = slurp(in);
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    // An empty corpus would pass without testing anything.
    std::fprintf(stderr, "%s: %zu inputs replayed\n", argv[0], files.size());
    return files.empty() ? 1 : 0;
}
