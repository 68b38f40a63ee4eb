// Preloaded into a benchmark program (LD_PRELOAD) by scripts/bench_against.sh: starts one idle
// thread before main(), so that the program runs as a process with threads, as the engine always
// does (its worker queue besides the caller's threads). The C++ library updates shared reference
// counts with plain instructions while a process has one thread and with locked ones from its
// second on; a build whose benchmark starts no thread of its own would otherwise be timed in a
// case the engine never runs in.
#include <pthread.h>
#include <unistd.h>

static void* Idle(void* unused) {
  (void)unused;
  for (;;) pause();
  return 0;
}

__attribute__((constructor)) static void StartIdleThread(void) {
  pthread_t thread;
  if (pthread_create(&thread, 0, Idle, 0) == 0) pthread_detach(thread);
}
