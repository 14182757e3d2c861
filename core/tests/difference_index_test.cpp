// The index chooses the reference a search through every entry in order would choose: the
// shortest carried difference, the earliest entry among equals; past its budget it still
// chooses a reference whose difference is carried.

#include "formats/trq/difference_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/block_state.hpp"

namespace tessra {
namespace {

using Props = std::vector<BlockState::Property>;

// The choice the TRQ writer made before the index: every entry in order.
std::optional<DifferenceIndex::Choice> search_all(
    const std::vector<std::pair<StateRef, std::int32_t>>& entries, const BlockState& target) {
  std::optional<DifferenceIndex::Choice> best;
  for (const auto& [state, id] : entries) {
    if (!BlockState::difference_carries(*state, target)) continue;
    std::string diff = BlockState::difference(*state, target);
    if (!best || diff.size() < best->difference.size())
      best = DifferenceIndex::Choice{id, std::move(diff)};
  }
  return best;
}

// Random palettes over small alphabets, so that names, namespaces, types, key
// sets and values repeat and tie: states differing in one value, in the order
// of their properties only, in their keys, in their name part; now and then
// one that no difference can carry (a '/' in its name, a repeated key, a ','
// in a value) and one whose differences pass the limits on properties or
// length. With `even`, every key and every value has the same length, so
// that many entries tie for the shortest difference.
class PaletteMaker {
 public:
  PaletteMaker(std::uint32_t seed, bool even) : rng_(seed), even_(even) {}

