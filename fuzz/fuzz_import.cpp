// Fuzz target: what a producer hands over, through the Arrow layer and the adapter.
//
// The input decodes into a schema tree and one to four array trees (ArrowSchema and
// ArrowArray structures built here, with release callbacks that count), for every type the
// C Data Interface has: dictionaries (nested too), views, offsets, validity, children,
// unions, run-end encoding, metadata, slices. Nothing forces the trees to agree with each
// other or with the format strings. Then:
//   * import_schema and import_batch of every array (each takes the array over);
//   * concat_batches of the imported batches;
//   * on every batch and on the concatenation: code_column and group_key_texts of every
//     column, valid_row_mask, partition_by_columns, the three call flows (rake_table,
//     rake_grouped, rake_by_scheme) with targets taken from the coded columns, and
//     export_stream with a re-import;
// Every outcome must be a value or an error; ASan and UBSan watch the reads. Checks that
// abort with a report:
//   * every array node the producer made is released exactly once, and by the end;
//   * the concatenation holds the rows of the batches: each column's codes and group key
//     texts, row by row, are those of the batches (when every batch could be read);
//   * an exported batch imports again, with the same fields and the same row texts;
//   * the concatenation itself concatenates again (unless its offsets overflow);
//   * codes, group keys and partitions are well formed (indices in range, rows once).
//
// What the C Data Interface leaves to the producer's honesty (the size of a buffer, which
// no structure carries) is made true here: every buffer is allocated at least as large as
// the array's offset and length, its offsets or its view buffer sizes imply for the
// layout its format string gives, and exactly that large when the input gives fewer
// bytes, so that a read beyond it is a fault of the reader. Values inside the buffers are
// the fuzzer's.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/arrow.hpp"
#include "arrow_adapter/codes.hpp"
#include "arrow_adapter/flows.hpp"
#include "arrow_adapter/groups.hpp"
#include "fuzz/input.hpp"

namespace {

using namespace quelm;
using quelm::fuzz::Input;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "FAULT: %s\n", what.c_str());
  std::abort();
}

// ---------------------------------------------------------------------------------------
// Decoded description

struct SchemaDesc {
  std::string format, name;
  int64_t flags = 0;
  std::optional<std::string> metadata;  // encoded
  std::vector<std::unique_ptr<SchemaDesc>> children;
  std::unique_ptr<SchemaDesc> dictionary;
};

struct ArrayDesc {
  int64_t length = 0, null_count = 0, offset = 0;
  std::vector<std::optional<std::string>> buffers;  // nullopt: a null pointer
  std::vector<std::unique_ptr<ArrayDesc>> children;
  std::unique_ptr<ArrayDesc> dictionary;
};

constexpr int kMaxDepth = 72;     // beyond the importer's own limit of 64
constexpr int kMaxNodes = 160;    // per tree
constexpr size_t kMaxBuffer = size_t{1} << 20;
constexpr size_t kMaxTotal = size_t{8} << 20;
constexpr int64_t kMaxRowsPerRowWork = int64_t{1} << 20;

const char* const kFormats[] = {
    "n",  "b",  "c",   "C",   "s",   "S",   "i",    "I",    "l",    "L",    "e",    "f",     "g",
    "z",  "Z",  "u",   "U",   "vz",  "vu",  "w:4",  "w:0",  "w:1",  "d:10,2", "d:38,4,128", "d:9,2,32",
    "d:18,3,64", "d:76,10,256", "tdD", "tdm", "tts", "ttm", "ttu", "ttn", "tDs", "tDn", "tsu:", "tsn:UTC",
    "tss:Europe/Paris", "tiM", "tiD", "tin", "+l", "+L", "+vl", "+vL", "+s", "+m", "+w:2", "+w:0", "+us:0,1",
    "+ud:0,1", "+us:5", "+ud:3,7,1", "+r"};
constexpr size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];

std::string encode_metadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto put32 = [&](int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  put32(static_cast<int32_t>(pairs.size()));
  for (const auto& [k, v] : pairs) {
    put32(static_cast<int32_t>(k.size()));
    out += k;
    put32(static_cast<int32_t>(v.size()));
    out += v;
  }
  return out;
}

