// The attribute table of the data model: the element layer's rows for the model classes
// merged with the model's own (model_specs.def), and the key rows that travel whenever their
// record does.
//
// Thread safety: immutable after first use (built once, thread-safely); every call is
// thread-safe.
#ifndef QV_MODEL_MODELSPEC_H
#define QV_MODEL_MODELSPEC_H

#include <vector>

#include "qvapi/element/Spec.h"

// A row that travels whenever its record does, whatever a query's data filter says.
constexpr unsigned MODEL_KEY = 0x100;

// The owner of the rows every command parameter class shares: CmdParms has no sub_type of
// its own, so its rows are grouped under this code (never sent; the wire carries numbers).
constexpr int MODEL_OWNER_CMDPARMS = 1001;

enum QV_ModelSpecification : int {
#define QV_MODEL_SPEC(symbol, number, name, owner, flags) symbol = number,
#include "qvapi/model/model_specs.def"
#undef QV_MODEL_SPEC
};

namespace ModelSpec {

// Every row of an owner class (both tables), in number order, flags including MODEL_KEY.
const std::vector<const SpecRow*>& rowsOf(int owner);
// The row of a number in either table, or null.
const SpecRow* find(int number);
// Gives the model's rows to the shared specification table (Spec::registerSpecRows), so
// specification_name() and the element layer's lookups know them. Run at start-up by the
// model's and the machine's static registration; callable again.
void registerRows();
// The name of a number for traces ("UNKNOWN" when in neither table). Never null.
const char* name(int number);

}  // namespace ModelSpec

#endif
