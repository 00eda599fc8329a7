#include <malloc.h>

#include "app/main.h"

int main(int argc, char** argv) {
  // Each malloc arena reserves address space (64 MiB on 64-bit hosts), and
  // the agent runs many threads in what may be a 32-bit address space: two
  // arenas serve its allocation pattern.
  mallopt(M_ARENA_MAX, 2);
  return varnok::app::Main(argc, argv);
}