std::unique_ptr<SchemaDesc> decode_schema(Input& in, int depth, int& nodes) {
  auto s = std::make_unique<SchemaDesc>();
  ++nodes;
  const uint8_t sel = in.u8();
  if (sel < kFormatCount * 4) {
    s->format = kFormats[sel % kFormatCount];
  } else {
    s->format = in.bytes(in.u8() % 32);
  }
  s->name = in.bytes(in.u8() % 16);
  // Both are C strings: the consumer sees them up to their first NUL byte.
  s->format.resize(std::strlen(s->format.c_str()));
  s->name.resize(std::strlen(s->name.c_str()));
  s->flags = in.u8() & 7;
  const uint8_t meta = in.u8();
  if (meta % 8 != 0) {
    std::vector<std::pair<std::string, std::string>> pairs(meta % 8 - 1);
    for (auto& [k, v] : pairs) {
      k = in.bytes(in.u8() % 16);
      v = in.bytes(in.u8() % 16);
    }
    s->metadata = encode_metadata(pairs);
  }
  const uint8_t shape = in.u8();
  const size_t n_children = shape % 8;
  for (size_t i = 0; i < n_children && depth < kMaxDepth && nodes < kMaxNodes; ++i) {
    s->children.push_back(decode_schema(in, depth + 1, nodes));
  }
  if ((shape & 0x80) != 0 && depth < kMaxDepth && nodes < kMaxNodes) s->dictionary = decode_schema(in, depth + 1, nodes);
  return s;
}

std::unique_ptr<ArrayDesc> decode_array(Input& in, int depth, int& nodes) {
  auto a = std::make_unique<ArrayDesc>();
  ++nodes;
  a->length = static_cast<int64_t>(in.varint());
  const uint64_t nulls = in.varint();
  a->null_count = nulls == 0 ? -1 : static_cast<int64_t>(nulls - 1);
  a->offset = static_cast<int64_t>(in.varint());
  const size_t n_buffers = in.u8() % 16;
  for (size_t i = 0; i < n_buffers; ++i) {
    const uint8_t tag = in.u8();
    if (tag == 0) {
      a->buffers.emplace_back(std::nullopt);
    } else {
      a->buffers.emplace_back(in.bytes(static_cast<size_t>(in.varint() % 4097)));
    }
  }
  const uint8_t shape = in.u8();
  const size_t n_children = shape % 8;
  for (size_t i = 0; i < n_children && depth < kMaxDepth && nodes < kMaxNodes; ++i) {
    a->children.push_back(decode_array(in, depth + 1, nodes));
  }
  if ((shape & 0x80) != 0 && depth < kMaxDepth && nodes < kMaxNodes) a->dictionary = decode_array(in, depth + 1, nodes);
  return a;
}

// ---------------------------------------------------------------------------------------
// The layout a format string gives, as far as buffer sizes go

enum class L { Unknown, Null, Bool, Fixed, Bin32, Bin64, View, List32, List64, LView32, LView64, Validity, SUnion, DUnion, None };

struct Shape {
  L layout = L::Unknown;
  int64_t width = 0;  // Fixed: bytes per value
};

// A whole decimal number, optionally negative, of at most 12 digits.
std::optional<int64_t> number(std::string_view s) {
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 12) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

bool time_unit(char c) { return c == 's' || c == 'm' || c == 'u' || c == 'n'; }

Shape shape_of(const SchemaDesc* s) {
  if (s == nullptr) return {};
  const std::string_view f = s->format;
  if (s->dictionary != nullptr) {
    if (f == "c" || f == "C") return {L::Fixed, 1};
    if (f == "s" || f == "S") return {L::Fixed, 2};
    if (f == "i" || f == "I") return {L::Fixed, 4};
    if (f == "l" || f == "L") return {L::Fixed, 8};
    return {};
  }
  if (f.size() == 1) {
    switch (f[0]) {
      case 'n': return {L::Null, 0};
      case 'b': return {L::Bool, 0};
      case 'c': case 'C': return {L::Fixed, 1};
      case 's': case 'S': case 'e': return {L::Fixed, 2};
      case 'i': case 'I': case 'f': return {L::Fixed, 4};
      case 'l': case 'L': case 'g': return {L::Fixed, 8};
      case 'z': case 'u': return {L::Bin32, 0};
      case 'Z': case 'U': return {L::Bin64, 0};
      default: return {};
    }
  }
  if (f == "vz" || f == "vu") return {L::View, 0};
  if (f.starts_with("w:")) {
    const auto w = number(f.substr(2));
    if (!w || *w < 0) return {};
    return {L::Fixed, *w};
  }
  if (f.starts_with("d:")) {
    std::string_view rest = f.substr(2);
    int64_t bits = 128;
    int parts = 1;
    for (size_t at = rest.find(','); at != std::string_view::npos; at = rest.find(',', at + 1)) ++parts;
    if (parts == 3) {
      const auto b = number(rest.substr(rest.rfind(',') + 1));
      if (!b) return {};
      bits = *b;
    }
    if (bits != 32 && bits != 64 && bits != 128 && bits != 256) return {};
    return {L::Fixed, bits / 8};
  }
  if (f[0] == 't') {
    if (f == "tdD" || f == "tiM") return {L::Fixed, 4};
    if (f == "tdm" || f == "tiD") return {L::Fixed, 8};
    if (f == "tin") return {L::Fixed, 16};
    if (f.size() == 3 && f[1] == 't' && time_unit(f[2])) return {L::Fixed, f[2] == 's' || f[2] == 'm' ? 4 : 8};
    if (f.size() == 3 && f[1] == 'D' && time_unit(f[2])) return {L::Fixed, 8};
    if (f.size() >= 4 && f[1] == 's' && time_unit(f[2]) && f[3] == ':') return {L::Fixed, 8};
    return {};
  }
  if (f == "+l" || f == "+m") return {L::List32, 0};
  if (f == "+L") return {L::List64, 0};
  if (f == "+vl") return {L::LView32, 0};
  if (f == "+vL") return {L::LView64, 0};
  if (f == "+s" || f.starts_with("+w:")) return {L::Validity, 0};
  if (f.starts_with("+us:")) return {L::SUnion, 0};
  if (f.starts_with("+ud:")) return {L::DUnion, 0};
  if (f == "+r") return {L::None, 0};
  return {};
}

