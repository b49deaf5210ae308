// Import of C Data Interface arrays as record batches, empty batches and the Float64
// array over an owned vector.
//
// Import takes the base ArrowArray over into a reference-counted holder first, so that
// every path (success or failure) releases it exactly once: when the last ArrayData node
// that references the holder is dropped. Every node's structure is then checked against
// its type (buffer and child counts, the pointers its length needs, child lengths of the
// fixed layouts) with overflow-checked arithmetic; no buffer content is read here except
// the validity bits of the top-level struct when its null count is unknown.
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "arrow/arrow.hpp"
#include "arrow/internal.hpp"

namespace quelm::arrow {

using namespace internal;

namespace {

// Owns a taken-over base ArrowArray; calls the producer's release once, on destruction.
struct ImportedArray {
  // Value-initialised, so a holder that never receives an array has a null release and its
  // destructor does nothing.
  ArrowArray base{};
  ImportedArray() = default;
  // Copying is deleted because two copies of one base would each call the producer's release.
  ImportedArray(const ImportedArray&) = delete;
  ImportedArray& operator=(const ImportedArray&) = delete;
  ~ImportedArray() {
    // Runs when the last shared_ptr to the holder goes, which is after every ArrayData node whose
    // owner shares it. import_batch clears the caller's release after copying the struct, so this
    // is the only release call.
    if (base.release != nullptr) base.release(&base);
  }
};

// The structure that one C node must have for its layout: how many buffers and how many children.
struct Expect {
  int64_t buffers = 0;  // exact count, or the minimum for views
  // Set only for views. Their variadic data buffers and the trailing sizes buffer follow validity
  // and views, so 3 is the floor; a view array with two data buffers has 5.
  bool at_least = false;
  int64_t children = 0;
};

// Maps a type's layout to its Expect. Struct and union child counts come from the type's own
// children, so a C node must carry exactly one child per type child. The final return is reached
// only if layout_of yields a value outside the enum.
Expect expected_shape(const DataType& t) {
  switch (layout_of(t)) {
    case Layout::Null: return {0, false, 0};
    case Layout::Boolean:
    case Layout::FixedWidth: return {2, false, 0};
    case Layout::Binary:
    case Layout::LargeBinary: return {3, false, 0};
    case Layout::View: return {3, true, 0};
    case Layout::List:
    case Layout::LargeList: return {2, false, 1};
    case Layout::ListView:
    case Layout::LargeListView: return {3, false, 1};
    case Layout::FixedSizeList: return {1, false, 1};
    case Layout::Struct: return {1, false, static_cast<int64_t>(t.children.size())};
    case Layout::SparseUnion: return {1, false, static_cast<int64_t>(t.children.size())};
    case Layout::DenseUnion: return {2, false, static_cast<int64_t>(t.children.size())};
    // Run-end encoded has no buffers of its own: run ends and values are its two children.
    case Layout::RunEndEncoded: return {0, false, 2};
    // The values travel in the dictionary pointer, not among the children, hence zero children.
    case Layout::Dictionary: return {2, false, 0};
  }
  return {};
}

// Walks one C node tree against a type tree and builds ArrayData nodes that all share owner_, so
// the imported base array outlives every node built from it.
class Importer {
 public:
  explicit Importer(std::shared_ptr<const void> owner) : owner_(std::move(owner)) {}

