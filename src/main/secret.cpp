#include "main/secret.h"

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <deque>

namespace velmora {

void wipe_strings(Json& value) {
  // Member names are the keys of a map and cannot be written in place: each member is taken out
  // of its object, its name wiped, and its value kept here until the walk is done.
  std::deque<Json> taken;
  std::vector<Json*> pending = {&value};
  while (!pending.empty()) {
    Json* item = pending.back();
    pending.pop_back();
    if (item->is_string()) {
      wipe(item->get_ref<std::string&>());
    } else if (item->is_array()) {
      for (Json& element : *item) pending.push_back(&element);
    } else if (item->is_object()) {
      auto& members = item->get_ref<Json::object_t&>();
      while (!members.empty()) {
        auto member = members.extract(members.begin());
        wipe(member.key());
        taken.push_back(std::move(member.mapped()));
        pending.push_back(&taken.back());
      }
    }
  }
}

void keep_out_of_core_dumps() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void PieceBuffer::append(const char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t used = size_ % kBlockBytes;
    if (used == 0 && size_ / kBlockBytes == blocks_.size()) blocks_.push_back(std::make_unique<char[]>(kBlockBytes));
    const std::size_t n = std::min(size, kBlockBytes - used);
    std::copy_n(data, n, blocks_.back().get() + used);
    size_ += n;
    data += n;
    size -= n;
  }
}

std::string PieceBuffer::take() {
  std::string text(size_, '\0');
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const std::size_t offset = i * kBlockBytes;
    std::copy_n(blocks_[i].get(), std::min(kBlockBytes, size_ - offset), text.data() + offset);
  }
  clear();
  return text;
}

void PieceBuffer::clear() {
  for (auto& block : blocks_) explicit_bzero(block.get(), kBlockBytes);
  blocks_.clear();
  size_ = 0;
}

}  // namespace velmora
