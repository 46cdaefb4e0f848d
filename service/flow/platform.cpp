/*
 * Maps each record table to its lower-case word; a value outside the four enumerators comes out as
 * "unknown".
 */
#include "service/flow/platform.h"

namespace vantrel::flow {

const char* TableName(Table table) {
  switch (table) {
    case Table::kNode:
      return "node";
    case Table::kUser:
      return "user";
    case Table::kModel:
      return "model";
    case Table::kDepartment:
      return "department";
  }
  return "unknown";
}

}  // namespace vantrel::flow
