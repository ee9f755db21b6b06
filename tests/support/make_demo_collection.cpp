// Creates a demo photo collection for trying out the cataloguer and the server:
//   make_demo_collection DIR [COUNT=40] [SEED=1]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/fixtures.h"

namespace {

// Accepts only text that is a whole decimal number of at least minimum, so "" and "12x" fail. An
// overflowing value that strtol clamps is left for the caller's upper caps to reject.
bool ParseNumber(const char* text, long minimum, long& number) {
    char* end = nullptr;
    number = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && number >= minimum;
}

}  // namespace

int main(int argc, char** argv) {
    long count = 40;
    long seed = 1;
    if (argc < 2 || argc > 4 || (argc > 2 && !ParseNumber(argv[2], 0, count)) ||
        (argc > 3 && !ParseNumber(argv[3], 0, seed)) || count > 10000000 || seed > 0xFFFFFFFFL) {
        std::fprintf(stderr, "usage: %s DIR [COUNT=40] [SEED=1]\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    const int made = lum::fixtures::MakeDemoCollection(root, static_cast<int>(count),
                                                       static_cast<uint32_t>(seed));
    std::printf("%d files made in %s\n", made, root.c_str());
    // Exits with 1 when fewer files were made than were asked for.
    return made == count ? 0 : 1;
}
