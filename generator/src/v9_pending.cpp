// Temporary stand-in for the version 9 template engine until it is part of the build: template
// files are accepted and ignored, and sending version 9 ends the program with a clear message.
#include "pktsynth/run_state.hpp"
#include "pktsynth/v9_entry.hpp"

namespace {
constexpr char kV9NotBuilt[] = "version 9 is not built into this pktsynth";
}

void readTemplateDef(const char*) {}
bool haveDataTemplates() {
    return true;
}
bool haveOptionTemplates() {
    return true;
}
void setupV9() {}
void sendPak_v9(int, std::FILE*) {
    failAndExit(kV9NotBuilt);
}
void sendOptionPak_v9(int, std::FILE*) {
    failAndExit(kV9NotBuilt);
}
