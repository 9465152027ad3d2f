/*
 * Names the calling thread and gives its kernel thread ID.
 */
#include "platform/Thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace kst {

void setCurrentThreadName(std::string_view name) {
  // Linux allows 16 bytes including the terminator, and refuses longer names outright.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

uint64_t currentThreadNumber() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

}  // namespace kst