// Whether array child i is described by schema child i (else by schema child 0).
bool children_by_position(const SchemaDesc* s) {
  if (s == nullptr) return true;
  const std::string_view f = s->format;
  return s->dictionary != nullptr || f == "+s" || f == "+r" || f.starts_with("+us:") || f.starts_with("+ud:");
}

// ---------------------------------------------------------------------------------------
// The C structures, with counting release callbacks

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

// The memory of the buffers of one input.
struct Budget {
  size_t total = 0;
  bool exceeded = false;
  int misalign = 0;  // bytes between an allocation's start and its buffer
  // With `share`, buffers of equal bytes and size are one allocation (as when a producer
  // hands out batches over one dictionary).
  bool share = false;
  std::map<std::pair<std::string, size_t>, const void*> shared;
  std::vector<std::unique_ptr<uint8_t, FreeDeleter>> memory;
};

struct SchemaNode {
  ArrowSchema c{};
  std::string format, name, metadata;
  bool has_metadata = false;
  std::vector<std::unique_ptr<SchemaNode>> children;
  std::vector<ArrowSchema*> child_ptrs;
  std::unique_ptr<SchemaNode> dictionary;
  int released = 0;
};

void release_schema(ArrowSchema* s) {
  auto* node = static_cast<SchemaNode*>(s->private_data);
  if (++node->released != 1) fail("an ArrowSchema was released twice");
  for (ArrowSchema* c : node->child_ptrs) {
    if (c->release != nullptr) c->release(c);
  }
  if (s->dictionary != nullptr && s->dictionary->release != nullptr) s->dictionary->release(s->dictionary);
  s->release = nullptr;
}

std::unique_ptr<SchemaNode> build_schema(const SchemaDesc& desc) {
  auto node = std::make_unique<SchemaNode>();
  node->format = desc.format;
  node->name = desc.name;
  node->has_metadata = desc.metadata.has_value();
  if (desc.metadata) node->metadata = *desc.metadata;
  for (const auto& child : desc.children) {
    node->children.push_back(build_schema(*child));
    node->child_ptrs.push_back(&node->children.back()->c);
  }
  if (desc.dictionary != nullptr) node->dictionary = build_schema(*desc.dictionary);
  ArrowSchema& c = node->c;
  c.format = node->format.c_str();
  c.name = node->name.c_str();
  c.metadata = node->has_metadata ? node->metadata.data() : nullptr;
  c.flags = desc.flags;
  c.n_children = static_cast<int64_t>(node->child_ptrs.size());
  c.children = node->child_ptrs.empty() ? nullptr : node->child_ptrs.data();
  c.dictionary = node->dictionary != nullptr ? &node->dictionary->c : nullptr;
  c.release = &release_schema;
  c.private_data = node.get();
  return node;
}

struct ArrayNode {
  ArrowArray c{};
  std::vector<const void*> buffers;
  std::vector<std::unique_ptr<ArrayNode>> children;
  std::vector<ArrowArray*> child_ptrs;
  std::unique_ptr<ArrayNode> dictionary;
  int released = 0;
};

void release_array(ArrowArray* a) {
  auto* node = static_cast<ArrayNode*>(a->private_data);
  if (++node->released != 1) fail("an ArrowArray was released twice");
  for (ArrowArray* c : node->child_ptrs) {
    if (c->release != nullptr) c->release(c);
  }
  if (a->dictionary != nullptr && a->dictionary->release != nullptr) a->dictionary->release(a->dictionary);
  a->release = nullptr;
}

// Every node of the tree released exactly once.
void check_released(const ArrayNode& node) {
  if (node.released != 1) fail("an ArrowArray node was released " + std::to_string(node.released) + " times");
  for (const auto& c : node.children) check_released(*c);
  if (node.dictionary != nullptr) check_released(*node.dictionary);
}

