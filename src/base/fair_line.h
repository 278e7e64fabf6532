#pragma once
// A waiting line shared by several parties, each item under its party's key, served in turns:
// the next item of each key that has any waiting, keys in the order they joined the line, then
// round again. A party with a thousand items waiting delays another party's next item by one of
// its own at most, where a line in arrival order would put it behind all thousand.
//
// Not thread-safe: the owner keeps it under its own lock.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace rorer_edazuri::base {

template <class Item>
class FairLine {
 public:
  void push(const std::string& key, Item item) {
    auto& items = waiting_[key];
    if (items.empty()) turns_.push_back(key);
    items.push_back(std::move(item));
    ++size_;
  }

  // The next item in turn, with its key, among the keys `may_take` admits (a party at its cap
  // waits and keeps its turn); nothing when no admitted key has one waiting.
  std::optional<std::pair<std::string, Item>> pop(const std::function<bool(const std::string&)>& may_take = {}) {
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
      if (may_take && !may_take(*turn)) continue;
      std::string key = *turn;
      auto found = waiting_.find(key);
      Item item = std::move(found->second.front());
      found->second.pop_front();
      --size_;
      turns_.erase(turn);
      if (found->second.empty()) {
        waiting_.erase(found);
      } else {
        turns_.push_back(key);  // its next item waits for every other party's turn
      }
      return std::make_pair(std::move(key), std::move(item));
    }
    return std::nullopt;
  }

  // Takes the first item equal to `item` out of the line; false when none waits.
  bool erase(const Item& item) {
    for (auto found = waiting_.begin(); found != waiting_.end(); ++found) {
      auto& items = found->second;
      for (auto it = items.begin(); it != items.end(); ++it) {
        if (!(*it == item)) continue;
        items.erase(it);
        --size_;
        if (items.empty()) {
          std::erase(turns_, found->first);
          waiting_.erase(found);
        }
        return true;
      }
    }
    return false;
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  // Every item still waiting, the line emptied.
  std::deque<Item> take_all() {
    std::deque<Item> all;
    for (auto& [key, items] : waiting_) {
      for (auto& item : items) all.push_back(std::move(item));
    }
    waiting_.clear();
    turns_.clear();
    size_ = 0;
    return all;
  }

 private:
  std::deque<std::string> turns_;  // keys with items waiting, the next to be served first
  std::map<std::string, std::deque<Item>, std::less<>> waiting_;
  std::size_t size_ = 0;
};

}  // namespace rorer_edazuri::base