  StateRef next(const std::vector<std::pair<StateRef, std::int32_t>>& so_far) {
    if (!so_far.empty() && pick(8) == 0) {
      // An earlier state with its properties in another order, or one value changed.
      Props p = so_far[pick(so_far.size())].first->properties();
      std::string name = so_far[pick(so_far.size())].first->name();
      if (pick(2) == 0) {
        std::shuffle(p.begin(), p.end(), rng_);
      } else if (!p.empty()) {
        p[pick(p.size())].second = value();
      }
      return BlockState::make(std::move(name), std::move(p));
    }
    Props p;
    std::vector<std::string> keys = {"a", "facing", "half", "n", "waterlogged", "k_1", "up"};
    if (even_) keys = {"ka", "kb", "kc", "kd", "ke", "kf", "kg"};
    std::shuffle(keys.begin(), keys.end(), rng_);
    for (std::size_t i = pick(6); i > 0; --i) p.emplace_back(keys[i], value());
    switch (pick(120)) {
      case 0:
        if (!p.empty()) p.push_back(p.front());  // a repeated key
        break;
      case 1:
        p.emplace_back("odd", "a,b");
        break;
      case 2: {
        // About as many properties as one difference may add or remove.
        static const int kCounts[] = {20, 255, 256, 257, 270};
        for (int i = 0, n = kCounts[pick(std::size(kCounts))]; i < n; ++i)
          p.emplace_back("p" + std::to_string(i), pick(4) ? "v" : value());
        break;
      }
      case 3:
        p.emplace_back("long", std::string(pick(2) ? 4090 : 1000, 'v'));
        break;
      default:
        break;
    }
    return BlockState::make(name(), std::move(p));
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  std::string value() {
    static const char* const kValues[] = {"", "1", "2", "true", "false", "east", "x=y"};
    static const char* const kEvenValues[] = {"v1", "v2", "v3"};
    if (even_) return kEvenValues[pick(std::size(kEvenValues))];
    return kValues[pick(std::size(kValues))];
  }
  std::string name() {
    static const char* const kNamespaces[] = {"mc", "a", "minecraft"};
    static const char* const kTypes[] = {"stone", "b", "oak_stairs", "log"};
    if (pick(50) == 0) return pick(2) ? "mc:odd/name" : "a:b:c";
    return std::string(kNamespaces[pick(std::size(kNamespaces))]) + ":" +
           kTypes[pick(std::size(kTypes))];
  }

  std::mt19937 rng_;
  bool even_;
};

TEST(DifferenceIndex, ChoosesAsASearchThroughEveryEntryWould) {
  std::size_t choices = 0, by_difference = 0;
  for (std::uint32_t seed = 1; seed <= 100; ++seed) {
    PaletteMaker maker(seed, seed % 2 == 0);
    DifferenceIndex index;
    std::vector<std::pair<StateRef, std::int32_t>> entries;
    std::unordered_set<StateRef, StateRefHash, StateRefEq> seen;
    const std::size_t size = 20 + seed * 2;
    while (entries.size() < size) {
      const StateRef state = maker.next(entries);
      if (!seen.insert(state).second) continue;
      const auto expected = search_all(entries, *state);
      const auto chosen = index.choose(*state);
      ASSERT_EQ(chosen.has_value(), expected.has_value())
          << "seed " << seed << ": " << state->to_string();
      if (expected) {
        ASSERT_EQ(chosen->id, expected->id) << "seed " << seed << ": " << state->to_string();
        ASSERT_EQ(chosen->difference, expected->difference) << "seed " << seed;
        ++by_difference;
      }
      ++choices;
      const auto id = static_cast<std::int32_t>(2 + 2 * entries.size());
      entries.emplace_back(state, id);
      index.add(state, id);
    }
    // The palettes are small enough for every search to finish.
    EXPECT_EQ(index.searches_cut_short(), 0u) << "seed " << seed;
  }
  EXPECT_GT(by_difference, choices * 3 / 4);
}

TEST(DifferenceIndex, LimitsOfOneDifferenceAreKeptAsBySearchingEveryEntry) {
  auto many = [](int count, const char* name = "a:b") {
    Props p;
    for (int i = 0; i < count; ++i) p.emplace_back("p" + std::to_string(i), "v");
    return BlockState::make(name, std::move(p));
  };
  auto valued = [](std::size_t length) {
    return BlockState::make("a:b", {{"k", std::string(length, 'v')}});
  };
  const StateRef plain = BlockState::make("a:b", {});
  struct Case {
    const char* label;
    std::vector<StateRef> palette;  // each entry after the first is chosen for, then added
    bool last_carried;
  };
  const Case cases[] = {
      {"256 keys removed", {many(256), plain}, true},
      {"257 keys removed", {many(257), plain}, false},
      {"256 properties added", {plain, many(256, "a:c")}, true},
      {"257 properties added", {plain, many(257, "a:c")}, false},
      {"a difference of 4096 bytes", {plain, valued(4093)}, true},
      {"a difference of 4097 bytes", {plain, valued(4094)}, false},
      {"the longer of two", {valued(4094), plain, BlockState::make("a:b", {{"k", "w"}})}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DifferenceIndex index;
    std::vector<std::pair<StateRef, std::int32_t>> entries;
    for (const StateRef& state : c.palette) {
      if (!entries.empty()) {
        const auto expected = search_all(entries, *state);
        const auto chosen = index.choose(*state);
        ASSERT_EQ(chosen.has_value(), expected.has_value());
        if (expected) {
          EXPECT_EQ(chosen->id, expected->id);
          EXPECT_EQ(chosen->difference, expected->difference);
        }
        if (&state == &c.palette.back()) {
          EXPECT_EQ(chosen.has_value(), c.last_carried);
        }
      }
      const auto id = static_cast<std::int32_t>(entries.size());
      entries.emplace_back(state, id);
      index.add(state, id);
    }
  }
}

TEST(DifferenceIndex, SearchesPastTheBudgetStillChooseACarriedDifference) {
  // One name with sixteen keys of three values each: thousands of states
  // share each value, so searches run out of budget as the palette grows.
  std::mt19937 rng(7);
  DifferenceIndex index;
  std::unordered_set<StateRef, StateRefHash, StateRefEq> seen;
  std::vector<StateRef> states;
  while (states.size() < 5000) {
    Props p;
    for (int k = 0; k < 16; ++k) p.emplace_back("k" + std::to_string(k), std::to_string(rng() % 3));
    StateRef state = BlockState::make("test:block", std::move(p));
    if (!seen.insert(state).second) continue;
    if (!states.empty()) {
      const auto chosen = index.choose(*state);
      ASSERT_TRUE(chosen.has_value());
      const StateRef& reference = states[static_cast<std::size_t>(chosen->id)];
      ASSERT_TRUE(BlockState::difference_carries(*reference, *state));
      ASSERT_EQ(chosen->difference, BlockState::difference(*reference, *state));
      auto updated = BlockState::update(*reference, chosen->difference);
      ASSERT_TRUE(updated.has_value());
      ASSERT_EQ((*updated)->to_string(), state->to_string());
    }
    index.add(state, static_cast<std::int32_t>(states.size()));
    states.push_back(state);
  }
  EXPECT_GT(index.searches_cut_short(), 0u);
}

}  // namespace
}  // namespace tessra
