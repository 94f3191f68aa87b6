// Test support: counts the allocations of the threads that ask for it. A test or benchmark binary
// that links alloc_count.cc has the global operator new and delete replaced by counting ones, so
// it is a binary of its own.
//
//   base::log::CountAllocations(true);
//   const long before = base::log::Allocations();
//   ...;
//   EXPECT_EQ(base::log::Allocations() - before, 0);
#ifndef BASE_LOG_ALLOC_COUNT_H_
#define BASE_LOG_ALLOC_COUNT_H_

namespace base::log {

// Any thread. Starts or stops counting the calling thread's allocations.
void CountAllocations(bool on);

// Any thread. The allocations counted so far, in all threads.
long Allocations();

}  // namespace base::log

#endif  // BASE_LOG_ALLOC_COUNT_H_
