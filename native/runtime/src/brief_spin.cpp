#include "brief_spin.hpp"

#include <thread>

namespace quillmere {

bool brief_spin_allowed() {
  static const bool allowed = std::thread::hardware_concurrency() > 1;
  return allowed;
}

}  // namespace quillmere
