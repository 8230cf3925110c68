#pragma once
// Export to the C Data Interface. The filled structures own what they describe (the arrays'
// buffers stay alive through shared ownership) until the consumer calls their release callback.
// `out` must point at a structure the caller owns; it is overwritten. Names and time zones travel
// as NUL-terminated strings, so one holding a NUL byte arrives cut at that byte.

#include "platform/arrow/c_data_interface.h"
#include "platform/arrow/record_batch.hpp"

namespace plat::arrow {

void export_field(const Field& field, ArrowSchema* out);
void export_type(const DataType& type, ArrowSchema* out);
// A schema is exported as a struct ("+s") whose children are the fields; the schema metadata
// goes on the struct.
void export_schema(const Schema& schema, ArrowSchema* out);

void export_array(const Array& array, ArrowArray* out);
// A batch is exported as a struct array without nulls whose children are the columns; when
// `out_schema` is given the batch's schema is exported there too.
void export_record_batch(const RecordBatch& batch, ArrowArray* out, ArrowSchema* out_schema = nullptr);

}  // namespace plat::arrow