int64_t load_offset(const uint8_t* p, int64_t i, int width) {
  if (width == 4) {
    int32_t v;
    std::memcpy(&v, p + i * 4, 4);
    return v;
  }
  int64_t v;
  std::memcpy(&v, p + i * 8, 8);
  return v;
}

// A buffer: the input's bytes, zero-padded to `need` bytes.
const void* allocate(const std::string& bytes, int64_t need, Budget& budget) {
  if (need < 0 || static_cast<uint64_t>(need) > kMaxBuffer) {
    budget.exceeded = true;
    return nullptr;
  }
  const size_t size = std::max(bytes.size(), static_cast<size_t>(need));
  const int misalign = budget.misalign;
  if (budget.share) {
    if (auto it = budget.shared.find({bytes, size}); it != budget.shared.end()) return it->second;
  }
  budget.total += size;
  if (budget.total > kMaxTotal) {
    budget.exceeded = true;
    return nullptr;
  }
  auto* base = static_cast<uint8_t*>(std::malloc(size + static_cast<size_t>(misalign)));
  if (base == nullptr) std::abort();
  std::memset(base, 0, size + static_cast<size_t>(misalign));
  if (!bytes.empty()) std::memcpy(base + misalign, bytes.data(), bytes.size());
  budget.memory.emplace_back(base);
  if (budget.share) budget.shared[{bytes, size}] = base + misalign;
  return base + misalign;
}

std::unique_ptr<ArrayNode> build_array(const ArrayDesc& desc, const SchemaDesc* type, Budget& budget) {
  auto node = std::make_unique<ArrayNode>();
  const Shape shape = shape_of(type);
  const size_t n = desc.buffers.size();
  // The sizes the layout implies; -1 where it implies nothing (or the geometry is invalid,
  // which the importer refuses).
  int64_t end = -1;
  if (desc.length >= 0 && desc.offset >= 0 && desc.offset < std::numeric_limits<int64_t>::max() - desc.length) {
    end = desc.offset + desc.length;
  }
  auto times = [&](int64_t a, int64_t b) -> int64_t {
    int64_t r = 0;
    if (a < 0 || __builtin_mul_overflow(a, b, &r)) return std::numeric_limits<int64_t>::max();
    return r;
  };
  auto need_of = [&](size_t i) -> int64_t {
    if (end < 0) return 0;
    const int64_t bits = end / 8 + (end % 8 != 0 ? 1 : 0);
    switch (shape.layout) {
      case L::Unknown:
      case L::Null:
      case L::None:
        return 0;
      case L::Bool: return i <= 1 ? bits : 0;
      case L::Fixed: return i == 0 ? bits : i == 1 ? times(end, shape.width) : 0;
      case L::Bin32:
      case L::List32: return i == 0 ? bits : i == 1 ? times(end + 1, 4) : 0;
      case L::Bin64:
      case L::List64: return i == 0 ? bits : i == 1 ? times(end + 1, 8) : 0;
      case L::View:
        if (i == 0) return bits;
        if (i == 1) return times(end, 16);
        if (n >= 3 && i == n - 1) return times(static_cast<int64_t>(n) - 3, 8);
        return 0;  // data buffers: their declared sizes, below
      case L::LView32: return i == 0 ? bits : i <= 2 ? times(end, 4) : 0;
      case L::LView64: return i == 0 ? bits : i <= 2 ? times(end, 8) : 0;
      case L::Validity: return i == 0 ? bits : 0;
      case L::SUnion: return i == 0 ? end : 0;
      case L::DUnion: return i == 0 ? end : i == 1 ? times(end, 4) : 0;
    }
    return 0;
  };
  node->buffers.assign(n, nullptr);
  // Buffers whose size depends on other buffers come last.
  const bool binary = shape.layout == L::Bin32 || shape.layout == L::Bin64;
  const bool view = shape.layout == L::View && n >= 3;
  for (size_t i = 0; i < n; ++i) {
    if (!desc.buffers[i]) continue;
    if (binary && i == 2) continue;
    if (view && i >= 2 && i < n - 1) continue;
    node->buffers[i] = allocate(*desc.buffers[i], need_of(i), budget);
    if (budget.exceeded) return node;
  }
  if (binary && n >= 3 && desc.buffers[2]) {
    // The data buffer holds the bytes up to the largest offset of the array's rows.
    int64_t data = 0;
    if (end >= 0 && node->buffers[1] != nullptr) {
      const int width = shape.layout == L::Bin32 ? 4 : 8;
      const auto* offsets = static_cast<const uint8_t*>(node->buffers[1]);
      for (int64_t i = desc.offset; i <= end; ++i) data = std::max(data, load_offset(offsets, i, width));
    }
    node->buffers[2] = allocate(*desc.buffers[2], data, budget);
    if (budget.exceeded) return node;
  }
  if (view) {
    const auto* sizes = static_cast<const uint8_t*>(node->buffers[n - 1]);
    for (size_t i = 2; i < n - 1; ++i) {
      if (!desc.buffers[i]) continue;
      // The sizes buffer holds a size per data buffer only where the geometry is valid
      // (need_of); otherwise it may be shorter, and the importer refuses the array anyway.
      const int64_t declared = sizes != nullptr && end >= 0 ? load_offset(sizes, static_cast<int64_t>(i) - 2, 8) : 0;
      node->buffers[i] = allocate(*desc.buffers[i], std::max<int64_t>(declared, 0), budget);
      if (budget.exceeded) return node;
    }
  }

  const bool by_position = children_by_position(type);
  for (size_t i = 0; i < desc.children.size(); ++i) {
    const SchemaDesc* child_type = nullptr;
    if (type != nullptr) {
      const size_t k = by_position ? i : 0;
      if (k < type->children.size()) child_type = type->children[k].get();
    }
    node->children.push_back(build_array(*desc.children[i], child_type, budget));
    if (budget.exceeded) return node;
    node->child_ptrs.push_back(&node->children.back()->c);
  }
  if (desc.dictionary != nullptr) {
    node->dictionary =
        build_array(*desc.dictionary, type != nullptr ? type->dictionary.get() : nullptr, budget);
    if (budget.exceeded) return node;
  }
  ArrowArray& c = node->c;
  c.length = desc.length;
  c.null_count = desc.null_count;
  c.offset = desc.offset;
  c.n_buffers = static_cast<int64_t>(n);
  c.n_children = static_cast<int64_t>(node->child_ptrs.size());
  c.buffers = node->buffers.empty() ? nullptr : node->buffers.data();
  c.children = node->child_ptrs.empty() ? nullptr : node->child_ptrs.data();
  c.dictionary = node->dictionary != nullptr ? &node->dictionary->c : nullptr;
  c.release = &release_array;
  c.private_data = node.get();
  return node;
}

