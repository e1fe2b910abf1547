// The thread split of the engines' two-sided steps. Internal to the engines.
#ifndef VQX_REGISTRATION_ENGINE_SECTIONTHREADS_H
#define VQX_REGISTRATION_ENGINE_SECTIONTHREADS_H

#include <functional>
#include <memory>
#include <vector>

// A level runs the two sides of each step at once, the inner loops of each
// side with about half of the threads, so that the whole machine is busy.
// Every inner loop gives bitwise the same result at any thread count, so the
// files do not depend on this split.
//
// Each side runs on a thread of its own outside any parallel region (the
// calling thread and helper threads that live as long as this object), so
// the inner loops are top-level parallel regions, whose teams the OpenMP
// runtime keeps from one loop to the next. Run inside a parallel region they
// would be nested teams, whose threads the runtime creates and joins again
// for every loop: tens of thousands of thread starts in a run.
class SectionThreads {
 public:
  // Splits the caller's omp_get_max_threads().
  SectionThreads();
  ~SectionThreads();
  SectionThreads(const SectionThreads&) = delete;
  SectionThreads& operator=(const SectionThreads&) = delete;

  // Runs the template side on the calling thread and the subject side on a
  // helper thread, and returns when both have; with one thread, one after
  // the other on the calling thread. An exception thrown by either side
  // reaches the caller after both have ended.
  template <typename TemplateSide, typename SubjectSide>
  void BothSides(TemplateSide templateSide, SubjectSide subjectSide) const {
    Run(2, [&](int k) {
      if (k == 0)
        templateSide();
      else
        subjectSide();
    });
  }

  // Runs task(0) ... task(3), up to four at once, each with about a quarter
  // of the threads for its inner loops.
  template <typename Task>
  void FourWays(Task task) const {
    Run(4, [&](int k) { task(k); });
  }

  // The most threads a process may have at once whose two-sided steps
  // split `threads` (its omp_get_max_threads()) under the runtime's thread
  // limit `cap`. The calling thread's team of min(threads, cap) runs the
  // loops between the steps beside the helper's team of min(threads / 2,
  // cap), idle then (the runtime keeps a team's threads for its next loop).
  // At each step the caller's team shrinks to the helper's size, its other
  // threads end, and it grows again for the next whole loop, when the
  // threads it let go may not have ended yet (under load, milliseconds
  // later): twice min(threads, cap) at the worst. One thread runs both sides
  // itself.
  static long PeakThreads(long threads, long cap);

 private:
  class Helper;
  // Runs job(0) ... job(jobs - 1) on min(jobs, threads) threads, the calling
  // one included, job k on thread k modulo that count. A helper thread that
  // cannot be started ends the process with status 1 after one line on
  // standard error.
  void Run(int jobs, const std::function<void(int)>& job) const;

  int threads_;
  mutable std::vector<std::unique_ptr<Helper>> helpers_;
};

#endif
