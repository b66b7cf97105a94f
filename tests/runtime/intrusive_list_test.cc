// The intrusive list that holds a loop's connections: an item that leaves
// one list and joins another takes nothing of its old place along, so that
// leaving the second list later touches neither the first nor its items.
#include "server/runtime/intrusive_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace encore {
namespace {

struct Item {
  explicit Item(std::string name) : Name(std::move(name)) {}
  std::string Name;
  ListLinks<Item> Place;
};
using List = IntrusiveList<Item, &Item::Place>;

std::string names(const List& list) {
  std::string text;
  for (const Item* item = list.front(); item != nullptr; item = List::next(*item)) text += item->Name;
  return text;
}

// Removes the items one after the other, first from the back, then from
// the front, checking the list after each: a stale link shows as a wrong
// walk or a list that does not end up empty.
void expectWholeWhileEmptied(List& list, std::vector<Item*> items) {
  std::string expected = names(list);
  ASSERT_EQ(expected.size(), items.size());
  for (size_t left = items.size(); left > 0; --left) {
    Item* item = left % 2 == 0 ? items.back() : items.front();
    if (left % 2 == 0) {
      items.pop_back();
      expected.pop_back();
    } else {
      items.erase(items.begin());
      expected.erase(expected.begin());
    }
    list.remove(*item);
    EXPECT_FALSE(List::linked(*item));
    EXPECT_EQ(names(list), expected);
  }
  EXPECT_TRUE(list.empty());
}

TEST(IntrusiveListTest, AnItemThatMovesToAnotherListAndLeavesItLeavesBothListsWhole) {
  enum class Place { Front, Middle, Back };
  for (Place from : {Place::Front, Place::Middle, Place::Back}) {
    for (Place in : {Place::Front, Place::Middle, Place::Back}) {
      SCOPED_TRACE("from " + std::to_string(static_cast<int>(from)) + ", in " + std::to_string(static_cast<int>(in)));
      Item a("a"), b("b"), c("c"), x("x"), y("y");
      List first, second;
      // first: c b a; the moving one is at `from` of it.
      for (Item* item : {&a, &b, &c}) first.pushFront(*item);
      Item& moving = from == Place::Front ? c : from == Place::Middle ? b : a;
      first.remove(moving);

      // second: the moving one joins, with items pushed before and after it
      // so that it stands at `in` of the list when it leaves.
      if (in != Place::Back) second.pushFront(y);
      second.pushFront(moving);
      if (in != Place::Front) second.pushFront(x);
      second.remove(moving);

      std::vector<Item*> firstLeft, secondLeft;
      for (Item* item : {&c, &b, &a}) {
        if (item != &moving) firstLeft.push_back(item);
      }
      for (Item* item = second.front(); item != nullptr; item = List::next(*item)) secondLeft.push_back(item);
      EXPECT_EQ(names(first), from == Place::Front ? "ba" : from == Place::Middle ? "ca" : "cb");
      EXPECT_EQ(names(second), in == Place::Front ? "y" : in == Place::Middle ? "xy" : "x");
      expectWholeWhileEmptied(first, firstLeft);
      expectWholeWhileEmptied(second, secondLeft);

      // It may come back to the first list, and leave it, as often as the
      // loops move it.
      first.pushFront(moving);
      EXPECT_EQ(names(first), moving.Name);
      first.remove(moving);
      EXPECT_TRUE(first.empty());
    }
  }
}

}  // namespace
}  // namespace encore
