// Schema import: a C Data Interface ArrowSchema tree (format strings, names, flags,
// metadata, children, dictionaries) parsed into Field/DataType trees. Every type it makes
// is well-formed, which the rest of this layer relies on: the child count fits the
// format, union type codes are distinct and in 0..127 (one per child), a dictionary's
// index type is an integer, run ends are Int16, Int32 or Int64, a map's child is a struct
// of two fields. Hostile input is refused, never trusted: metadata is walked with
// checked lengths and nesting deeper than 64 levels is refused.
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow/arrow.hpp"
#include "arrow/internal.hpp"

namespace quelm::arrow {

using internal::is_integer;

namespace {

// Deeper trees than this are refused rather than risking the stack on hostile input.
constexpr int kMaxDepth = 64;

// Forms the name part of error messages; a null schema name arrives here as an empty string.
std::string field_label(std::string_view name) { return "field '" + std::string(name) + "'"; }

// Copies the metadata bytes, walking them to find their length: an int32 pair count, then
// per pair an int32 key length, the key, an int32 value length, the value.
Result<std::string> read_metadata(const char* p, std::string_view name) {
  // No metadata yields an empty string.
  if (p == nullptr) return std::string();
  // memcpy reads an int32 from any alignment in native byte order, the encoding the C Data
  // Interface uses for metadata.
  auto read_len = [&](int64_t at) {
    int32_t v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
  };
  const int32_t pairs = read_len(0);
  if (pairs < 0) return invalid("metadata of " + field_label(name) + " has a negative pair count " + std::to_string(pairs));
  int64_t at = 4;
  for (int32_t i = 0; i < pairs; ++i) {
    for (int part = 0; part < 2; ++part) {
      const int32_t len = read_len(at);
      if (len < 0) {
        return invalid("metadata of " + field_label(name) + " has a negative " + (part == 0 ? "key" : "value") +
                       " length " + std::to_string(len));
      }
      // For one pair with key "k" and value "vv": 4 for the count, 4 + 1 for the key, 4 + 2 for
      // the value, so 15 bytes are copied.
      at += 4 + static_cast<int64_t>(len);
      // Caps the running length at 2^40 bytes, which also keeps at far from int64 overflow.
      if (at > (int64_t{1} << 40)) return invalid("metadata of " + field_label(name) + " is implausibly long");
    }
  }
  // The copy keeps the length prefixes, so the metadata stays in its C encoding.
  return std::string(p, static_cast<size_t>(at));
}

// Parses a whole decimal number (optionally negative) into [lo, hi].
bool parse_number(std::string_view s, int64_t lo, int64_t hi, int32_t* out) {
  // Accepts at most 12 digits, so v stays below 10^12 and the int64 arithmetic cannot overflow
  // before the range check. Empty text and a lone "-" fail, leading zeros pass, and "-5" gives -5.
  // The result is stored as int32, so callers keep the range inside int32.
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 12) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (neg) v = -v;
  if (v < lo || v > hi) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

Error bad_format(std::string_view fmt) { return invalid("unrecognised format string '" + std::string(fmt) + "'"); }

// Used for every format, leaf or nested, so a child count that does not fit the format is refused.
Status expect_children(std::string_view fmt, const std::vector<FieldPtr>& children, size_t n) {
  if (children.size() != n) {
    return invalid("format string '" + std::string(fmt) + "' needs " + std::to_string(n) + " child" +
                   (n == 1 ? "" : "ren") + ", got " + std::to_string(children.size()));
  }
  return ok_status();
}

bool time_unit(char c, TimeUnit* u) {
  switch (c) {
    case 's': *u = TimeUnit::Second; return true;
    case 'm': *u = TimeUnit::Millisecond; return true;
    case 'u': *u = TimeUnit::Microsecond; return true;
    case 'n': *u = TimeUnit::Nanosecond; return true;
    default: return false;
  }
}

// Builds the type that `fmt` describes over already parsed children.
Result<std::shared_ptr<DataType>> parse_format(std::string_view fmt, std::vector<FieldPtr> children) {
  // Keeps the producer's string so format_of can return it as given.
  auto t = std::make_shared<DataType>();
  t->format = std::string(fmt);
  // Leaf types accept no children.
  auto leaf = [&](Type id) -> Result<std::shared_ptr<DataType>> {
    t->id = id;
    QUELM_TRY(expect_children(fmt, children, 0));
    return t;
  };
  if (fmt.size() == 1) {
    switch (fmt[0]) {
      case 'n': return leaf(Type::Null);
      case 'b': return leaf(Type::Boolean);
      case 'c': return leaf(Type::Int8);
      case 'C': return leaf(Type::UInt8);
      case 's': return leaf(Type::Int16);
      case 'S': return leaf(Type::UInt16);
      case 'i': return leaf(Type::Int32);
      case 'I': return leaf(Type::UInt32);
      case 'l': return leaf(Type::Int64);
      case 'L': return leaf(Type::UInt64);
      case 'e': return leaf(Type::Float16);
      case 'f': return leaf(Type::Float32);
      case 'g': return leaf(Type::Float64);
      case 'z': return leaf(Type::Binary);
      case 'Z': return leaf(Type::LargeBinary);
      case 'u': return leaf(Type::Utf8);
      case 'U': return leaf(Type::LargeUtf8);
      default: return bad_format(fmt);
    }
  }
  if (fmt == "vz") return leaf(Type::BinaryView);
  if (fmt == "vu") return leaf(Type::Utf8View);
  if (fmt.starts_with("w:")) {
    // "w:16" gives a width of 16; width 0 is accepted.
    if (!parse_number(fmt.substr(2), 0, std::numeric_limits<int32_t>::max(), &t->byte_width)) {
      return invalid("malformed fixed-size binary width in format string '" + std::string(fmt) + "'");
    }
    return leaf(Type::FixedSizeBinary);
  }
  if (fmt.starts_with("d:")) {
    // Splits on commas: "d:10,2" gives precision 10 and scale 2 with the default 128 bits, and
    // "d:10,2,256" gives Decimal256.
    std::string_view rest = fmt.substr(2);
    std::vector<std::string_view> parts;
    while (true) {
      const size_t comma = rest.find(',');
      parts.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    int32_t bits = 128;
    // Precision must be at least 1; scale may be any int32, negative included; the bit width is
    // parsed within 0 to 1024 and then narrowed by the switch.
    if (parts.size() < 2 || parts.size() > 3 ||
        !parse_number(parts[0], 1, std::numeric_limits<int32_t>::max(), &t->precision) ||
        !parse_number(parts[1], std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &t->scale) ||
        (parts.size() == 3 && !parse_number(parts[2], 0, 1024, &bits))) {
      return invalid("malformed decimal parameters in format string '" + std::string(fmt) + "'");
    }
    Type id;
    int32_t max_precision;
    switch (bits) {
      case 32: id = Type::Decimal32; max_precision = 9; break;
      case 64: id = Type::Decimal64; max_precision = 18; break;
      case 128: id = Type::Decimal128; max_precision = 38; break;
      case 256: id = Type::Decimal256; max_precision = 76; break;
      default:
        return invalid("unsupported decimal bit width " + std::to_string(bits) + " in format string '" +
                       std::string(fmt) + "'");
    }
    // For example "d:40,2" is refused because 128 bits allow at most 38 digits.
    if (t->precision > max_precision) {
      return invalid("decimal precision " + std::to_string(t->precision) + " exceeds " + std::to_string(max_precision) +
                     " in format string '" + std::string(fmt) + "'");
    }
    return leaf(id);
  }
  if (fmt[0] == 't') {
    if (fmt == "tdD") return leaf(Type::Date32);
    if (fmt == "tdm") return leaf(Type::Date64);
    if (fmt == "tiM" || fmt == "tiD" || fmt == "tin") {
      t->interval_unit = fmt[2] == 'M' ? IntervalUnit::YearMonth : fmt[2] == 'D' ? IntervalUnit::DayTime : IntervalUnit::MonthDayNano;
      return leaf(Type::Interval);
    }
    if (fmt.size() == 3 && fmt[1] == 't' && time_unit(fmt[2], &t->unit)) {
      // Seconds and milliseconds map to Time32; microseconds and nanoseconds map to Time64.
      return leaf(t->unit == TimeUnit::Second || t->unit == TimeUnit::Millisecond ? Type::Time32 : Type::Time64);
    }
    if (fmt.size() == 3 && fmt[1] == 'D' && time_unit(fmt[2], &t->unit)) return leaf(Type::Duration);
    // "tsu:" has no timezone; "tsn:UTC" stores "UTC".
    if (fmt.size() >= 4 && fmt[1] == 's' && time_unit(fmt[2], &t->unit) && fmt[3] == ':') {
      if (fmt.size() > 4) t->timezone = std::string(fmt.substr(4));
      return leaf(Type::Timestamp);
    }
    return bad_format(fmt);
  }
  if (fmt[0] == '+') {
    // Moves the children into the type after the count check, so children is empty after any
    // nested call.
    auto nested = [&](Type id, size_t n) -> Result<std::shared_ptr<DataType>> {
      t->id = id;
      QUELM_TRY(expect_children(fmt, children, n));
      t->children = std::move(children);
      return t;
    };
    if (fmt == "+l") return nested(Type::List, 1);
    if (fmt == "+L") return nested(Type::LargeList, 1);
    if (fmt == "+vl") return nested(Type::ListView, 1);
    if (fmt == "+vL") return nested(Type::LargeListView, 1);
    // A struct accepts any child count, zero included.
    if (fmt == "+s") return nested(Type::Struct, children.size());
    if (fmt == "+m") {
      QUELM_TRY(expect_children(fmt, children, 1));
      // children[0]->type is set, because import_node sets a type on every field it returns.
      const DataType& entries = *children[0]->type;
      if (entries.id != Type::Struct || entries.children.size() != 2) {
        return invalid("the child of a map (format string '+m') must be a struct of key and value, got " +
                       entries.debug_name());
      }
      return nested(Type::Map, 1);
    }
    if (fmt == "+r") {
      QUELM_TRY(expect_children(fmt, children, 2));
      const Type ends = children[0]->type->id;
      if (ends != Type::Int16 && ends != Type::Int32 && ends != Type::Int64) {
        return invalid("run ends of a run-end encoded type must be Int16, Int32 or Int64, got " +
                       children[0]->type->debug_name());
      }
      return nested(Type::RunEndEncoded, 2);
    }
    if (fmt.starts_with("+w:")) {
      // "+w:3" gives a list size of 3.
      if (!parse_number(fmt.substr(3), 0, std::numeric_limits<int32_t>::max(), &t->list_size)) {
        return invalid("malformed fixed-size list size in format string '" + std::string(fmt) + "'");
      }
      return nested(Type::FixedSizeList, 1);
    }
    if (fmt.starts_with("+us:") || fmt.starts_with("+ud:")) {
      std::string_view rest = fmt.substr(4);
      std::vector<int8_t> codes;
      bool seen[128] = {};
      // "+ud:0,5" gives codes 0 and 5 and needs two children. A trailing comma such as "+us:0," is
      // refused, and seen refuses a repeated code. "+us:" yields no codes, which matches only zero
      // children.
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        int32_t code = 0;
        if (!parse_number(rest.substr(0, comma), 0, 127, &code) || seen[code]) {
          return invalid("malformed union type ids in format string '" + std::string(fmt) + "'");
        }
        seen[code] = true;
        codes.push_back(static_cast<int8_t>(code));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
        if (rest.empty()) return invalid("malformed union type ids in format string '" + std::string(fmt) + "'");
      }
      if (codes.size() != children.size()) {
        return invalid("union format string '" + std::string(fmt) + "' lists " + std::to_string(codes.size()) +
                       " type ids for " + std::to_string(children.size()) + " children");
      }
      t->type_codes = std::move(codes);
      // The "+us:" or "+ud:" prefix makes fmt[2] either 's' or 'd'.
      return nested(fmt[2] == 's' ? Type::SparseUnion : Type::DenseUnion, children.size());
    }
  }
  return bad_format(fmt);
}

// Imports the children first, then builds the type from the format, then the dictionary. depth is
// 0 at the root and grows by one per child or dictionary, so a node at depth 65 is refused.
Result<FieldPtr> import_node(const ArrowSchema& s, int depth) {
  const std::string name = s.name != nullptr ? std::string(s.name) : std::string();
  if (depth > kMaxDepth) return invalid("type of " + field_label(name) + " is nested deeper than 64 levels");
  if (s.release == nullptr) return invalid("the schema of " + field_label(name) + " has been released");
  if (s.format == nullptr) return invalid("the format string of " + field_label(name) + " is null");
  const std::string_view fmt(s.format);
  std::string metadata = QUELM_TRY(read_metadata(s.metadata, name));
  if (s.n_children < 0) {
    return invalid(field_label(name) + " has a negative child count " + std::to_string(s.n_children));
  }
  if (s.n_children > 0 && s.children == nullptr) {
    return invalid(field_label(name) + " has " + std::to_string(s.n_children) + " children but no child pointers");
  }
  std::vector<FieldPtr> children;
  children.reserve(static_cast<size_t>(s.n_children));
  for (int64_t i = 0; i < s.n_children; ++i) {
    if (s.children[i] == nullptr) return invalid("child " + std::to_string(i) + " of " + field_label(name) + " is null");
    FieldPtr child = QUELM_TRY(import_node(*s.children[i], depth + 1));
    children.push_back(std::move(child));
  }
  std::shared_ptr<DataType> type = QUELM_TRY(parse_format(fmt, std::move(children)));

  auto field = std::make_shared<Field>();
  field->name = name;
  field->flags = s.flags;
  field->metadata = std::move(metadata);
  // When a dictionary is present, the format describes the index type and the dictionary node
  // gives the value type. The Dictionary type keeps the index's format string, so format_of yields
  // that string.
  if (s.dictionary != nullptr) {
    const DataType& index = *type;
    if (!is_integer(index.id)) {
      return invalid("dictionary index type of " + field_label(name) + " must be an integer type, got format string '" +
                     std::string(fmt) + "'");
    }
    FieldPtr values = QUELM_TRY(import_node(*s.dictionary, depth + 1));
    auto dict = std::make_shared<DataType>();
    dict->id = Type::Dictionary;
    dict->format = index.format;
    dict->index = index.id;
    dict->dictionary = std::move(values);
    // The ordered flag is taken from the parent's flags, not from the dictionary's.
    dict->ordered = (s.flags & ARROW_FLAG_DICTIONARY_ORDERED) != 0;
    field->type = std::move(dict);
  } else {
    field->type = std::move(type);
  }
  return FieldPtr(std::move(field));
}

}  // namespace

// The root must be a struct; its children become the fields and its metadata becomes the schema's.
// The root's name and flags are not kept.
Result<SchemaPtr> import_schema(const ArrowSchema& schema) {
  const FieldPtr field = QUELM_TRY(import_node(schema, 0));
  const Field& f = *field;
  if (f.type->id != Type::Struct) return c_data_error("Unable to interpret C data struct as a Schema");
  auto out = std::make_shared<Schema>();
  out->fields = f.type->children;
  out->metadata = f.metadata;
  return SchemaPtr(std::move(out));
}

}  // namespace quelm::arrow
