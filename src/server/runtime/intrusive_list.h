// A doubly linked list whose links live in its items, so that joining and
// leaving cost no allocation. An item is on at most one list at a time;
// once it has left one, it may join another (a connection that moves to
// another loop does), and nothing of its old place goes with it: leaving
// clears both links, and joining sets both.
#pragma once

#include <cassert>

namespace encore {

template <typename T>
class ListLinks;
template <typename T, ListLinks<T> T::*Links>
class IntrusiveList;

template <typename T>
class ListLinks {
 public:
  ListLinks() = default;
  // An item's place is its own: a copy would claim a place in the list
  // that the list does not know of.
  ListLinks(const ListLinks&) = delete;
  ListLinks& operator=(const ListLinks&) = delete;

 private:
  template <typename U, ListLinks<U> U::*Links>
  friend class IntrusiveList;
  T* previous_ = nullptr;
  T* next_ = nullptr;
  bool linked_ = false;
};

// `Links` names the member of T that holds its place in lists of this kind.
// Not thread-safe: each list and its items belong to one thread at a time.
template <typename T, ListLinks<T> T::*Links>
class IntrusiveList {
 public:
  IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  bool empty() const { return first_ == nullptr; }
  T* front() const { return first_; }
  // The item after `item` in its list, or null. Walks that may remove the
  // item they stand on take its next one first.
  static T* next(const T& item) { return (item.*Links).next_; }
  static bool linked(const T& item) { return (item.*Links).linked_; }

  void pushFront(T& item) {
    ListLinks<T>& links = item.*Links;
    assert(!links.linked_ && "an item joins a list only once it has left its last one");
    links.previous_ = nullptr;
    links.next_ = first_;
    links.linked_ = true;
    if (first_ != nullptr) (first_->*Links).previous_ = &item;
    first_ = &item;
  }

  // Takes `item`, which is on this list, out of it.
  void remove(T& item) {
    ListLinks<T>& links = item.*Links;
    assert(links.linked_);
    if (links.previous_ != nullptr) {
      (links.previous_->*Links).next_ = links.next_;
    } else {
      assert(first_ == &item && "an item without a previous one is the first of its list");
      first_ = links.next_;
    }
    if (links.next_ != nullptr) (links.next_->*Links).previous_ = links.previous_;
    links.previous_ = nullptr;
    links.next_ = nullptr;
    links.linked_ = false;
  }

 private:
  T* first_ = nullptr;
};

}  // namespace encore
