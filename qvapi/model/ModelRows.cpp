/*
 * Joins several owners' rows into one vector returned by value, so a modelRows() override must
 * keep it in lasting storage.
 */
#include "qvapi/model/ModelRows.h"

std::vector<const SpecRow*> rowsOfOwners(std::initializer_list<int> owners) {
  std::vector<const SpecRow*> rows;
  for (int owner : owners) {
    const std::vector<const SpecRow*>& own = ModelSpec::rowsOf(owner);
    rows.insert(rows.end(), own.begin(), own.end());
  }
  return rows;
}
