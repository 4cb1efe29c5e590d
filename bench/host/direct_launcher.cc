// The baseline for the host's start-up cost: loads a payload library by path
// and calls its main, with none of the host's folder, promotion, seeding or
// extraction work.
//
//   direct_launcher LIBRARY [ARGS...]

#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  using MainFn = int (*)(int, char**);
  auto fn = reinterpret_cast<MainFn>(dlsym(h, "gigvane_agent_main"));
  if (!fn) return 1;
  return fn(argc - 1, argv + 1);
}
