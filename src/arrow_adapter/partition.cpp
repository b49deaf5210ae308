// The partition of a table's rows into groups: the group key texts of the group columns
// folded into one id per row, and the rows grouped by id (ids of equal key texts sharing a
// group), groups in order of their first row, rows ascending within each group. The work
// over the rows runs in chunks on the task pool; the result does not depend on how many.
#include <algorithm>
#include <unordered_map>

#include "arrow_adapter/groups.hpp"
#include "pool/pool.hpp"

namespace quelm::adapter {

namespace {

constexpr uint32_t kUnseen = UINT32_MAX;

// Rows per chunk of the partition's parallel passes, at least.
constexpr size_t kMinChunkRows = size_t{1} << 16;

}  // namespace

// Two parallel passes over contiguous chunks of rows: the first counts every id's rows
// per chunk and notes, per chunk, each id's first row in order of appearance; the second
// writes every row index to its group's next slot of the chunk. A chunk's slots of a group
// follow those of the earlier chunks, so every group's rows come out ascending. Between the
// passes, one step per id on the calling thread: the ids in order of their first row (the
// first chunks' lists in chunk order), merged by text into groups.
GroupPartition partition_ids(std::span<const uint32_t> ids, size_t n_ids,
                             const std::function<std::string(size_t first_row)>& key_of_row) {
  GroupPartition out;
  const size_t n = ids.size();
  if (n == 0) return out;
  size_t chunks = std::min(pool::worker_count(), (n + kMinChunkRows - 1) / kMinChunkRows);
  // Per-chunk tables of one slot per id cost chunks x n_ids; with ids nearly as many as
  // rows one chunk does.
  if (n_ids * 4 > n) chunks = 1;
  chunks = std::max<size_t>(chunks, 1);
  const size_t per_chunk = (n + chunks - 1) / chunks;
  auto chunk_lo = [&](size_t c) { return std::min(n, c * per_chunk); };

  std::vector<uint64_t> counts(chunks * n_ids, 0);
  std::vector<std::vector<std::pair<uint32_t, uint64_t>>> firsts(chunks);  // (id, first row)
  (void)pool::parallel_for(chunks, [&](size_t c) -> Status {  // cannot fail
    uint64_t* count = counts.data() + c * n_ids;
    auto& first = firsts[c];
    const size_t hi = chunk_lo(c + 1);
    for (size_t i = chunk_lo(c); i < hi; ++i) {
      if (count[ids[i]]++ == 0) first.emplace_back(ids[i], i);
    }
    return ok_status();
  });

  std::vector<uint32_t> group_of_id(n_ids, kUnseen);
  std::unordered_map<std::string, uint32_t> group_of_text;
  for (const auto& first : firsts) {
    for (const auto& [id, row] : first) {
      if (group_of_id[id] != kUnseen) continue;
      std::string key = key_of_row(row);
      auto [it, inserted] = group_of_text.try_emplace(key, static_cast<uint32_t>(out.keys.size()));
      if (inserted) out.keys.push_back(std::move(key));
      group_of_id[id] = it->second;
    }
  }
  firsts = {};

  // cursor[c * n_groups + g]: chunk c's first slot of group g.
  const size_t n_groups = out.keys.size();
  std::vector<uint64_t> cursor(chunks * n_groups, 0);
  for (size_t c = 0; c < chunks; ++c) {
    const uint64_t* count = counts.data() + c * n_ids;
    uint64_t* cur = cursor.data() + c * n_groups;
    for (size_t id = 0; id < n_ids; ++id) {
      if (count[id] != 0) cur[group_of_id[id]] += count[id];
    }
  }
  counts = {};
  out.starts.assign(n_groups + 1, 0);
  uint64_t next = 0;
  for (size_t g = 0; g < n_groups; ++g) {
    out.starts[g] = next;
    for (size_t c = 0; c < chunks; ++c) {
      const uint64_t k = cursor[c * n_groups + g];
      cursor[c * n_groups + g] = next;
      next += k;
    }
  }
  out.starts[n_groups] = next;

  out.rows.resize(n);
  (void)pool::parallel_for(chunks, [&](size_t c) -> Status {  // cannot fail
    uint64_t* cur = cursor.data() + c * n_groups;
    int64_t* rows = out.rows.data();
    const uint32_t* group = group_of_id.data();
    const size_t hi = chunk_lo(c + 1);
    for (size_t i = chunk_lo(c); i < hi; ++i) rows[cur[group[ids[i]]]++] = static_cast<int64_t>(i);
    return ok_status();
  });
  return out;
}

Result<GroupPartition> partition_by_columns(const arrow::RecordBatch& batch, const std::vector<std::string>& columns) {
  const auto n = static_cast<size_t>(batch.num_rows);
  std::vector<GroupKeyColumn> keys;
  keys.reserve(columns.size());
  for (const std::string& name : columns) keys.push_back(QUELM_TRY(group_key_texts(batch, name)));
  if (keys.empty()) {
    GroupPartition out;
    if (n == 0) return out;
    out.keys.emplace_back();
    out.starts.push_back(n);
    out.rows.resize(n);
    for (size_t i = 0; i < n; ++i) out.rows[i] = static_cast<int64_t>(i);
    return out;
  }

  // Fold the per-column ids into one composite id per row (one hash lookup per row and
  // extra column), then give each composite id the joined text of its first row.
  std::vector<uint32_t>& composite = keys[0].ids;
  size_t n_composite = keys[0].texts.size();
  if (keys.size() > 1) {
    // The first column's ids are replaced; its texts are looked up through a copy.
    std::vector<uint32_t> first_ids = composite;
    for (size_t c = 1; c < keys.size(); ++c) {
      std::unordered_map<uint64_t, uint32_t> ids;
      const std::vector<uint32_t>& next = keys[c].ids;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t pair = (static_cast<uint64_t>(composite[i]) << 32) | next[i];
        auto [it, inserted] = ids.try_emplace(pair, static_cast<uint32_t>(ids.size()));
        composite[i] = it->second;
      }
      n_composite = ids.size();
    }
    return partition_ids(composite, n_composite, [&](size_t row) {
      std::string key = keys[0].texts[first_ids[row]];
      for (size_t c = 1; c < keys.size(); ++c) {
        join_group_key(key, keys[c].texts[keys[c].ids[row]]);
      }
      return key;
    });
  }
  return partition_ids(composite, n_composite, [&](size_t row) { return keys[0].texts[composite[row]]; });
}

}  // namespace quelm::adapter
