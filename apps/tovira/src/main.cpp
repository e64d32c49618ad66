#include "base/malloc_arenas.hpp"
#include "lib.hpp"

int main() {
    kelvane::base::limit_malloc_arenas();
    tovira::run();
    return 0;
}
