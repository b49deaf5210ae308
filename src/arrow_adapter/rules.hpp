// The rules of category keys, group keys and shares, each stated once: how target keys are
// matched to the categories of the coded columns, how a float becomes an integer code, how
// keys read in messages and as group key texts, and how group totals are read (the
// percent rule itself is the engine's, engine::share_divisor, which this unit applies to
// the group totals).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arrow_adapter/labels.hpp"
#include "arrow_adapter/targets.hpp"
#include "base/result.hpp"
#include "engine/engine.hpp"

namespace quelm::adapter {

// ---------------------------------------------------------------------------------------
// Category keys

// A float as an integer category code (a Float64 column's values, a float target key):
// truncated toward zero, saturating at the smallest and largest int64, NaN giving 0.
int64_t float_key_code(double value);

// Column name -> labels of its coded column (null: a numeric column).
using ColumnLabels = std::unordered_map<std::string, const Labels*>;

// The category code that a target key names in `column`: with `labels` (a text column) the
// position of the key's label, else (a numeric column, or one that is not coded) the key's
// integer itself; any other key (an integer for a text column, a text for a numeric one, a
// text that is not a label) fails with its message.
Result<int64_t> key_code(const TargetKey& key, const std::string& column, const Labels* labels);

// The targets keyed by category code (key_code), column by column in the targets' order.
Result<engine::MatchedTargets> match_targets(const TargetSet& targets, const ColumnLabels& labels);

// ---------------------------------------------------------------------------------------
// Keys as text

// A key as error messages show it: an integer as its key text, a text in double quotes,
// with a backslash before a double quote or backslash, \t \r \n \0 for those characters
// and \u{...} (lowercase hex) for other characters that do not print.
std::string display_key(const TargetKey& key);

// The key text of an integer: decimal, with a minus sign when negative.
std::string integer_key_text(int64_t value);
// The key text of a float: the shortest decimal text that reads back as `value`, without
// exponent ("1", "2.5", "0.0000001", "-0", "NaN", "inf", "-inf").
std::string float_key_text(double value);
// The key text of a null group value.
inline constexpr std::string_view kNullGroupKey = "__null__";
// Appends the next group column's key text to a row's group key: the texts of several
// group columns are joined with "||", without escaping.
void join_group_key(std::string& key, std::string_view next);

// ---------------------------------------------------------------------------------------
// Shares

// Group key text -> share of the rows' weight as a proportion, from the group totals in
// the caller's order (percentages when they sum to more than 1.5, as target shares).
std::unordered_map<std::string, double> group_total_shares(const std::vector<std::pair<std::string, double>>& totals);

}  // namespace quelm::adapter