// ---------------------------------------------------------------------------------------
// What the adapter reads, row by row

// Row texts of a coded column ("\x01null" for a row without a category).
std::vector<std::string> coded_rows(const adapter::CodedColumn& column, int64_t rows) {
  const size_t k = column.codes.size();
  std::vector<std::string> out;
  std::visit(
      [&](const auto& index) {
        if (static_cast<int64_t>(index.size()) != rows) fail("a coded column has the wrong number of rows");
        std::vector<bool> seen(k, false);
        bool none = false;
        for (auto c : index) {
          const size_t cat = c;
          if (cat > k) fail("a category index lies beyond the categories");
          if (cat == k) {
            none = true;
            out.emplace_back("\x01null");
            continue;
          }
          seen[cat] = true;
          out.push_back(column.is_text ? std::string(column.labels.text(static_cast<size_t>(column.codes[cat])))
                                       : std::to_string(column.codes[cat]));
        }
        for (size_t c = 0; c < k; ++c) {
          if (!seen[c]) fail("a category of a coded column occurs in no row");
        }
        if (none != column.any_null) fail("any_null of a coded column is wrong");
      },
      column.index);
  if (column.is_text && column.labels.size() != k) fail("a text column's labels and codes differ in number");
  std::set<int64_t> distinct(column.codes.begin(), column.codes.end());
  if (distinct.size() != k) fail("a coded column has duplicate codes");
  return out;
}

std::vector<std::string> key_rows(const adapter::GroupKeyColumn& keys, int64_t rows) {
  if (static_cast<int64_t>(keys.ids.size()) != rows) fail("group keys have the wrong number of rows");
  std::vector<std::string> out;
  out.reserve(keys.ids.size());
  for (uint32_t id : keys.ids) {
    if (id >= keys.texts.size()) fail("a group key id lies beyond the texts");
    out.push_back(keys.texts[id]);
  }
  return out;
}

void check_partition(const adapter::GroupPartition& p, int64_t rows) {
  if (p.starts.size() != p.keys.size() + 1 || p.starts.back() != p.rows.size()) fail("malformed partition");
  if (static_cast<int64_t>(p.rows.size()) != rows && !(rows > 0 && p.keys.empty())) fail("partition misses rows");
  std::vector<bool> seen(static_cast<size_t>(rows), false);
  for (size_t g = 0; g < p.size(); ++g) {
    int64_t prev = -1;
    for (int64_t r : p.rows_of(g)) {
      if (r <= prev || r >= rows || seen[static_cast<size_t>(r)]) fail("partition rows out of order or repeated");
      seen[static_cast<size_t>(r)] = true;
      prev = r;
    }
  }
}

// What one batch reads as: per distinct column name, the row texts of its codes and of its
// group keys (nullopt where reading failed).
struct Reading {
  std::vector<std::optional<std::vector<std::string>>> codes, keys;
};

