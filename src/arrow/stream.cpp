// Import of a C Stream Interface stream: the stream taken over from its producer, read to
// its end (schema, then every batch), released exactly once, and its batches made one.
//
// Every structure the producer hands out has one owner here: the stream itself (released
// when read_all() has read the last batch, or on destruction after a failure), the schema
// (released once it is parsed) and each array (taken over by import_batch(), or released
// here when get_next failed to hand out a usable one). No Python is involved: a
// producer's error text is passed on as its bytes.
#include <string>
#include <utility>
#include <vector>

#include "arrow/arrow.hpp"

namespace quelm::arrow {

namespace {

// Releases a schema that a stream handed out, once.
struct SchemaGuard {
  ArrowSchema schema{};
  SchemaGuard() = default;
  SchemaGuard(const SchemaGuard&) = delete;
  SchemaGuard& operator=(const SchemaGuard&) = delete;
  ~SchemaGuard() {
    if (schema.release != nullptr) schema.release(&schema);
  }
};

// Releases an array that a stream handed out, unless it was taken over.
struct ArrayGuard {
  ArrowArray array{};
  ArrayGuard() = default;
  ArrayGuard(const ArrayGuard&) = delete;
  ArrayGuard& operator=(const ArrayGuard&) = delete;
  ~ArrayGuard() {
    if (array.release != nullptr) array.release(&array);
  }
};

Error stream_error(const std::string& detail) { return Error{"Arrow stream error: " + detail}; }
Error batch_error(const std::string& detail) { return Error{"Arrow batch error: " + detail}; }

}  // namespace

ImportedStream::ImportedStream(ArrowArrayStream* source) : stream_(*source) { source->release = nullptr; }

ImportedStream::~ImportedStream() { release(); }

void ImportedStream::release() {
  if (stream_.release != nullptr) {
    auto release = stream_.release;
    release(&stream_);
    stream_.release = nullptr;
  }
}

Result<RecordBatch> ImportedStream::read_all() {
  if (stream_.release == nullptr) return stream_error("C Data interface error: input stream is already released");
  ArrowArrayStream* s = &stream_;
  if (s->get_schema == nullptr) return stream_error("C Data interface error: the stream has no get_schema callback");

  SchemaPtr schema;
  {
    SchemaGuard guard;
    const int code = s->get_schema(s, &guard.schema);
    if (code != 0) {
      return stream_error("C Data interface error: Cannot get schema from input stream. Error code: " +
                          std::to_string(code));
    }
    if (guard.schema.release == nullptr) {
      return stream_error("C Data interface error: get_schema returned a released schema");
    }
    auto imported = import_schema(guard.schema);
    if (!imported.ok()) return stream_error(imported.error().message);
    schema = std::move(imported).value();
  }

  if (s->get_next == nullptr) return batch_error("C Data interface error: the stream has no get_next callback");
  std::vector<RecordBatch> batches;
  for (;;) {
    ArrayGuard next;
    const int code = s->get_next(s, &next.array);
    if (code != 0) {
      const char* text = s->get_last_error != nullptr ? s->get_last_error(s) : nullptr;
      if (text == nullptr) {
        return batch_error("C Data interface error: get_next failed with error code " + std::to_string(code) +
                           " and no error message");
      }
      return batch_error(std::string("C Data interface error: ") + text);
    }
    if (next.array.release == nullptr) break;
    auto batch = import_batch(&next.array, schema);
    if (!batch.ok()) return batch_error(batch.error().message);
    batches.push_back(std::move(batch).value());
  }
  release();

  if (batches.size() == 1) return std::move(batches.front());
  if (batches.empty()) return empty_batch(schema);
  auto joined = concat_batches(batches, schema);
  batches.clear();
  if (!joined.ok()) return Error{"Arrow concat error: " + joined.error().message};
  return std::move(joined).value();
}

}  // namespace quelm::arrow
