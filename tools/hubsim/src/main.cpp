// hubsim: a test collector for ingestd.
#include <cstdio>

#include "hubsim/hubsim.hpp"

int main(int argc, char** argv) {
    using namespace tallyx::hubsim;
    const auto settings = parseArgs(argc, argv);
    if (!settings) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    return run(*settings);
}
