#pragma once

// Dispatch from a runtime type id to the compile-time type markers of array.h, for
// kernels written once as templates:
//
//   bool handled = dispatch_primitive(type.id(), [&]<class T>() {
//     auto& typed = static_cast<const PrimitiveArray<T>&>(array);
//     ...
//   });
//
// `dispatch_primitive` covers every type with a `PrimitiveArray` (integers, floats,
// decimals, dates, times, timestamps, durations) and returns false for the others;
// `dispatch_integer` covers the eight integer types (dictionary keys).

#include "platform/columnar/array.h"

namespace columnar {

template <class F>
bool dispatch_integer(TypeId id, F&& f) {
  switch (id) {
    case TypeId::Int8:
      f.template operator()<Int8Type>();
      return true;
    case TypeId::Int16:
      f.template operator()<Int16Type>();
      return true;
    case TypeId::Int32:
      f.template operator()<Int32Type>();
      return true;
    case TypeId::Int64:
      f.template operator()<Int64Type>();
      return true;
    case TypeId::UInt8:
      f.template operator()<UInt8Type>();
      return true;
    case TypeId::UInt16:
      f.template operator()<UInt16Type>();
      return true;
    case TypeId::UInt32:
      f.template operator()<UInt32Type>();
      return true;
    case TypeId::UInt64:
      f.template operator()<UInt64Type>();
      return true;
    default:
      return false;
  }
}

template <class F>
bool dispatch_primitive(TypeId id, F&& f) {
  if (dispatch_integer(id, f)) return true;
  switch (id) {
    case TypeId::Float16:
      f.template operator()<Float16Type>();
      return true;
    case TypeId::Float32:
      f.template operator()<Float32Type>();
      return true;
    case TypeId::Float64:
      f.template operator()<Float64Type>();
      return true;
    case TypeId::Decimal128:
      f.template operator()<Decimal128Type>();
      return true;
    case TypeId::Decimal256:
      f.template operator()<Decimal256Type>();
      return true;
    case TypeId::Date32:
      f.template operator()<Date32Type>();
      return true;
    case TypeId::Date64:
      f.template operator()<Date64Type>();
      return true;
    case TypeId::Time32:
      f.template operator()<Time32Type>();
      return true;
    case TypeId::Time64:
      f.template operator()<Time64Type>();
      return true;
    case TypeId::Timestamp:
      f.template operator()<TimestampType>();
      return true;
    case TypeId::Duration:
      f.template operator()<DurationType>();
      return true;
    default:
      return false;
  }
}

}  // namespace columnar
