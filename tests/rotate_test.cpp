// RotateCSMs: the one way Korvi reorders the task stack.
#include <random>

#include "tests/task_stack.h"

namespace korvi::test {
namespace {

class Rotate : public TaskStackTest {
 protected:
  void rotate(CsmRecord* pivot, CsmRecord* target) { call("RotateCSMs", pivot, target); }

  // Every link of every record from the bottom of the stack to the top.
  std::vector<std::pair<CsmRecord*, CsmRecord*>> links() {
    std::vector<std::pair<CsmRecord*, CsmRecord*>> out;
    for (CsmRecord* r : phone->stack()) out.push_back({r->prev, r->next});
    return out;
  }
};

// The example stack U I A B C S: each target with the order after each move.
TEST_P(Rotate, WorkedExampleMovesRecordsOneByOneToTheBottom) {
  struct Row {
    const char* target;
    std::vector<std::string> orders;  // after each move
  } rows[] = {
      {"A", {"C I A B S", "B C I A S"}},
      {"I", {"C I A B S", "B C I A S", "A B C I S"}},
      {"C", {"C I A B S", "B C I A S", "A B C I S", "I A B C S"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    auto t = build("A B C S");
    ASSERT_EQ(upper(), "I A B C S");
    rotate(t["S"], t[row.target]);
    EXPECT_EQ(upper(), row.orders.back());
    EXPECT_EQ(t["S"]->prev, t[row.target]);

    // Move by move: a target two below the pivot is reached in one move.
    t = build("A B C S");
    for (const std::string& order : row.orders) {
      rotate(t["S"], t["S"]->prev->prev);
      EXPECT_EQ(upper(), order);
    }
  }
  // A single record between under_idle and the pivot, the target: one move
  // and the order is unchanged.
  auto t = build("S");
  rotate(t["S"], t["I"]);
  EXPECT_EQ(upper(), "I S");
  EXPECT_EQ(under_idle()->next, t["I"]);
  EXPECT_EQ(t["S"]->prev, t["I"]);
}

// Calls whose target the rotation cannot reach return and touch no link:
// neither in the stack nor in the stray records that stand for a pivot or
// target outside it. Each case is refused by one part of the check (the
// pivot linked in, the way up from it, the way down to the target).
TEST_P(Rotate, UnreachableTargetsMoveNothing) {
  auto t = build("A B S X");
  CsmRecord* lowest = phone->stack().front();
  ASSERT_NE(lowest, under_idle());
  std::vector<uint32_t> strays;
  auto stray = [&](CsmRecord* prev, CsmRecord* next) {
    strays.push_back(phone->alloc_firmware(sizeof(CsmRecord), "stray record"));
    CsmRecord* r = at<CsmRecord>(strays.back());
    r->prev = prev;
    r->next = next;
    return r;
  };
  // A record that looks like it lay between the idle task and A.
  CsmRecord* between = stray(t["I"], t["A"]);
  // One that looks like the topmost record: its prev is the real topmost.
  CsmRecord* on_top = stray(t["X"], nullptr);
  // A pivot whose way down comes back to it.
  CsmRecord* loop_below = stray(nullptr, nullptr);
  CsmRecord* loop_pivot = stray(loop_below, nullptr);
  loop_below->prev = loop_pivot;
  loop_below->next = loop_pivot;
  // A pivot whose way up comes back to it, above a stray record that lies
  // on A.
  CsmRecord* ring_below = stray(t["A"], nullptr);
  CsmRecord* ring_above = stray(nullptr, nullptr);
  CsmRecord* ring_pivot = stray(ring_below, ring_above);
  ring_below->next = ring_pivot;
  ring_above->prev = ring_pivot;
  ring_above->next = ring_pivot;
  // A pivot whose way down ends at the bottom.
  CsmRecord* open_below = stray(nullptr, nullptr);
  CsmRecord* open_pivot = stray(open_below, nullptr);
  open_below->next = open_pivot;

  struct Case {
    const char* name;
    CsmRecord* pivot;
    CsmRecord* target;
    CsmRecord* under = nullptr;  // under_idle for the case, when not the real one
  } cases[] = {
      {"null target", t["S"], nullptr},
      {"target is the pivot", t["S"], t["S"]},
      {"target above the pivot", t["S"], t["X"]},
      {"target is under_idle", t["S"], t["U"]},
      {"target below under_idle", t["S"], lowest},
      {"target not in the stack", t["S"], between},
      {"nothing between, target above", t["I"], t["A"]},
      {"nothing between, target is under_idle", t["I"], t["U"]},
      {"nothing between, target is the pivot", t["I"], t["I"]},
      {"pivot below under_idle", lowest, t["I"]},
      {"pivot not in the stack", between, t["I"]},
      {"null pivot", nullptr, t["A"]},
      // With under_idle moved up to B, A and what lies below it are below it.
      {"pivot below under_idle, target directly below it", t["A"], t["I"], t["B"]},
      {"pivot below under_idle, target further below", t["A"], t["U"], t["B"]},
      {"pivot is under_idle, target below it", t["U"], lowest},
      {"pivot not in the stack, looking like the topmost", on_top, t["A"]},
      {"pivot whose way down comes back to it", loop_pivot, t["A"]},
      {"pivot whose way up comes back to it", ring_pivot, ring_below},
      {"pivot whose way down ends at the bottom", open_pivot, t["A"]},
  };
  auto stray_links = [&] {
    std::vector<std::pair<CsmRecord*, CsmRecord*>> out;
    for (uint32_t a : strays) out.push_back({at<CsmRecord>(a)->prev, at<CsmRecord>(a)->next});
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *var<CsmRecord*>("under_idle") = c.under ? c.under : t["U"];
    auto before = links();
    auto strays_before = stray_links();
    rotate(c.pivot, c.target);
    EXPECT_EQ(links(), before);
    EXPECT_EQ(stray_links(), strays_before);
    EXPECT_TRUE(take_faults().empty());
  }
  *var<CsmRecord*>("under_idle") = t["U"];

  // Before installation there is no upper stack to rotate.
  *var<CsmRecord*>("under_idle") = nullptr;
  auto before = links();
  rotate(t["S"], t["A"]);
  EXPECT_EQ(links(), before);
  *var<CsmRecord*>("under_idle") = t["U"];
  for (uint32_t a : strays) phone->free_firmware(a);
}

// Random stacks and targets: the records between the target and the pivot
// end up directly above under_idle in their former order, the target
// directly below the pivot, and nothing outside that span moves.
TEST_P(Rotate, RandomStacksFollowTheRotationFormula) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 60; ++round) {
    int between = std::uniform_int_distribution<int>(0, 7)(rng);  // besides the idle task
    int above = std::uniform_int_distribution<int>(0, 3)(rng);
    std::string names;
    for (int i = 0; i < between; ++i) names += "t" + std::to_string(i) + " ";
    names += "P";
    for (int i = 0; i < above; ++i) names += " x" + std::to_string(i);
    auto t = build(names);
    CsmRecord* pivot = t["P"];

    for (int turn = 0; turn < 4; ++turn) {
      SCOPED_TRACE("round " + std::to_string(round) + " turn " + std::to_string(turn) + ": " + upper());
      std::vector<CsmRecord*> span;  // strictly between under_idle and the pivot
      for (CsmRecord* r = under_idle()->next; r != pivot; r = r->next) span.push_back(r);
      ASSERT_EQ(span.size(), static_cast<size_t>(between + 1));
      size_t j = std::uniform_int_distribution<size_t>(0, span.size() - 1)(rng);
      std::vector<CsmRecord*> expected(span.begin() + j + 1, span.end());
      expected.insert(expected.end(), span.begin(), span.begin() + j + 1);

      std::vector<std::pair<CsmRecord*, CsmRecord*>> outside;  // below under_idle, and above the pivot
      std::vector<CsmRecord*> all = phone->stack();
      for (CsmRecord* r : all) {
        if (r == under_idle()) break;
        outside.push_back({r->prev, r->next});
      }
      CsmRecord* under_prev = under_idle()->prev;
      for (CsmRecord* r = pivot->next; r; r = r->next) outside.push_back({r->prev, r->next});
      CsmRecord* pivot_next = pivot->next;

      rotate(pivot, span[j]);

      std::vector<CsmRecord*> got;
      for (CsmRecord* r = under_idle()->next; r && r != pivot && got.size() <= span.size(); r = r->next)
        got.push_back(r);
      EXPECT_EQ(got, expected);
      EXPECT_EQ(pivot->prev, span[j]);
      EXPECT_EQ(under_idle()->prev, under_prev);
      EXPECT_EQ(pivot->next, pivot_next);
      std::vector<std::pair<CsmRecord*, CsmRecord*>> now;
      for (CsmRecord* r : phone->stack()) {
        if (r == under_idle()) break;
        now.push_back({r->prev, r->next});
      }
      for (CsmRecord* r = pivot->next; r; r = r->next) now.push_back({r->prev, r->next});
      EXPECT_EQ(now, outside);
      // Both directions agree for every record.
      std::string why;
      EXPECT_TRUE(phone->check_stack(&why)) << why;
      for (CsmRecord* r = under_idle(); r->next; r = r->next) ASSERT_EQ(r->next->prev, r);
    }
  }
}

KORVI_BOTH_IMAGES(Rotate);

}  // namespace
}  // namespace korvi::test
