// sctpsend: an SCTP test exporter.
#include <csignal>
#include <cstdio>

#include "sctpsend/sender.hpp"
#include "tallyx/signals.hpp"

int main(int argc, char** argv) {
    using namespace tallyx::sctpsend;
    const auto settings = parseArgs(argc, argv);
    if (!settings) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    // A refused or aborted association is reported by the failing call, not by SIGPIPE.
    tallyx::installSignalHandler({SIGPIPE}, SIG_IGN);
    return run(*settings);
}
