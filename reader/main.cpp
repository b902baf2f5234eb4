// ingestd: SCTP export messages in, packets out to the collector on request.
#include <cstdio>

#include "ingestd/TallyxSctpReader.hpp"

int main(int argc, char** argv) {
    const auto settings = ingestd::parseArgs(argc, argv);
    if (!settings) {
        ingestd::usageAndExit();
    }
    const ingestd::Log log(stdout, stderr, settings->debugEnabled_);
    return ingestd::run(*settings, log);
}
