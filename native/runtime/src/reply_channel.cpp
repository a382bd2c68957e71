#include "reply_channel.hpp"

namespace quillmere::reply_channel_detail {

namespace {

// The channel this thread received on last; replaced, it is freed here unless its sender still
// holds it.
thread_local std::shared_ptr<void> received_last;

}  // namespace

void release_on_this_thread(std::shared_ptr<void> shared) { received_last = std::move(shared); }

}  // namespace quillmere::reply_channel_detail
