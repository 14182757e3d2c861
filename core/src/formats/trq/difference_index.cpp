#include "formats/trq/difference_index.hpp"

#include <algorithm>
#include <utility>

namespace tessra {

// The length of the difference from an entry r to the target t is the sum of
//   its name part: 0 for the same name, else 1 + the target's type when only
//     the types differ, the target's namespace + 1 when only the namespaces
//     differ, and both + 1 when both do;
//   |k| + |v| + 2 for each property (k, v) of t that r lacks or holds with
//     another value;
//   |k| + 1 for each key k of r that t lacks.
// The name part is fixed by the group searched (an entry also sits in groups
// that overstate it, which never changes the least length), the last term and
// the keys r lacks by its bucket's key set; only the values of shared keys
// differ between the members of a bucket.

namespace {

std::uint64_t mix(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

// The hash of a bucket's row, or with `skip` a key of it, of the row with any
// value at that key.
std::uint64_t hash_row(std::uint32_t bucket, std::span<const std::uint32_t> row,
                       std::uint32_t skip) noexcept {
  std::uint64_t h = mix(bucket + 1);
  for (std::size_t i = 0; i < row.size(); ++i) {
    h = mix(h ^ ((i == skip ? 0xffffffffULL : row[i]) + 0x9e3779b97f4a7c15ULL));
  }
  return mix(h ^ skip);
}

constexpr std::size_t kNoCost = static_cast<std::size_t>(-1);

// Rows of keys sets up to this wide are also kept with each key left open.
constexpr std::size_t kMaxOpenWidth = 16;

// Whether the member at `position` of a bucket's `values` equals `row` at
// every key but `skip`.
bool same_row(const std::vector<std::uint32_t>& values, std::size_t position,
              std::span<const std::uint32_t> row, std::uint32_t skip) noexcept {
  const std::uint32_t* member = values.data() + position * row.size();
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i != skip && member[i] != row[i]) return false;
  }
  return true;
}

}  // namespace

struct DifferenceIndex::Search {
  explicit Search(const BlockState& t) : target(t) {}

  const BlockState& target;
  std::vector<TargetKey> keys;    // the target's keys that some entry has, by key id
  std::size_t absent_weight = 0;  // what the keys no entry has always cost
  std::size_t absent_count = 0;
  std::optional<std::uint32_t> key_set;  // the target's own, when some entry has it
  Best best;
  std::size_t budget = kSearchBudget;
  bool cut = false;
  // For the bucket being searched: its slot and the target's key for each shared key.
  std::vector<std::pair<std::uint32_t, const TargetKey*>> shared;

  void consider(std::size_t cost, std::uint32_t entry) noexcept {
    if (best.beaten_by(cost, entry)) best = Best{cost, entry};
  }
  // Takes `work` from the budget, or spends it all and reports that it ran out.
  bool spend(std::size_t work) noexcept {
    if (work > budget) {
      budget = 0;
      cut = true;
      return false;
    }
    budget -= work;
    return true;
  }
};

std::size_t DifferenceIndex::KeysHash::operator()(
    const std::vector<std::uint32_t>& keys) const noexcept {
  return static_cast<std::size_t>(hash_row(0, keys, static_cast<std::uint32_t>(-1)));
}

template <class Slot>
template <class Match>
const Slot* DifferenceIndex::Table<Slot>::find(std::uint64_t hash, Match&& match) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.owner == kNone) return nullptr;
    if (slot.hash == hash && match(slot)) return &slot;
  }
}

template <class Slot>
Slot& DifferenceIndex::Table<Slot>::insert(const Slot& item) {
  if (2 * (used_ + 1) > slots_.size()) {
    std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()));
    for (Slot& slot : old) slot.owner = kNone;
    old.swap(slots_);
    used_ = 0;
    for (const Slot& slot : old) {
      if (slot.owner != kNone) insert(slot);
    }
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = item.hash & mask;
  while (slots_[i].owner != kNone) i = (i + 1) & mask;
  ++used_;
  return slots_[i] = item;
}

namespace {

std::uint64_t chain_hash(std::uint32_t bucket, std::uint32_t slot, std::uint32_t value) noexcept {
  return mix(mix((std::uint64_t{bucket} << 32) | slot) ^ value);
}

}  // namespace

