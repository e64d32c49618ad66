#include "lib.hpp"

int main() {
    tovira::run();
    return 0;
}
