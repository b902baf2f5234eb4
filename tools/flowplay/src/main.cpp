// flowplay: replays a recorded datafile to a receiver in paced bursts.
#include "flowplay/player.hpp"

int main(int argc, char** argv) {
    return tallyx::flowplay::main(argc, argv);
}
