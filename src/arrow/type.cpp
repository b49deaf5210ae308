// Data types: the physical layout of each type and the widths of its values, the Arrow
// type-enumeration and debug type names used in messages, the C Data Interface format
// string of a type built in code, and the small queries on types and schemas
// (DataType::value_type, Schema::find, is_text). Parsing schemas is schema.cpp's.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "arrow/arrow.hpp"
#include "arrow/internal.hpp"

namespace quelm::arrow {

namespace internal {

// Maps a type id to the buffer layout that make_view reads. Map shares the List layout, and every
// id not named here (integers, floats, dates, times, timestamps, durations, decimals, intervals,
// FixedSizeBinary) falls to FixedWidth, so fixed_width_bytes must give a width for each of them.
Layout layout_of(const DataType& type) {
  switch (type.id) {
    case Type::Null:
      return Layout::Null;
    case Type::Boolean:
      return Layout::Boolean;
    case Type::Binary:
    case Type::Utf8:
      return Layout::Binary;
    case Type::LargeBinary:
    case Type::LargeUtf8:
      return Layout::LargeBinary;
    case Type::BinaryView:
    case Type::Utf8View:
      return Layout::View;
    case Type::List:
    case Type::Map:
      return Layout::List;
    case Type::LargeList:
      return Layout::LargeList;
    case Type::ListView:
      return Layout::ListView;
    case Type::LargeListView:
      return Layout::LargeListView;
    case Type::FixedSizeList:
      return Layout::FixedSizeList;
    case Type::Struct:
      return Layout::Struct;
    case Type::SparseUnion:
      return Layout::SparseUnion;
    case Type::DenseUnion:
      return Layout::DenseUnion;
    case Type::RunEndEncoded:
      return Layout::RunEndEncoded;
    case Type::Dictionary:
      return Layout::Dictionary;
    default:
      return Layout::FixedWidth;
  }
}

// Null, both unions and run-end encoded arrays carry no validity bitmap of their own. Every other
// layout answers true, Dictionary included, whose keys carry the bitmap.
bool has_validity_buffer(const DataType& type) {
  switch (layout_of(type)) {
    case Layout::Null:
    case Layout::SparseUnion:
    case Layout::DenseUnion:
    case Layout::RunEndEncoded:
      return false;
    default:
      return true;
  }
}

// Byte width of one value of a FixedWidth type, or -1 for a type with no single width, such as
// Utf8 or Boolean, whose values are bits. FixedSizeBinary returns its stored byte_width, so "w:16"
// gives 16.
int32_t fixed_width_bytes(const DataType& type) {
  switch (type.id) {
    case Type::Int8:
    case Type::UInt8:
      return 1;
    case Type::Int16:
    case Type::UInt16:
    case Type::Float16:
      return 2;
    case Type::Int32:
    case Type::UInt32:
    case Type::Float32:
    case Type::Date32:
    case Type::Time32:
    case Type::Decimal32:
      return 4;
    case Type::Int64:
    case Type::UInt64:
    case Type::Float64:
    case Type::Date64:
    case Type::Time64:
    case Type::Timestamp:
    case Type::Duration:
    case Type::Decimal64:
      return 8;
    case Type::Decimal128:
      return 16;
    case Type::Decimal256:
      return 32;
    case Type::Interval:
      switch (type.interval_unit) {
        case IntervalUnit::YearMonth:
          return 4;
        case IntervalUnit::DayTime:
          return 8;
        case IntervalUnit::MonthDayNano:
          return 16;
      }
      // Reached only when interval_unit holds a value outside the three named units.
      return -1;
    case Type::FixedSizeBinary:
      return type.byte_width;
    default:
      return -1;
  }
}

// Holds because integer_bytes returns 0 for every id that is not one of the eight integer types,
// so Float16 and Decimal32 count as not integer.
bool is_integer(Type id) { return integer_bytes(id) != 0; }

// Width of a signed or unsigned integer id. make_view uses it as the width of dictionary keys.
int32_t integer_bytes(Type id) {
  switch (id) {
    case Type::Int8:
    case Type::UInt8:
      return 1;
    case Type::Int16:
    case Type::UInt16:
      return 2;
    case Type::Int32:
    case Type::UInt32:
      return 4;
    case Type::Int64:
    case Type::UInt64:
      return 8;
    default:
      return 0;
  }
}

// Both union kinds share the name "Union", and debug_name adds Sparse or Dense. An id outside the
// enumeration gives "Unknown".
std::string_view type_name(Type id) {
  switch (id) {
    case Type::Null: return "Null";
    case Type::Boolean: return "Boolean";
    case Type::Int8: return "Int8";
    case Type::Int16: return "Int16";
    case Type::Int32: return "Int32";
    case Type::Int64: return "Int64";
    case Type::UInt8: return "UInt8";
    case Type::UInt16: return "UInt16";
    case Type::UInt32: return "UInt32";
    case Type::UInt64: return "UInt64";
    case Type::Float16: return "Float16";
    case Type::Float32: return "Float32";
    case Type::Float64: return "Float64";
    case Type::Binary: return "Binary";
    case Type::LargeBinary: return "LargeBinary";
    case Type::BinaryView: return "BinaryView";
    case Type::Utf8: return "Utf8";
    case Type::LargeUtf8: return "LargeUtf8";
    case Type::Utf8View: return "Utf8View";
    case Type::FixedSizeBinary: return "FixedSizeBinary";
    case Type::Decimal32: return "Decimal32";
    case Type::Decimal64: return "Decimal64";
    case Type::Decimal128: return "Decimal128";
    case Type::Decimal256: return "Decimal256";
    case Type::Date32: return "Date32";
    case Type::Date64: return "Date64";
    case Type::Time32: return "Time32";
    case Type::Time64: return "Time64";
    case Type::Timestamp: return "Timestamp";
    case Type::Duration: return "Duration";
    case Type::Interval: return "Interval";
    case Type::List: return "List";
    case Type::LargeList: return "LargeList";
    case Type::ListView: return "ListView";
    case Type::LargeListView: return "LargeListView";
    case Type::FixedSizeList: return "FixedSizeList";
    case Type::Struct: return "Struct";
    case Type::Map: return "Map";
    case Type::SparseUnion: return "Union";
    case Type::DenseUnion: return "Union";
    case Type::RunEndEncoded: return "RunEndEncoded";
    case Type::Dictionary: return "Dictionary";
  }
  return "Unknown";
}

namespace {

// Format strings of the types that need no parameters. It returns nullptr for parameterized types,
// which format_of then builds from the type's fields.
const char* simple_format(Type id) {
  switch (id) {
    case Type::Null: return "n";
    case Type::Boolean: return "b";
    case Type::Int8: return "c";
    case Type::UInt8: return "C";
    case Type::Int16: return "s";
    case Type::UInt16: return "S";
    case Type::Int32: return "i";
    case Type::UInt32: return "I";
    case Type::Int64: return "l";
    case Type::UInt64: return "L";
    case Type::Float16: return "e";
    case Type::Float32: return "f";
    case Type::Float64: return "g";
    case Type::Binary: return "z";
    case Type::LargeBinary: return "Z";
    case Type::BinaryView: return "vz";
    case Type::Utf8: return "u";
    case Type::LargeUtf8: return "U";
    case Type::Utf8View: return "vu";
    case Type::Date32: return "tdD";
    case Type::Date64: return "tdm";
    case Type::List: return "+l";
    case Type::LargeList: return "+L";
    case Type::ListView: return "+vl";
    case Type::LargeListView: return "+vL";
    case Type::Struct: return "+s";
    case Type::Map: return "+m";
    case Type::RunEndEncoded: return "+r";
    default: return nullptr;
  }
}

// Letter that follows "tt", "ts" or "tD" in a format string. A unit outside the four named ones
// gives 's'.
char unit_char(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return 's';
    case TimeUnit::Millisecond: return 'm';
    case TimeUnit::Microsecond: return 'u';
    case TimeUnit::Nanosecond: return 'n';
  }
  return 's';
}

}  // namespace

// A format already stored on the type wins, so a type parsed from a schema gives back its own
// string. Otherwise it is built, e.g. Decimal128 with precision 38 and scale 10 gives
// "d:38,10,128", and a microsecond Timestamp gives "tsu:UTC" with timezone "UTC" and "tsu:"
// without one.
std::string format_of(const DataType& type) {
  if (!type.format.empty()) return type.format;
  if (const char* f = simple_format(type.id)) return f;
  switch (type.id) {
    case Type::FixedSizeBinary:
      return "w:" + std::to_string(type.byte_width);
    case Type::Decimal32:
    case Type::Decimal64:
    case Type::Decimal128:
    case Type::Decimal256: {
      const int bits = type.id == Type::Decimal32 ? 32 : type.id == Type::Decimal64 ? 64 : type.id == Type::Decimal128 ? 128 : 256;
      return "d:" + std::to_string(type.precision) + "," + std::to_string(type.scale) + "," + std::to_string(bits);
    }
    case Type::Time32:
    case Type::Time64:
      return std::string("tt") + unit_char(type.unit);
    case Type::Timestamp:
      return std::string("ts") + unit_char(type.unit) + ":" + type.timezone.value_or("");
    case Type::Duration:
      return std::string("tD") + unit_char(type.unit);
    case Type::Interval:
      // Any unit other than YearMonth or DayTime gives "tin".
      return type.interval_unit == IntervalUnit::YearMonth ? "tiM" : type.interval_unit == IntervalUnit::DayTime ? "tiD" : "tin";
    case Type::FixedSizeList:
      return "+w:" + std::to_string(type.list_size);
    case Type::SparseUnion:
    case Type::DenseUnion: {
      std::string f = type.id == Type::SparseUnion ? "+us:" : "+ud:";
      // Type codes are joined by commas, e.g. a sparse union with codes 0 and 5 gives "+us:0,5".
      for (size_t i = 0; i < type.type_codes.size(); ++i) {
        if (i > 0) f += ',';
        f += std::to_string(type.type_codes[i]);
      }
      return f;
    }
    // Gives only the index type's format, e.g. Int16 keys give "s". An index without a simple
    // format falls back to "i".
    case Type::Dictionary:
      if (const char* f = simple_format(type.index)) return f;
      return "i";
    default:
      return "n";
  }
}

// Sets a format only for ids that simple_format knows. Parameterized ids keep an empty format, so
// format_of later builds theirs from fields that are still at their defaults here.
TypePtr primitive_type(Type id) {
  auto t = std::make_shared<DataType>();
  t->id = id;
  if (const char* f = simple_format(id)) t->format = f;
  return t;
}

}  // namespace internal

