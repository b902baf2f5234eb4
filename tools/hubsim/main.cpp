// hubsim: a test collector for ingestd.
#include <cstdio>

#include "hubsim/hubsim.hpp"

int main(int argc, char** argv) {
    const auto options = hubsim::parseOptions(argc, argv);
    if (!options) {
        std::fputs(hubsim::kUsage, stderr);
        return 1;
    }
    return hubsim::run(*options);
}
