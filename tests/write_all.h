// Test and bench support: writes all of a buffer to a file descriptor, across short writes and
// interrupted calls.
//
//   if (!qeltest::WriteAll(STDOUT_FILENO, png)) return 1;  // the reader has gone
#ifndef TESTS_WRITE_ALL_H_
#define TESTS_WRITE_ALL_H_

#include <string_view>

namespace qeltest {

// Writes `bytes` to `fd`; false when a write fails (a closed pipe, a full disk).
bool WriteAll(int fd, std::string_view bytes);

}  // namespace qeltest

#endif  // TESTS_WRITE_ALL_H_
