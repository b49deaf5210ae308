// Internal to the engine and the programs that check it: a run with a chosen weight
// layout. rake_weights picks the row or the cell layout by the size of the run; this entry
// point lets a check run both layouts on the same small input and compare them bit for
// bit. Not used by the adapter or the Python module.
#pragma once

#include <cstdint>

#include "engine/engine.hpp"

namespace quelm::engine::internal {

enum class Layout : uint8_t {
  Automatic,  // what rake_weights does
  Rows,       // one weight per row
  Cells,      // one weight per cell whenever the run has a raked column and at most 65536
              // cells, whatever its number of rows; otherwise rows
};

// rake_weights with the layout `choice`; `used` (when given) receives the layout that ran
// (Rows or Cells; Automatic for a run that returned before choosing one).
Result<RakeOutput> rake_weights_with_layout(const ColumnCodes& codes, const MatchedTargets& targets,
                                    const RakeOptions& options, Layout choice, Layout* used = nullptr);

}  // namespace quelm::engine::internal
