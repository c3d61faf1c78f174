// The sample Core: announces the address it was given on its standard error,
// then runs until it is ended.
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: TessarnCore <address>\n", stderr);
    return 2;
  }
  std::fprintf(stderr, "Core started for %s\n", argv[1]);
  std::fflush(stderr);
  for (;;) {
#ifdef _WIN32
    Sleep(INFINITE);
#else
    pause();
#endif
  }
}
