#include "next_resource_override.hpp"

#include "resource_tokens.hpp"

namespace quillmere::testing_support {

NextResourceOverride::NextResourceOverride(std::uint64_t next)
    : saved_(next_resource_for_testing()) {
  set_next_resource_for_testing(next);
}

// Tests move the counter either far above every token drawn so far or back onto one, so the
// saved value is still the first token no one has drawn.
NextResourceOverride::~NextResourceOverride() { set_next_resource_for_testing(saved_); }

}  // namespace quillmere::testing_support
