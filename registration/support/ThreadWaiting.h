// How the engines' threads are started and how their idle threads wait.
//
// The engines run the two sides of a step at once, each with a team of its
// own, between loops of the whole team. Under the runtime's
// default policy the threads a finished team leaves idle keep spinning on
// their cores for milliseconds, beside the threads of the next team, which
// then run on shared cores: a 16-thread registration spent half of its CPU
// time spinning and took 1.6 (pairmatch) to 1.8 (segmatch) times as long as
// with idle threads that block at once. Which threads compute, and in which
// order, does not change, so neither do the results.
#ifndef VQX_REGISTRATION_SUPPORT_THREADWAITING_H
#define VQX_REGISTRATION_SUPPORT_THREADWAITING_H

// The most threads this process can start: the least of what the user's
// process limit (RLIMIT_NPROC) leaves it, the system's thread limit, half
// the memory mappings a process may have (each thread's stack takes two)
// and the room for the record the runtime keeps on the starting thread's
// stack for each thread of a team it starts (256 bytes each, in the smaller
// of the main and the default thread stack). The process limit counts the
// threads of every process of the real user, so it leaves this process the
// limit less the threads of the user's other processes (counted in /proc).
// It does not bind user 0 of the initial user namespace, or a process with
// CAP_SYS_RESOURCE or CAP_SYS_ADMIN there; it does bind the root of a user
// namespace of its own (in a container), whose user 0 is another user
// outside and whose capabilities hold only inside.
long ThreadStartLimit();

// The most threads a program has at once when it runs with `threads` as
// its thread count (the first value of OMP_NUM_THREADS) under the runtime's
// thread limit `cap` (OMP_THREAD_LIMIT), the threads of the outside
// commands it waits for included.
using ThreadPeak = long (*)(long threads, long cap);

// Ends the process with status 1 after one line on standard error when
// OMP_NUM_THREADS asks for more threads than ThreadStartLimit(): when a run
// with its first value would start more at its peak, the watcher of its
// interruptions (RunInterruption) counted, or a later (nested) value alone
// is more (OMP_THREAD_LIMIT, when lower, caps it). Such a run
// would fail half-way, when a team overflows the runtime's stack or a
// thread cannot start. The line gives the most the value may be. A value
// the runtime would not take is left to it. Call it first in main.
void RefuseUnstartableThreadCounts(ThreadPeak peak);

// The runtime reads its wait policy once, before main. Unless the user chose
// a policy or a spin count (OMP_WAIT_POLICY, GOMP_SPINCOUNT), this restarts
// the program (argv as given to main) with OMP_WAIT_POLICY=passive; it
// returns only when the policy was chosen or the restart failed, in which
// case the program runs on under the default policy. Call it first in main,
// before any output.
void WaitPassivelyUnlessChosen(char** argv);

#endif
