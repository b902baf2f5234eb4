// flowrate: average arrival rates of Tallyx export datagrams.
#include "flowrate/flowrate.hpp"

int main(int argc, char** argv) {
    return tallyx::flowtool::toolMain(argc, argv, tallyx::flowrate::kProgram);
}
