/*
 * Records a fatal fault in the log and on stderr, flushing both first because std::abort flushes
 * nothing itself.
 */
#include "utils/fault.h"

#include <cstdio>
#include <cstdlib>

#include "utils/log.h"

namespace vokari {

void fault_stop(std::string_view text) {
  auto& l = log::logger("fault");
  l.critical("{}", text);
  l.flush();
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vokari
