#include "quarn/dataset/write/index_params.h"

namespace quarn {

quarn_index::EngineIndexType ScalarIndexParams::index_type() const {
  using quarn_index::EngineIndexType;
  if (!kind_) return EngineIndexType::BTree;
  switch (*kind_) {
    case ScalarIndexKind::Bitmap:
      return EngineIndexType::Bitmap;
    case ScalarIndexKind::LabelList:
      return EngineIndexType::LabelList;
    case ScalarIndexKind::NGram:
      return EngineIndexType::NGram;
    case ScalarIndexKind::Inverted:
      return EngineIndexType::Inverted;
    case ScalarIndexKind::BTree:
      break;
  }
  return EngineIndexType::BTree;
}

}  // namespace quarn
