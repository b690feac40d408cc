// Rows of a record class whose attributes come from more than one owner (a base class with
// rows of its own, then the class's), for the classes that override modelRows().
//
// Thread safety: immutable after first use; thread-safe.
#ifndef QV_MODEL_MODELROWS_H
#define QV_MODEL_MODELROWS_H

#include <initializer_list>
#include <vector>

#include "qvapi/model/ModelSpec.h"

// The rows of each owner in turn (base first), each owner's in number order.
std::vector<const SpecRow*> rowsOfOwners(std::initializer_list<int> owners);

#endif
