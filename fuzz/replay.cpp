// Replays stored inputs through a fuzz target's entry points without
// libFuzzer, so that every architecture the tests run on sees them: each
// file named, and each file in a directory named, once, in name order. A
// failing check aborts, as it does under libFuzzer.
// Usage: fuzz_<target> (file | directory)...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::filesystem::path> inputs_of(const char *argument)
{
    std::vector<std::filesystem::path> inputs;
    std::error_code error;
    if (!std::filesystem::is_directory(argument, error)) {
        inputs.emplace_back(argument);
        return inputs;
    }
    for (const auto &entry : std::filesystem::directory_iterator(argument))
        if (entry.is_regular_file())
            inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

} // namespace

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const std::filesystem::path &path : inputs_of(argv[i])) {
            std::ifstream file(path, std::ios::binary);
            if (!file) {
                fprintf(stderr, "cannot read %s\n", path.c_str());
                return 1;
            }
            std::string data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            // A copy of its own, so that reading past the end is caught as under libFuzzer.
            std::vector<uint8_t> input(data.begin(), data.end());
            LLVMFuzzerTestOneInput(input.data(), input.size());
            ++replayed;
        }
    }
    printf("replayed %zu inputs\n", replayed);
    // A corpus that went missing replays nothing, which is no pass.
    return replayed > 0 ? 0 : 1;
}