std::vector<std::string> names_of(const arrow::Schema& schema) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& f : schema.fields) {
    if (names.size() == 8) break;
    if (seen.insert(f->name).second) names.push_back(f->name);
  }
  return names;
}

// QUELM_FUZZ_VERBOSE=1 in the environment: the decoded trees and every error are printed
// (for reproducing a single input).
const bool kVerbose = std::getenv("QUELM_FUZZ_VERBOSE") != nullptr;

void note(const std::string& what) {
  if (kVerbose) std::fprintf(stderr, "%s\n", what.c_str());
}

void print_schema(const SchemaDesc& s, int depth) {
  std::fprintf(stderr, "%*sschema '%s' name '%s' flags %lld children %zu%s\n", depth * 2, "", s.format.c_str(),
               s.name.c_str(), static_cast<long long>(s.flags), s.children.size(),
               s.dictionary != nullptr ? " dictionary:" : "");
  for (const auto& c : s.children) print_schema(*c, depth + 1);
  if (s.dictionary != nullptr) print_schema(*s.dictionary, depth + 1);
}

void print_array(const ArrayDesc& a, int depth) {
  std::string buffers;
  for (const auto& b : a.buffers) {
    buffers += b ? " [" : " null";
    if (b) {
      for (size_t i = 0; i < b->size() && i < 24; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>((*b)[i]));
        buffers += hex;
      }
      buffers += b->size() > 24 ? "...]" : "]";
    }
  }
  std::fprintf(stderr, "%*sarray length %lld nulls %lld offset %lld buffers%s%s\n", depth * 2, "",
               static_cast<long long>(a.length), static_cast<long long>(a.null_count),
               static_cast<long long>(a.offset), buffers.c_str(), a.dictionary != nullptr ? " dictionary:" : "");
  for (const auto& c : a.children) print_array(*c, depth + 1);
  if (a.dictionary != nullptr) print_array(*a.dictionary, depth + 1);
}

Reading read_batch(const arrow::RecordBatch& batch) {
  Reading out;
  const std::vector<std::string> names = names_of(*batch.schema);
  const bool row_work = batch.num_rows <= kMaxRowsPerRowWork;
  for (const std::string& name : names) {
    auto coded = adapter::code_column(batch, name);
    if (!coded.ok()) note("code_column '" + name + "': " + coded.error().message);
    out.codes.push_back(coded.ok() && row_work ? std::optional(coded_rows(*coded, batch.num_rows)) : std::nullopt);
    auto keys = adapter::group_key_texts(batch, name);
    if (!keys.ok()) note("group_key_texts '" + name + "': " + keys.error().message);
    out.keys.push_back(keys.ok() && row_work ? std::optional(key_rows(*keys, batch.num_rows)) : std::nullopt);
    if (row_work) {
      auto mask = adapter::valid_row_mask(batch, {name});
      if (!mask.ok() || static_cast<int64_t>(mask->size()) != batch.num_rows) fail("valid_row_mask failed");
    }
  }
  if (row_work && !names.empty()) {
    std::vector<std::string> by(names.begin(), names.begin() + std::min<size_t>(names.size(), 2));
    auto p = adapter::partition_by_columns(batch, by);
    if (p.ok()) check_partition(*p, batch.num_rows);
  }
  return out;
}

// The three call flows on the batch, with targets made of the categories of the columns
// that code (and a key no row has when `unknown`): each returns a weight per row or an error.
void rake(const arrow::RecordBatch& batch, uint8_t how) {
  if (batch.num_rows > kMaxRowsPerRowWork) return;
  adapter::TargetSet targets;
  std::vector<std::string> names;
  for (const std::string& name : names_of(*batch.schema)) {
    auto coded = adapter::code_column(batch, name);
    if (!coded.ok() || names.size() == 3) continue;
    names.push_back(name);
    adapter::TargetSpec shares;
    const size_t k = std::min<size_t>(coded->codes.size(), 4);
    for (size_t c = 0; c < k; ++c) {
      const double share = (c + 1 + (how & 3)) / 10.0;
      if (coded->is_text) {
        shares[adapter::TargetKey::text(std::string(coded->labels.text(c)))] = share;
      } else {
        shares[adapter::TargetKey::integer(coded->codes[c])] = share;
      }
    }
    if ((how & 0x40) != 0) shares[adapter::TargetKey::text("\x7f\"unknown\u00ad")] = 0.1;
    targets.put(name, std::move(shares));
  }
  if (names.empty()) return;
  adapter::RakeCall call;
  call.target_columns = names;
  call.options.max_iterations = 1 + (how & 7);
  call.options.convergence_threshold = 1e-6;
  if ((how & 0x10) != 0) call.options.max_cap = 1.5;
  if ((how & 0x20) != 0) call.options.min_cap = 0.7;
  call.drop_nulls = (how & 0x80) == 0;
  if ((how & 8) != 0) call.total = 100.0;
  call.weight_column = "weight";
  auto weighted = [&](const arrow::RecordBatch& out) {
    if (out.num_rows != batch.num_rows || out.columns.size() != batch.columns.size() + 1 ||
        out.columns.back()->length != batch.num_rows) {
      fail("a call flow returned a table of another shape");
    }
  };
  auto table = adapter::rake_table(batch, targets, call);
  if (table.ok()) weighted(table->table);
  const std::vector<std::string> all = names_of(*batch.schema);
  adapter::GroupedCall grouped{call, {all.back()}};
  auto by_group = adapter::rake_grouped(batch, targets, grouped);
  if (by_group.ok()) weighted(by_group->table);
  adapter::SchemeCall scheme;
  scheme.common = call;
  scheme.group_column = all.front();
  auto keys = adapter::group_key_texts(batch, all.front());
  if (keys.ok() && !keys->texts.empty()) scheme.schemes.emplace_back(keys->texts.front(), targets);
  if ((how & 1) != 0) scheme.default_scheme = targets;
  if ((how & 2) != 0 && keys.ok()) {
    scheme.group_totals.emplace();
    for (const std::string& key : keys->texts) scheme.group_totals->emplace_back(key, 1.0);
  }
  auto by_scheme = adapter::rake_by_scheme(batch, scheme);
  if (by_scheme.ok()) weighted(by_scheme->table);
}

