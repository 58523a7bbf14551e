#pragma once

// 2.0 struct fields: the scheduler drives its children's jobs in step, lowest rows first;
// the decoder collects the children's page decoders and assembles struct arrays. A struct
// without children is read from its header column's row count alone.

#include <memory>
#include <vector>

#include "quarn-encoding/decoder.h"

namespace quarn_encoding {

// Immutable; the children must outlive the jobs.
class SimpleStructScheduler final : public FieldScheduler {
 public:
  SimpleStructScheduler(std::vector<std::shared_ptr<const FieldScheduler>> children,
                        columnar::Fields child_fields, uint64_t num_rows);
  std::string debug() const override;
  Result<void> initialize(const std::string& filter, SchedulingContext& context) override;
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                         const std::string& filter) const override;
  uint64_t num_rows() const override { return num_rows_; }

 private:
  std::vector<std::shared_ptr<const FieldScheduler>> children_;
  columnar::Fields child_fields_;
  uint64_t num_rows_;
};

std::unique_ptr<LegacyFieldDecoder> make_simple_struct_decoder(columnar::Fields child_fields,
                                                               uint64_t num_rows);

}  // namespace quarn_encoding