  // Checks the fields of one node that do not depend on its layout.
  static Status check_header(const ArrowArray& a, const std::string& where) {
    // Under the C Data Interface a null release marks an array that was already consumed.
    if (a.release == nullptr) return invalid(where + " has been released");
    if (a.length < 0) return invalid(where + " has a negative length " + str(a.length));
    if (a.offset < 0) return invalid(where + " has a negative offset " + str(a.offset));
    // -1 means the null count is unknown; any other negative value is malformed.
    if (a.null_count < -1) return invalid(where + " has an invalid null count " + str(a.null_count));
    if (a.null_count > a.length) {
      return invalid(where + " has a null count " + str(a.null_count) + " greater than its length " + str(a.length));
    }
    // Refusing an overflowing offset + length here lets node and import_owned add the two later
    // without a check.
    int64_t end = 0;
    if (!checked_add(a.offset, a.length, &end)) {
      return invalid(where + " has an offset " + str(a.offset) + " and length " + str(a.length) + " that overflow");
    }
    if (a.n_buffers < 0) return invalid(where + " has a negative buffer count " + str(a.n_buffers));
    if (a.n_buffers > 0 && a.buffers == nullptr) {
      return invalid(where + " has " + str(a.n_buffers) + " buffers but a null buffer array");
    }
    if (a.n_children < 0) return invalid(where + " has a negative child count " + str(a.n_children));
    if (a.n_children > 0 && a.children == nullptr) {
      return invalid(where + " has " + str(a.n_children) + " children but a null child array");
    }
    // Every child pointer is checked here so that node can dereference a.children[i] without a
    // test.
    for (int64_t i = 0; i < a.n_children; ++i) {
      if (a.children[i] == nullptr) return invalid("child " + str(i) + " of " + where + " is null");
    }
    return ok_status();
  }

