// flowprint: prints received Tallyx export datagrams.
#include "flowprint/flowprint.hpp"

int main(int argc, char** argv) {
    return flowprint::main(argc, argv);
}
