// flowrate: average arrival rates of Tallyx export datagrams.
#include "flowrate/flowrate.hpp"

int main(int argc, char** argv) {
    return flowrate::main(argc, argv);
}