// Export, then import what was exported: it must import, with the same fields and texts.
void round_trip(const arrow::RecordBatch& batch, const Reading& reading) {
  auto shared = std::make_shared<arrow::RecordBatch>(batch);
  ArrowArrayStream stream;
  arrow::export_stream(shared, &stream);
  shared.reset();
  ArrowSchema schema;
  if (stream.get_schema(&stream, &schema) != 0) fail("get_schema of an exported stream failed");
  auto imported_schema = arrow::import_schema(schema);
  schema.release(&schema);
  if (!imported_schema.ok()) fail("an exported schema does not import: " + imported_schema.error().message);
  const arrow::Schema& a = *batch.schema;
  const arrow::Schema& b = **imported_schema;
  if (a.fields.size() != b.fields.size()) fail("an exported schema has another number of fields");
  for (size_t i = 0; i < a.fields.size(); ++i) {
    const arrow::Field& x = *a.fields[i];
    const arrow::Field& y = *b.fields[i];
    if (x.name != y.name || x.flags != y.flags || x.metadata != y.metadata ||
        x.type->debug_name() != y.type->debug_name()) {
      fail("exported field " + std::to_string(i) + " differs: " + x.type->debug_name() + " / " + y.type->debug_name());
    }
  }
  ArrowArray array;
  if (stream.get_next(&stream, &array) != 0 || array.release == nullptr) fail("get_next of an exported stream failed");
  auto again = arrow::import_batch(&array, *imported_schema);
  if (!again.ok()) fail("an exported batch does not import: " + again.error().message);
  ArrowArray end;
  if (stream.get_next(&stream, &end) != 0 || end.release != nullptr) fail("an exported stream does not end");
  stream.release(&stream);
  if (again->num_rows != batch.num_rows) fail("an exported batch has another number of rows");
  const Reading second = read_batch(*again);
  if (second.codes != reading.codes) fail("an exported batch codes differently");
  if (second.keys != reading.keys) fail("an exported batch has other group keys");
}

// The concatenation reads as the batches one after the other.
void check_concat(const std::vector<Reading>& parts, const std::vector<int64_t>& rows, const Reading& joined) {
  auto compare = [&](auto member, const char* what) {
    const size_t columns = (joined.*member).size();
    for (size_t c = 0; c < columns; ++c) {
      // Every batch with rows must have been read (a batch without rows takes no part in
      // the concatenation), and one batch at least (else the column's type is not read).
      std::vector<std::string> expected;
      bool all = true, any = false;
      for (size_t k = 0; k < parts.size() && all; ++k) {
        const auto& p = (parts[k].*member)[c];
        if (!p) {
          all = rows[k] == 0;
          continue;
        }
        any = true;
        expected.insert(expected.end(), p->begin(), p->end());
      }
      if (!all || !any) continue;
      const auto& got = (joined.*member)[c];
      if (!got) fail(std::string("the concatenation cannot be read where every batch can (") + what + ")");
      if (*got != expected) fail(std::string("the concatenation reads differently from its batches (") + what + ")");
    }
  };
  compare(&Reading::codes, "codes");
  compare(&Reading::keys, "group keys");
}