const DifferenceIndex::Chain* DifferenceIndex::chain(std::uint32_t bucket, std::uint32_t slot,
                                                     std::uint32_t value) const {
  return chains_.find(chain_hash(bucket, slot, value), [&](const Chain& c) {
    return c.owner == bucket && c.slot == slot && c.value == value;
  });
}

void DifferenceIndex::link_rows(std::uint32_t b) {
  Bucket& bucket = buckets_[b];
  const std::size_t width = key_sets_[bucket.key_set].size();
  const std::size_t open_keys = width <= kMaxOpenWidth ? width : 0;
  for (std::uint32_t p = bucket.rows_linked; p < bucket.members.size(); ++p) {
    const std::span<const std::uint32_t> row(bucket.values.data() + p * width, width);
    // Only the first member with each row is kept: it wins every tie.
    for (std::size_t open = 0; open <= open_keys; ++open) {
      const auto slot = open == open_keys ? kNone : static_cast<std::uint32_t>(open);
      const std::uint64_t h = hash_row(b, row, slot);
      const bool known = rows_.find(h, [&](const Row& r) {
        return r.owner == b && r.slot == slot && same_row(bucket.values, r.position, row, slot);
      }) != nullptr;
      if (!known) rows_.insert(Row{h, b, slot, p});
    }
  }
  bucket.rows_linked = static_cast<std::uint32_t>(bucket.members.size());
}

void DifferenceIndex::link_lists(std::uint32_t b) {
  Bucket& bucket = buckets_[b];
  const std::size_t width = key_sets_[bucket.key_set].size();
  for (std::uint32_t p = bucket.lists_linked; p < bucket.members.size(); ++p) {
    for (std::uint32_t i = 0; i < width; ++i) {
      const std::uint32_t value = bucket.values[p * width + i];
      const std::uint64_t h = chain_hash(b, i, value);
      const Chain* c = chains_.find(
          h, [&](const Chain& c) { return c.owner == b && c.slot == i && c.value == value; });
      if (c == nullptr) {
        c = &chains_.insert(Chain{h, b, i, value, static_cast<std::uint32_t>(lists_.size())});
        lists_.emplace_back();
      }
      lists_[c->list].push_back(p);
    }
  }
  bucket.lists_linked = static_cast<std::uint32_t>(bucket.members.size());
}

std::uint32_t DifferenceIndex::intern(Interned& table, std::string_view text) {
  if (const auto found = table.find(text); found != table.end()) return found->second;
  const auto id = static_cast<std::uint32_t>(table.size());
  table.emplace(std::string(text), id);
  return id;
}

namespace {

std::uint64_t group_hash(std::uint32_t kind, std::string_view text) noexcept {
  return mix(keyed_hash(text) ^ kind);
}

std::uint64_t bucket_hash(std::uint32_t group, std::uint32_t key_set) noexcept {
  return mix(std::uint64_t{group} << 32 | key_set);
}

}  // namespace

std::string_view DifferenceIndex::name_part(std::string_view name, Kind kind) {
  const std::size_t colon = name.find(':');
  if (kind == kNamespace) return name.substr(0, colon);
  if (kind == kType) return name.substr(colon + 1);
  return name;
}

std::uint32_t DifferenceIndex::find_group(Kind kind, std::string_view text) const {
  const GroupSlot* g = group_table_.find(group_hash(kind, text), [&](const GroupSlot& g) {
    return g.owner == kind &&
           name_part(states_[groups_[g.group].first_entry]->name(), Kind{g.owner}) == text;
  });
  return g == nullptr ? kNone : g->group;
}

std::uint32_t DifferenceIndex::group_of(Kind kind, std::string_view text, std::uint32_t entry) {
  if (const std::uint32_t found = find_group(kind, text); found != kNone) return found;
  const auto id = static_cast<std::uint32_t>(groups_.size());
  groups_.push_back(Group{entry, kNone, kNone});
  group_table_.insert(GroupSlot{group_hash(kind, text), kind, id});
  return id;
}

std::uint32_t DifferenceIndex::find_bucket(std::uint32_t group, std::uint32_t key_set) const {
  const BucketSlot* b = bucket_table_.find(bucket_hash(group, key_set), [&](const BucketSlot& b) {
    return b.owner == group && b.key_set == key_set;
  });
  return b == nullptr ? kNone : b->bucket;
}