  // Validates a against type and returns its ArrayData, recursing into children and the
  // dictionary. where names the node in messages, e.g. "child 0 'x' of column 2 'y'". Buffers are
  // kept as pointers; no buffer content is read.
  Result<std::shared_ptr<ArrayData>> node(const ArrowArray& a, const TypePtr& type, const std::string& where) {
    const DataType& t = *type;
    QUELM_TRY(check_header(a, where));
    const Layout layout = layout_of(t);
    const Expect shape = expected_shape(t);
    // Built only when an error is reported.
    auto kind = [&] { return where + " of type " + t.debug_name(); };
    // With at_least, 3 or more buffers pass; otherwise the count must match exactly. For example a
    // Binary node with 2 buffers is refused with "has 2 buffers, expected 3".
    if (shape.at_least ? a.n_buffers < shape.buffers : a.n_buffers != shape.buffers) {
      return invalid(kind() + " has " + str(a.n_buffers) + " buffers, expected " + (shape.at_least ? "at least " : "") +
                     str(shape.buffers));
    }
    if (a.n_children != shape.children) {
      return invalid(kind() + " has " + str(a.n_children) + " children, expected " + str(shape.children));
    }
    if (layout == Layout::Dictionary) {
      if (a.dictionary == nullptr) return invalid(kind() + " has no dictionary");
    } else if (a.dictionary != nullptr) {
      return invalid(kind() + " has a dictionary although its type is not dictionary-encoded");
    }
    // Each call passes an index below n_buffers, which the count check above guarantees for the
    // layout involved.
    auto buffer = [&](int64_t i) { return a.buffers[i]; };
    // With a null count of 0 or -1 a missing bitmap is accepted and means every row is valid.
    if (has_validity_buffer(t) && a.null_count > 0 && buffer(0) == nullptr) {
      return invalid(kind() + " has " + str(a.null_count) + " nulls but no validity bitmap");
    }
    // Buffers whose size is non-zero as soon as the array has a row.
    if (a.length > 0) {
      auto need = [&](int64_t i, const char* what) -> Status {
        if (buffer(i) == nullptr) return invalid(kind() + " of length " + str(a.length) + " has a null " + what + " buffer");
        return ok_status();
      };
      switch (layout) {
        case Layout::Boolean: QUELM_TRY(need(1, "values")); break;
        case Layout::FixedWidth:
          // A FixedSizeBinary of width 0 has zero-sized values, so its values pointer may be null
          // even with rows.
          if (fixed_width_bytes(t) > 0) QUELM_TRY(need(1, "values"));
          break;
        case Layout::Binary:
        case Layout::LargeBinary:
        case Layout::List:
        case Layout::LargeList: QUELM_TRY(need(1, "offsets")); break;
        case Layout::View: QUELM_TRY(need(1, "views")); break;
        case Layout::ListView:
        case Layout::LargeListView:
          QUELM_TRY(need(1, "offsets"));
          QUELM_TRY(need(2, "sizes"));
          break;
        // Unions have no validity bitmap, so index 0 is the type ids buffer.
        case Layout::SparseUnion: QUELM_TRY(need(0, "type ids")); break;
        case Layout::DenseUnion:
          QUELM_TRY(need(0, "type ids"));
          QUELM_TRY(need(1, "offsets"));
          break;
        case Layout::Dictionary: QUELM_TRY(need(1, "keys")); break;
        default: break;
      }
    }
    // Views address data buffers by an int32 index, so data buffers beyond INT32_MAX could not all
    // be reached.
    if (layout == Layout::View && a.n_buffers - 3 > std::numeric_limits<int32_t>::max()) {
      return invalid(kind() + " has " + str(a.n_buffers - 3) + " data buffers, more than a view can address");
    }
    // The last buffer holds the sizes of the data buffers; a null one passes only when there are
    // no data buffers, i.e. exactly 3 buffers.
    if (layout == Layout::View && a.n_buffers > 3 && buffer(a.n_buffers - 1) == nullptr) {
      return invalid(kind() + " has " + str(a.n_buffers - 3) + " data buffers but a null buffer of their sizes");
    }

    auto out = std::make_shared<ArrayData>();
    out->type = type;
    out->length = a.length;
    out->offset = a.offset;
    out->null_count = a.null_count;
    // Every node shares the holder, so the base array is released only after the last node, at any
    // depth, is dropped.
    out->owner = owner_;
    out->buffers.assign(a.buffers, a.buffers + a.n_buffers);

    // Children.
    out->children.reserve(static_cast<size_t>(a.n_children));
    for (int64_t i = 0; i < a.n_children; ++i) {
      // Structs, unions and run-end encoded pair C child i with type child i; lists and fixed-size
      // lists have a single type child, index 0. The type's children are still checked for null
      // before use.
      const size_t k = layout == Layout::Struct || layout == Layout::SparseUnion || layout == Layout::DenseUnion ||
                               layout == Layout::RunEndEncoded
                           ? static_cast<size_t>(i)
                           : 0;
      if (k >= t.children.size() || t.children[k] == nullptr || t.children[k]->type == nullptr) {
        return invalid(kind() + " lacks the type of child " + str(i));
      }
      const Field& f = *t.children[k];
      // Recursion depth follows the type tree, which import_schema limits to 64 levels.
      ArrayPtr child = QUELM_TRY(node(*a.children[i], f.type, "child " + str(i) + " '" + f.name + "' of " + where));
      out->children.push_back(std::move(child));
    }
    if (layout == Layout::Dictionary) {
      if (t.dictionary == nullptr || t.dictionary->type == nullptr) return invalid(kind() + " lacks its value type");
      // The dictionary is checked as a full node of the value type, with its own length and
      // offset.
      out->dictionary = QUELM_TRY(node(*a.dictionary, t.dictionary->type, "the dictionary of " + where));
    }

    // Child lengths that the fixed layouts imply.
    const int64_t end = a.offset + a.length;
    switch (layout) {
      case Layout::Struct:
      case Layout::SparseUnion:
        for (int64_t i = 0; i < a.n_children; ++i) {
          // Children keep their own offset, so each must hold offset + length rows of the parent;
          // a struct with offset 2 and length 3 needs every child to have length 5 or more.
          if (a.children[i]->length < end) {
            return invalid("child " + str(i) + " of " + kind() + " has length " + str(a.children[i]->length) +
                           ", but the parent's offset and length need " + str(end));
          }
        }
        break;
      case Layout::FixedSizeList: {
        int64_t need = 0;
        // For example offset 1, length 4 and list size 3 need 15 child values.
        if (!checked_mul(end, t.list_size, &need)) {
          return invalid(kind() + ": offset + length times the list size overflows");
        }
        if (a.children[0]->length < need) {
          return invalid("the child of " + kind() + " has length " + str(a.children[0]->length) + ", but " + str(need) +
                         " values are needed");
        }
        break;
      }
      case Layout::RunEndEncoded:
        // Child 0 holds the run ends and child 1 the values; each run end selects one value, so
        // fewer values than run ends is refused.
        if (a.children[1]->length < a.children[0]->length) {
          return invalid(kind() + " has " + str(a.children[0]->length) + " run ends but only " +
                         str(a.children[1]->length) + " values");
        }
        break;
      default:
        break;
    }
    return out;
  }

