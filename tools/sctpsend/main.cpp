// sctpsend: an SCTP test exporter.
#include <csignal>
#include <cstdio>

#include "sctpsend/sender.hpp"

int main(int argc, char** argv) {
    const auto options = sctpsend::parseOptions(argc, argv);
    if (!options) {
        std::fputs(sctpsend::kUsage, stderr);
        return 1;
    }
    // A refused or aborted association is reported by the failing call, not by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    return sctpsend::send(*options);
}