void DifferenceIndex::add(const StateRef& state, std::int32_t id) {
  if (!BlockState::difference_reference_ok(*state)) return;
  const auto entry = static_cast<std::uint32_t>(states_.size());
  states_.push_back(state);
  ids_.push_back(id);

  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (key, value)
  pairs.reserve(state->properties().size());
  for (const auto& [key, value] : state->properties()) {
    const std::uint32_t k = intern(keys_, key);
    if (k == key_lengths_.size()) key_lengths_.push_back(key.size());
    pairs.emplace_back(k, intern(values_, value));
  }
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::uint32_t> keys, row;
  for (const auto& [k, v] : pairs) {
    keys.push_back(k);
    row.push_back(v);
  }
  const auto [found, added] =
      key_set_ids_.try_emplace(keys, static_cast<std::uint32_t>(key_sets_.size()));
  if (added) key_sets_.push_back(std::move(keys));
  const std::uint32_t key_set = found->second;

  // A name a difference can start from has exactly one ':'.
  const std::string& name = state->name();
  const std::uint32_t own = group_of(kName, name, entry);
  add_to(own, own, key_set, entry, row);
  add_to(0, own, key_set, entry, row);
  add_to(group_of(kNamespace, name_part(name, kNamespace), entry), own, key_set, entry, row);
  add_to(group_of(kType, name_part(name, kType), entry), own, key_set, entry, row);
}

void DifferenceIndex::add_to(std::uint32_t group, std::uint32_t name, std::uint32_t key_set,
                             std::uint32_t entry, std::span<const std::uint32_t> row) {
  std::uint32_t b = find_bucket(group, key_set);
  if (b == kNone) {
    b = static_cast<std::uint32_t>(buckets_.size());
    buckets_.push_back(Bucket{key_set, name, 0, 0, {}, {}, kNone});
    bucket_table_.insert(BucketSlot{bucket_hash(group, key_set), group, key_set, b});
    Group& g = groups_[group];
    (g.last_bucket == kNone ? g.first_bucket : buckets_[g.last_bucket].next_in_group) = b;
    g.last_bucket = b;
  }
  Bucket& bucket = buckets_[b];
  if (bucket.name != name) bucket.name = kMixed;
  bucket.members.push_back(entry);
  bucket.values.insert(bucket.values.end(), row.begin(), row.end());
}

std::optional<DifferenceIndex::Choice> DifferenceIndex::choose(const BlockState& target) {
  if (states_.empty() || !BlockState::difference_target_ok(target)) return std::nullopt;
  Search s(target);
  for (const auto& [key, value] : target.properties()) {
    const std::size_t weight = key.size() + value.size() + 2;
    const auto k = keys_.find(key);
    if (k == keys_.end()) {
      s.absent_weight += weight;
      ++s.absent_count;
      continue;
    }
    const auto v = values_.find(value);
    s.keys.push_back(TargetKey{k->second, v == values_.end() ? kNone : v->second, weight});
  }
  std::sort(s.keys.begin(), s.keys.end(),
            [](const TargetKey& a, const TargetKey& b) { return a.key < b.key; });
  if (s.absent_count == 0) {
    std::vector<std::uint32_t> keys;
    for (const TargetKey& k : s.keys) keys.push_back(k.key);
    if (const auto found = key_set_ids_.find(keys); found != key_set_ids_.end())
      s.key_set = found->second;
  }

  const std::string& name = target.name();
  const std::size_t colon = name.find(':');
  const std::string_view ns = std::string_view(name).substr(0, colon);
  const std::string_view type = std::string_view(name).substr(colon + 1);
  // Other groups are searched for entries of other names only: an entry of
  // the target's own name is met in its own group at its true length.
  const std::uint32_t own = find_group(kName, name);
  if (own != kNone) search_group(s, own, 0);
  // Other names of the same namespace, then of the same type (or the other
  // way round when that part is shorter), then all.
  std::vector<std::pair<std::size_t, std::uint32_t>> others;  // (name part, group)
  if (const std::uint32_t g = find_group(kNamespace, ns); g != kNone)
    others.emplace_back(1 + type.size(), g);
  if (const std::uint32_t g = find_group(kType, type); g != kNone)
    others.emplace_back(ns.size() + 1, g);
  std::sort(others.begin(), others.end());
  for (const auto& [offset, group] : others) search_group(s, group, offset, own);
  search_group(s, 0, ns.size() + 1 + type.size(), own);

  if (s.cut) ++cut_short_;
  if (s.best.entry == kNone) return std::nullopt;
  const std::uint32_t e = s.best.entry;
  return Choice{ids_[e], BlockState::difference(*states_[e], target)};
}

