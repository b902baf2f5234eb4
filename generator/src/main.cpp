// pktsynth: paced generator of Tallyx export datagrams over UDP.
#include "pktsynth/generator.hpp"

int main(int argc, char** argv) {
    return tallyx::pktsynth::pktsynthMain(argc, argv);
}
