// The targets as the Python layer hands them over, in their two parsed forms: the engine
// functions' mapping column name -> (category key -> share) (TargetSet), and quelm.rake's
// margins, one or more columns each (MarginScheme).
//
// The forms targets take on their way to an engine, one per stage, for the engine
// functions (left) and for quelm.rake (right):
//   parsed   TargetSet (a TargetSpec per column)   MarginScheme (a MarginTargets per margin)
//   matched  engine::MatchedTargets: category      MatchedScheme: category indices ->
//            code -> share (rules.hpp)             category, and the shares (cells_shared.hpp)
//   per run  the row engine reads MatchedTargets   engine::CellMargin: each cell's category,
//            as it is                              the shares read in place (engine/cells.hpp)
// Both match a key to a category code by the one rule of rules.hpp (key_code).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace quelm::adapter {

// One category key as the caller wrote it: an integer code or a text.
struct TargetKey {
  std::variant<int64_t, std::string> value;

  static TargetKey integer(int64_t v) { return TargetKey{v}; }
  static TargetKey text(std::string v) { return TargetKey{std::move(v)}; }
  bool is_int() const { return value.index() == 0; }
  int64_t as_int() const { return std::get<0>(value); }
  const std::string& as_text() const { return std::get<1>(value); }
  bool operator==(const TargetKey&) const = default;
};

struct TargetKeyHash {
  size_t operator()(const TargetKey& k) const {
    if (k.is_int()) return std::hash<int64_t>{}(k.as_int()) * 2u;
    return std::hash<std::string>{}(k.as_text()) * 2u + 1u;
  }
};

// The shares of one target column; each key once.
using TargetSpec = std::unordered_map<TargetKey, double, TargetKeyHash>;

// Column name -> shares, in the order of the caller's dict (a name seen again keeps its
// first position and takes the later shares).
class TargetSet {
 public:
  void put(std::string column, TargetSpec shares) {
    auto [it, inserted] = index_.try_emplace(column, entries_.size());
    if (!inserted) {
      entries_[it->second].second = std::move(shares);
      return;
    }
    entries_.emplace_back(std::move(column), std::move(shares));
  }
  const std::vector<std::pair<std::string, TargetSpec>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, TargetSpec>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// One margin of quelm.rake: its columns (one, or several for a crossed margin) and the
// share of each category, a category being one key per column. Categories are unique, in
// the caller's order.
struct MarginTargets {
  std::vector<std::string> columns;
  std::vector<std::pair<std::vector<TargetKey>, double>> shares;
};
using MarginScheme = std::vector<MarginTargets>;

}  // namespace quelm::adapter