// Concatenation refuses only what the readers refuse too: when it fails on a column of
// values (not because the result outgrows its offsets or keys), some batch with rows must
// fail to code that column or to give its group keys.
void check_refusal(const std::string& message, const arrow::Schema& schema, const std::vector<Reading>& parts,
                   const std::vector<int64_t>& rows) {
  if (message.starts_with("Offset overflow error") || message.find("does not fit") != std::string::npos ||
      message.find("Memory error") != std::string::npos) {
    return;
  }
  const std::string marker = " (column '";
  const size_t at = message.rfind(marker);
  if (at == std::string::npos || message.back() != ')') return;
  const std::string name = message.substr(at + marker.size(), message.size() - at - marker.size() - 2);
  const std::vector<std::string> names = names_of(schema);
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return;
  const auto c = static_cast<size_t>(found - names.begin());
  bool any = false, coded = true, keyed = true;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (rows[k] == 0) continue;
    any = true;
    coded = coded && parts[k].codes[c].has_value();
    keyed = keyed && parts[k].keys[c].has_value();
  }
  if (any && (coded || keyed)) fail("the concatenation refuses what every batch's readers accept: " + message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // Control: bits 0-1 one less than the number of batches, bit 2 misaligned buffers, bit 3
  // shared buffers.
  const uint8_t control = in.u8();
  const size_t n_batches = 1 + (control & 3);
  int nodes = 0;
  const std::unique_ptr<SchemaDesc> schema_desc = decode_schema(in, 0, nodes);
  std::vector<std::unique_ptr<ArrayDesc>> array_descs;
  for (size_t b = 0; b < n_batches; ++b) {
    nodes = 0;
    array_descs.push_back(decode_array(in, 0, nodes));
  }
  const uint8_t how = in.u8();  // options of the call flows

  if (kVerbose) {
    print_schema(*schema_desc, 0);
    for (const auto& desc : array_descs) print_array(*desc, 0);
  }
  Budget budget;
  budget.misalign = (control & 4) != 0 ? 1 : 0;
  budget.share = (control & 8) != 0;
  const std::unique_ptr<SchemaNode> schema = build_schema(*schema_desc);
  std::vector<std::unique_ptr<ArrayNode>> arrays;
  for (const auto& desc : array_descs) {
    arrays.push_back(build_array(*desc, schema_desc.get(), budget));
    if (budget.exceeded) return 0;  // more memory than a fuzz run should take: not a case
  }

  {
    auto imported = arrow::import_schema(schema->c);
    if (!imported.ok()) note("import_schema: " + imported.error().message);
    if (imported.ok()) {
      const arrow::SchemaPtr& s = *imported;
      std::vector<arrow::RecordBatch> batches;
      for (auto& array : arrays) {
        auto batch = arrow::import_batch(&array->c, s);
        if (array->c.release != nullptr) fail("import_batch did not take the array over");
        if (batch.ok()) {
          batches.push_back(std::move(batch).value());
        } else {
          note("import_batch: " + batch.error().message);
        }
      }
      std::vector<Reading> readings;
      std::vector<int64_t> rows;
      for (const arrow::RecordBatch& batch : batches) {
        rake(batch, how);
        readings.push_back(read_batch(batch));
        rows.push_back(batch.num_rows);
        round_trip(batch, readings.back());
      }
      if (!batches.empty()) {
        auto joined = arrow::concat_batches(batches, s);
        if (!joined.ok()) {
          note("concat_batches: " + joined.error().message);
          check_refusal(joined.error().message, *s, readings, rows);
        }
        if (joined.ok()) {
          int64_t total = 0;
          for (int64_t r : rows) total += r;
          if (joined->num_rows != total) fail("the concatenation has another number of rows");
          rake(*joined, how);
          const Reading reading = read_batch(*joined);
          if (total <= kMaxRowsPerRowWork) check_concat(readings, rows, reading);
          // What concatenation makes, it accepts: the concatenation twice over is refused
          // only when it outgrows what its offsets, run ends or keys can address.
          auto twice = arrow::concat_batches({*joined, *joined}, s);
          if (!twice.ok()) {
            const std::string& m = twice.error().message;
            if (!m.starts_with("Offset overflow error") && m.find("does not fit") == std::string::npos &&
                m.find("Memory error") == std::string::npos) {
              fail("the concatenation of a concatenation failed: " + m);
            }
          } else {
            if (total <= kMaxRowsPerRowWork / 2) {
              std::vector<Reading> halves{reading, reading};
              check_concat(halves, {total, total}, read_batch(*twice));
            }
          }
          round_trip(*joined, reading);
        }
      }
      const arrow::RecordBatch empty = arrow::empty_batch(s);
      round_trip(empty, read_batch(empty));
    } else {
      // Nothing was handed over.
      for (auto& array : arrays) array->c.release(&array->c);
    }
  }
  for (const auto& array : arrays) check_released(*array);
  schema->c.release(&schema->c);
  return 0;
}
