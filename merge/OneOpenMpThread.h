#pragma once

#include <omp.h>

namespace cloudreg::merge {

// Open3D's loops on OpenMP add their threads' sums in the order the threads
// end: on one thread, the same information and poses every run. The count
// is the calling thread's own, so threads of ours may each hold one.
class OneOpenMpThread {
public:
    OneOpenMpThread() : threads_(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~OneOpenMpThread() { omp_set_num_threads(threads_); }
    OneOpenMpThread(const OneOpenMpThread&) = delete;
    OneOpenMpThread& operator=(const OneOpenMpThread&) = delete;

private:
    int threads_;
};

}  // namespace cloudreg::merge