 private:
  std::shared_ptr<const void> owner_;
};

// Whether any bit in [begin, end) of the bitmap is zero.
bool any_zero_bit(const uint8_t* bits, int64_t begin, int64_t end) {
  // Bits are least-significant-first within each byte. The loop steps one bit at a time until b is
  // byte-aligned, compares whole bytes with 0xFF while 8 or more bits remain, then finishes bit by
  // bit. With begin 3 and end 20 it tests bits 3 to 7 singly, byte 1 whole, then bits 16 to 19. An
  // empty range returns false.
  for (int64_t b = begin; b < end;) {
    if ((b & 7) == 0 && end - b >= 8) {
      if (bits[b >> 3] != 0xFF) return true;
      b += 8;
      continue;
    }
    if (((bits[b >> 3] >> (b & 7)) & 1) == 0) return true;
    ++b;
  }
  return false;
}

// Builds the batch from the base array that holder owns. An error return releases nothing itself:
// the base goes when the caller's holder and any partly built nodes are dropped.
Result<RecordBatch> import_owned(const std::shared_ptr<ImportedArray>& holder, const SchemaPtr& schema) {
  const ArrowArray& a = holder->base;
  if (schema == nullptr) return invalid("no schema given for the record batch");

  const std::string where = "the record batch's struct array";
  QUELM_TRY(Importer::check_header(a, where));
  // The top-level struct carries only a validity buffer; its children are checked against the
  // schema's fields rather than against a struct type.
  if (a.n_buffers != 1) return invalid(where + " has " + str(a.n_buffers) + " buffers, expected 1");
  if (a.dictionary != nullptr) return invalid(where + " has a dictionary, but a record batch is a struct array");
  const int64_t n_fields = static_cast<int64_t>(schema->fields.size());
  if (a.n_children != n_fields) {
    return invalid(where + " has " + str(a.n_children) + " children, but the schema has " + str(n_fields) + " fields");
  }
  // Reading buffers[0] is covered by the checks above: n_buffers is 1 and check_header refused a
  // null buffer array.
  const auto* bits = static_cast<const uint8_t*>(a.buffers[0]);
  // Batch rows cannot be null. With an unknown count (-1) the bitmap is scanned over the struct's
  // own range, and a null bitmap means no nulls.
  if (a.null_count > 0 ||
      (a.null_count == -1 && bits != nullptr && any_zero_bit(bits, a.offset, a.offset + a.length))) {
    return invalid("a record batch's struct array cannot have null rows");
  }

  const int64_t end = a.offset + a.length;  // checked by check_header
  // The importer shares the holder, so the columns keep the base alive after this function
  // returns.
  Importer importer(holder);
  RecordBatch batch;
  batch.schema = schema;
  batch.num_rows = a.length;
  batch.columns.reserve(static_cast<size_t>(n_fields));
  for (int64_t i = 0; i < n_fields; ++i) {
    const FieldPtr& field = schema->fields[static_cast<size_t>(i)];
    if (field == nullptr || field->type == nullptr) return invalid("field " + str(i) + " of the schema has no type");
    const std::string col = "column " + str(i) + " '" + field->name + "'";
    const std::shared_ptr<ArrayData> column = QUELM_TRY(importer.node(*a.children[i], field->type, col));
    ArrayData& c = *column;
    // Columns keep their own offset, so, like struct children, each needs the struct's offset +
    // length rows.
    if (c.length < end) {
      return invalid(col + " has length " + str(c.length) + ", but the record batch's offset and length need " +
                     str(end));
    }
    // Fold the struct's offset into the column. The null count of a sub-range is unknown
    // unless the whole column had none.
    int64_t offset = 0;
    if (!checked_add(c.offset, a.offset, &offset)) return invalid(col + ": offset overflows");
    // Example: struct offset 2, column length 10, batch length 5. The column's 3 nulls may lie
    // outside rows 2 to 6, so the count becomes unknown. A column with 0 nulls keeps 0.
    if ((a.offset != 0 || c.length != a.length) && c.null_count != 0) c.null_count = -1;
    // Every row of a Null column is null, so its count is the batch length whatever the producer
    // stated.
    if (c.type->id == Type::Null) c.null_count = a.length;
    // The column now starts at c.offset + a.offset and spans exactly the batch's rows.
    c.offset = offset;
    c.length = a.length;
    batch.columns.push_back(column);
  }
  return batch;
}

}  // namespace

// Once the array has a release, this takes it over on every path: its release is either called
// here or cleared, so the caller must not release it again. A null or already released array is
// returned as an error untouched.
Result<RecordBatch> import_batch(ArrowArray* array, const SchemaPtr& schema) {
  if (array == nullptr) return invalid("the record batch array is null");
  if (array->release == nullptr) return invalid("the record batch array has been released");
  std::shared_ptr<ImportedArray> holder;
  try {
    holder = std::make_shared<ImportedArray>();
  } catch (const std::bad_alloc&) {
    // The array cannot be moved into a holder, so it is released here to keep the ownership rule.
    array->release(array);
    return invalid("out of memory while importing a record batch");
  }
  // Copies the C struct into the holder; clearing the caller's release marks the array as moved,
  // as the C Data Interface specifies.
  holder->base = *array;
  array->release = nullptr;
  // If import_owned throws bad_alloc, holder is still destroyed on return and releases the base.
  try {
    return import_owned(holder, schema);
  } catch (const std::bad_alloc&) {
    return invalid("out of memory while importing a record batch");
  }
}

// ---------------------------------------------------------------------------------------
// Empty arrays

namespace {

// Builds a length-0 node of the type's shape. Buffers are null except the offsets of Binary and
// List layouts, which point at kZeroOffsets so that offsets[0] reads 0. Children and the
// dictionary are built recursively, and a missing child type becomes Null.
ArrayPtr empty_array(const TypePtr& type) {
  auto out = std::make_shared<ArrayData>();
  out->type = type;
  const DataType& t = *type;
  const Layout layout = layout_of(t);
  const Expect shape = expected_shape(t);
  // A view gets exactly 3 buffers, so it has no data buffers and a null sizes buffer.
  out->buffers.assign(static_cast<size_t>(shape.buffers), nullptr);
  switch (layout) {
    case Layout::Binary:
    case Layout::LargeBinary:
    case Layout::List:
    case Layout::LargeList:
      out->buffers[1] = kZeroOffsets;
      break;
    default:
      break;
  }
  for (int64_t i = 0; i < shape.children; ++i) {
    const size_t k = layout == Layout::Struct || layout == Layout::SparseUnion || layout == Layout::DenseUnion ||
                             layout == Layout::RunEndEncoded
                         ? static_cast<size_t>(i)
                         : 0;
    const TypePtr child_type = k < t.children.size() && t.children[k] != nullptr && t.children[k]->type != nullptr
                                   ? t.children[k]->type
                                   : primitive_type(Type::Null);
    out->children.push_back(empty_array(child_type));
  }
  if (layout == Layout::Dictionary) {
    out->dictionary = empty_array(t.dictionary != nullptr && t.dictionary->type != nullptr ? t.dictionary->type
                                                                                          : primitive_type(Type::Null));
  }
  return out;
}

}  // namespace

// A null schema yields a batch with no schema and no columns; a field without a type becomes a
// Null column.
RecordBatch empty_batch(const SchemaPtr& schema) {
  RecordBatch batch;
  batch.schema = schema;
  batch.num_rows = 0;
  if (schema == nullptr) return batch;
  batch.columns.reserve(schema->fields.size());
  for (const FieldPtr& f : schema->fields) {
    batch.columns.push_back(empty_array(f != nullptr && f->type != nullptr ? f->type : primitive_type(Type::Null)));
  }
  return batch;
}

// Wraps values without copying them; owner keeps the memory alive as long as the array. Length 0
// stores a null values pointer, and null_count 0 lets the validity slot be null.
ArrayPtr make_float64_array(const double* values, int64_t length, std::shared_ptr<const void> owner) {
  // A function-local static: one type object shared by all calls, initialised once even under
  // concurrent first calls.
  static const TypePtr float64 = primitive_type(Type::Float64);
  auto out = std::make_shared<ArrayData>();
  out->type = float64;
  out->length = length;
  out->offset = 0;
  out->null_count = 0;
  out->buffers = {nullptr, length == 0 ? nullptr : values};
  out->owner = std::move(owner);
  return out;
}

}  // namespace quelm::arrow