void DifferenceIndex::search_group(Search& s, std::uint32_t group, std::size_t offset,
                                   std::uint32_t name) {
  if (s.cut || offset > s.best.cost) return;
  // The bucket of the target's own keys first: it usually holds the best
  // entry, and the bound it sets lets most others go unsearched.
  const std::uint32_t own = s.key_set ? find_bucket(group, *s.key_set) : kNone;
  if (own != kNone && buckets_[own].name != name) search_bucket(s, own, offset);
  for (std::uint32_t b = groups_[group].first_bucket; b != kNone; b = buckets_[b].next_in_group) {
    if (s.cut || offset > s.best.cost) return;
    if (b != own && buckets_[b].name != name) search_bucket(s, b, offset);
  }
}

void DifferenceIndex::search_bucket(Search& s, std::uint32_t b, std::size_t offset) {
  const Bucket& bucket = buckets_[b];
  const std::vector<std::uint32_t>& keys = key_sets_[bucket.key_set];
  if (!s.spend(1 + keys.size())) return;

  // What every member spends: keys the target has and the bucket lacks, keys
  // the bucket has and the target lacks.
  std::size_t bound = offset + s.absent_weight;
  std::size_t added = s.absent_count, removed = 0;
  s.shared.clear();
  std::size_t i = 0, j = 0;
  while (i < keys.size() || j < s.keys.size()) {
    if (j == s.keys.size() || (i < keys.size() && keys[i] < s.keys[j].key)) {
      bound += key_lengths_[keys[i++]] + 1;
      ++removed;
    } else if (i == keys.size() || s.keys[j].key < keys[i]) {
      bound += s.keys[j++].weight;
      ++added;
    } else {
      s.shared.emplace_back(static_cast<std::uint32_t>(i++), &s.keys[j++]);
    }
  }
  if (!s.best.beaten_by(bound, bucket.members.front()) || removed > kMaxDifferenceListed) return;

  const std::size_t width = keys.size();
  const std::size_t members = bucket.members.size();
  std::size_t unmatched = 0;  // what all shared keys cost when none matches
  for (const auto& [slot, key] : s.shared) unmatched += key->weight;
  auto mismatch = [&](std::size_t position) {
    std::size_t cost = 0;
    for (const auto& [slot, key] : s.shared) {
      if (bucket.values[position * width + slot] != key->value) cost += key->weight;
    }
    return cost;
  };

  // Members that could pass a pair limit are checked one by one; no
  // realistic state comes near the limits. Their rows of value ids give each
  // one's difference and pair count without building either, so a wide state
  // costs its width per member, not the hash maps of two states.
  if (added + s.shared.size() > kMaxDifferenceListed || bound + unmatched > kMaxDifferenceLength) {
    for (std::size_t p = 0; p < members; ++p) {
      if (!s.spend(1 + width)) return;
      std::size_t cost = bound;
      std::size_t pairs = added;
      for (const auto& [slot, key] : s.shared) {
        if (bucket.values[p * width + slot] == key->value) continue;
        cost += key->weight;
        ++pairs;
      }
      if (pairs <= kMaxDifferenceListed && cost <= kMaxDifferenceLength)
        s.consider(cost, bucket.members[p]);
    }
    return;
  }
  if (s.shared.empty()) {
    s.consider(bound, bucket.members.front());
    return;
  }

  link_rows(b);
  if (s.shared.size() == width && width <= kMaxOpenWidth && settle_by_rows(s, b, bound)) return;

  // Keys whose mismatch alone would lose to the best so far must match.
  const std::size_t slack = s.best.entry == kNone ? kNoCost : s.best.cost - bound;
  const bool all_must_match =
      std::all_of(s.shared.begin(), s.shared.end(),
                  [&](const auto& shared) { return shared.second->weight > slack; });
  if (all_must_match && s.shared.size() == width) {
    // Only a member equal on every key can compete: look its row up.
    std::vector<std::uint32_t> row(width);
    for (const auto& [slot, key] : s.shared) row[slot] = key->value;
    const Row* r = rows_.find(hash_row(b, row, kNone), [&](const Row& r) {
      return r.owner == b && r.slot == kNone && same_row(bucket.values, r.position, row, kNone);
    });
    if (r != nullptr) s.consider(bound, bucket.members[r->position]);
    return;
  }

  link_lists(b);
  const std::vector<std::uint32_t>* narrowest = nullptr;
  for (const auto& [slot, key] : s.shared) {
    if (key->weight <= slack) continue;
    const Chain* c = key->value == kNone ? nullptr : chain(b, slot, key->value);
    if (c == nullptr) return;  // no member holds the value
    if (narrowest == nullptr || lists_[c->list].size() < narrowest->size())
      narrowest = &lists_[c->list];
  }

  if (narrowest != nullptr) {
    // Every candidate holds the value of the narrowest key that must match.
    if (!s.spend(narrowest->size() * s.shared.size())) {
      s.consider(bound + mismatch(narrowest->front()), bucket.members[narrowest->front()]);
      return;
    }
    for (const std::uint32_t p : *narrowest) {
      const std::size_t cost = bound + mismatch(p);
      s.consider(cost, bucket.members[p]);
      if (cost == bound) return;  // no later member can do better
    }
    return;
  }

  // Any member may be best: add up the weight of the values each one
  // shares with the target, going through the members holding each value.
  std::size_t listed = 0;
  std::vector<std::pair<const std::vector<std::uint32_t>*, std::uint32_t>>
      lists;  // and their weight
  for (const auto& [slot, key] : s.shared) {
    const Chain* c = key->value == kNone ? nullptr : chain(b, slot, key->value);
    if (c == nullptr) continue;
    lists.emplace_back(&lists_[c->list], static_cast<std::uint32_t>(key->weight));
    listed += lists_[c->list].size();
  }
  if (listed == members * s.shared.size()) {
    s.consider(bound, bucket.members.front());  // every member matches every key
    return;
  }
  if (!s.spend(2 * listed)) {
    s.consider(bound + mismatch(0), bucket.members.front());
    return;
  }
  if (scores_.size() < members) scores_.resize(members, 0);
  std::vector<std::uint32_t>& touched = touched_;
  touched.clear();
  for (const auto& [list, weight] : lists) {
    for (const std::uint32_t p : *list) {
      if (scores_[p] == 0) touched.push_back(p);
      scores_[p] += weight;
    }
  }
  std::uint32_t best_position = 0;
  std::uint32_t best_score = 0;
  for (const std::uint32_t p : touched) {
    if (scores_[p] > best_score || (scores_[p] == best_score && p < best_position)) {
      best_score = scores_[p];
      best_position = p;
    }
    scores_[p] = 0;
  }
  // Every weight is at least 2, so a member matching nothing loses to any
  // that matches something; when none does, the first is as good as any.
  s.consider(bound + unmatched - best_score, bucket.members[best_position]);
}

