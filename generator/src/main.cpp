// pktsynth: paced generator of Tallyx export datagrams over UDP.
#include "pktsynth/run_control.hpp"

int main(int argc, char** argv) {
    return tallyx::pktsynth::pktsynthMain(argc, argv);
}
