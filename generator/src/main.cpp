// pktsynth: paced generator of Tallyx export datagrams over UDP.
#include "pktsynth/run_control.hpp"

int main(int argc, char** argv) {
    return pktsynthMain(argc, argv);
}
