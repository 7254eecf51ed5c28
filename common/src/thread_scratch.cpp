#include "thread_scratch.hpp"

#include <mutex>
#include <vector>

namespace common::detail {

namespace {

struct Kept {
  std::mutex mutex;
  std::vector<std::shared_ptr<void>> objects;
};

Kept& kept() {
  // Never destroyed either: a thread may still ask for scratch while the
  // process's static objects are destroyed.
  static Kept* const kept = new Kept;
  return *kept;
}

}  // namespace

void keep_until_exit(std::shared_ptr<void> object) {
  Kept& all = kept();
  std::lock_guard lock(all.mutex);
  all.objects.push_back(std::move(object));
}

}  // namespace common::detail