using namespace internal;

// ---------------------------------------------------------------------------------------
// Debug names

namespace {

// A unit outside the four named ones gives "Second".
std::string_view unit_name(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return "Second";
    case TimeUnit::Millisecond: return "Millisecond";
    case TimeUnit::Microsecond: return "Microsecond";
    case TimeUnit::Nanosecond: return "Nanosecond";
  }
  return "Second";
}

// Gives "Null" for a missing index, child or child type, so debug_name never dereferences a null
// pointer.
std::string child_name(const DataType& t, size_t i) {
  if (i >= t.children.size() || t.children[i] == nullptr || t.children[i]->type == nullptr) return "Null";
  return t.children[i]->type->debug_name();
}

// Wraps the text in double quotes and puts a backslash before each quote or backslash, so a"b
// becomes "a\"b".
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// For a dictionary whose value type is known, returns that value type. Any other type, including a
// dictionary without a value type, returns itself.
const DataType& DataType::value_type() const {
  if (id == Type::Dictionary && dictionary != nullptr && dictionary->type != nullptr) return *dictionary->type;
  return *this;
}

// Builds a name from type_name plus the type's parameters and children, recursing through
// child_name. For example, a List of Int32 gives "List(Int32)", and a millisecond Timestamp in
// "UTC" gives "Timestamp(Millisecond, Some("UTC"))".
std::string DataType::debug_name() const {
  std::string name(type_name(id));
  switch (id) {
    case Type::FixedSizeBinary:
      return name + "(" + std::to_string(byte_width) + ")";
    case Type::Decimal32:
    case Type::Decimal64:
    case Type::Decimal128:
    case Type::Decimal256:
      return name + "(" + std::to_string(precision) + ", " + std::to_string(scale) + ")";
    case Type::Time32:
    case Type::Time64:
    case Type::Duration:
      return name + "(" + std::string(unit_name(unit)) + ")";
    case Type::Timestamp:
      return name + "(" + std::string(unit_name(unit)) + ", " +
             (timezone.has_value() ? "Some(" + quoted(*timezone) + ")" : std::string("None")) + ")";
    case Type::Interval:
      return name + (interval_unit == IntervalUnit::YearMonth ? "(YearMonth)"
                     : interval_unit == IntervalUnit::DayTime ? "(DayTime)"
                                                               : "(MonthDayNano)");
    case Type::List:
    case Type::LargeList:
    case Type::ListView:
    case Type::LargeListView:
      return name + "(" + child_name(*this, 0) + ")";
    case Type::FixedSizeList:
      return name + "(" + child_name(*this, 0) + ", " + std::to_string(list_size) + ")";
    case Type::Struct: {
      std::string s = name + "(";
      for (size_t i = 0; i < children.size(); ++i) {
        if (i > 0) s += ", ";
        s += (children[i] != nullptr ? children[i]->name : std::string()) + " " + child_name(*this, i);
      }
      return s + ")";
    }
    // Key and value types come from the first two children of the entries struct, e.g. "Map(Utf8,
    // Int64)".
    case Type::Map: {
      const DataType* entries = children.empty() || children[0] == nullptr || children[0]->type == nullptr
                                    ? nullptr
                                    : children[0]->type.get();
      if (entries == nullptr) return name + "(Null, Null)";
      return name + "(" + child_name(*entries, 0) + ", " + child_name(*entries, 1) + ")";
    }
    case Type::SparseUnion:
    case Type::DenseUnion: {
      std::string s = name + (id == Type::SparseUnion ? "(Sparse, [" : "(Dense, [");
      for (size_t i = 0; i < children.size(); ++i) {
        if (i > 0) s += ", ";
        // When type_codes is shorter than children, the child's index stands in as its code.
        const int code = i < type_codes.size() ? type_codes[i] : static_cast<int>(i);
        s += std::to_string(code) + ": " + child_name(*this, i);
      }
      return s + "])";
    }
    case Type::RunEndEncoded:
      return name + "(" + child_name(*this, 0) + ", " + child_name(*this, 1) + ")";
    // Shows the index type and then the value type, e.g. "Dictionary(Int32, Utf8)".
    case Type::Dictionary: {
      const std::string values =
          dictionary != nullptr && dictionary->type != nullptr ? dictionary->type->debug_name() : std::string("Null");
      return name + "(" + std::string(type_name(index)) + ", " + values + ")";
    }
    default:
      return name;
  }
}

// Linear scan that skips null fields and returns the index of the first field with that name, so a
// duplicated name finds its first field. It returns -1 when no field matches.
int64_t Schema::find(std::string_view name) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] != nullptr && fields[i]->name == name) return static_cast<int64_t>(i);
  }
  return -1;
}

// Only the three UTF-8 forms count. Binary, LargeBinary and BinaryView do not.
bool is_text(const DataType& type) {
  return type.id == Type::Utf8 || type.id == Type::LargeUtf8 || type.id == Type::Utf8View;
}

}  // namespace quelm::arrow
