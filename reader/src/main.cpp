// ingestd: SCTP export messages in, packets out to the collector on request.
#include <cstdio>

#include "ingestd/TallyxSctpReader.hpp"

int main(int argc, char** argv) {
    using namespace tallyx::ingestd;
    const auto settings = parseArgs(argc, argv);
    if (!settings) {
        usageAndExit();
    }
    const Log log(stdout, stderr, settings->debugEnabled_);
    return run(*settings, log);
}