// Members that hold the target's value at every key of the bucket, or at all
// but one, are found by one look-up per key: the first with the target's row,
// and for each key the first with that row open there. True when every other
// member, differing at two keys or more, is sure to lose to the best found.
bool DifferenceIndex::settle_by_rows(Search& s, std::uint32_t b, std::size_t bound) {
  const Bucket& bucket = buckets_[b];
  const std::size_t width = s.shared.size();  // every key of the bucket is the target's
  if (!s.spend(1 + width)) return true;
  std::vector<std::uint32_t> row(width);
  std::size_t lightest = kNoCost, second = kNoCost;
  for (const auto& [slot, key] : s.shared) {
    row[slot] = key->value;
    if (key->weight < lightest) {
      second = lightest;
      lightest = key->weight;
    } else if (key->weight < second) {
      second = key->weight;
    }
  }
  for (std::uint32_t open = 0; open <= width; ++open) {
    const std::uint32_t slot = open == width ? kNone : open;
    const Row* r = rows_.find(hash_row(b, row, slot), [&](const Row& r) {
      return r.owner == b && r.slot == slot && same_row(bucket.values, r.position, row, slot);
    });
    if (r == nullptr) continue;
    const bool differs = slot != kNone && bucket.values[r->position * width + slot] != row[slot];
    s.consider(bound + (differs ? s.shared[slot].second->weight : 0), bucket.members[r->position]);
  }
  return width < 2 || s.best.cost < bound + lightest + second;
}

}  // namespace tessra
