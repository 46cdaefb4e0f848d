// The resource operations made from the table in resources.h, and DelExtAll.

#include <fmt/format.h>

#include "service/api/client_impl.h"
#include "service/errors/errors.h"
#include "service/util/json/writer.h"

namespace api {

// Where each shape's arguments go: path segments, the "query" and "archive" URL
// parameters, and the body.
#define VANTREL_API_OP_PlainQuery(S, P) Op{S, P, {}, {}, &query, {}, nullptr}
#define VANTREL_API_OP_PlainById(S, P) Op{S, P, id, {}, nullptr, {}, nullptr}
#define VANTREL_API_OP_PlainSave(S, P) Op{S, P, {}, {}, nullptr, {}, &data}
#define VANTREL_API_OP_PlainUpdate(S, P) Op{S, P, id, {}, nullptr, {}, &data}
#define VANTREL_API_OP_TypeName(S, P) Op{S, P, typeName, {}, nullptr, {}, nullptr}
#define VANTREL_API_OP_QueryBody(S, P) Op{S, P, {}, {}, nullptr, {}, &query}
#define VANTREL_API_OP_ExtQuery(S, P) Op{S, P, tableName, {}, &query, {}, nullptr}
#define VANTREL_API_OP_ExtById(S, P) Op{S, P, tableName, id, nullptr, {}, nullptr}
#define VANTREL_API_OP_ExtSave(S, P) Op{S, P, tableName, {}, nullptr, {}, &data}
#define VANTREL_API_OP_ExtUpdate(S, P) Op{S, P, tableName, id, nullptr, {}, &data}
#define VANTREL_API_OP_ExtQueryUpdate(S, P) Op{S, P, tableName, {}, &query, {}, &data}
#define VANTREL_API_OP_WarnQuery(S, P) Op{S, P, {}, {}, &query, archive, nullptr}
#define VANTREL_API_OP_WarnById(S, P) Op{S, P, id, {}, nullptr, archive, nullptr}
#define VANTREL_API_OP_WarnSave(S, P) Op{S, P, {}, {}, nullptr, archive, &data}
#define VANTREL_API_OP_WarnUpdate(S, P) Op{S, P, id, {}, nullptr, archive, &data}

#define VANTREL_API_DEFINE(Name, S, E, P, Shape)                                  \
  errors::Error client::Name(VANTREL_API_PARAMS_##Shape) {                        \
    return Run(Verb::k##E, VANTREL_API_OP_##Shape(Service::S, P), headers, result); \
  }
VANTREL_API_OPERATIONS(VANTREL_API_DEFINE)
#undef VANTREL_API_DEFINE

errors::Error client::Run(Verb verb, const Op& op, Headers& headers, const Target& result) {
  std::map<std::string, std::string> params;
  if (op.query != nullptr) {
    if (op.query->err()) return op.query->err();
    params["query"] = op.query->text();
  }
  if (op.archive) params["archive"] = *op.archive ? "true" : "false";
  URL url = BuildURL(cfg_, op.service, FormatPath(op.path, {op.seg1, op.seg2}), params);
  static const Body kNoData;
  const Body& data = op.data != nullptr ? *op.data : kNoData;
  switch (verb) {
    case Verb::kGet: return Get(url, headers, result);
    case Verb::kPost: return Post(url, headers, data, result);
    case Verb::kDelete: return Delete(url, headers, result);
    case Verb::kPut: return Put(url, headers, data, result);
    case Verb::kPatch: return Patch(url, headers, data, result);
  }
  return errors::Error::Make("api: unknown executor");
}

errors::Error client::DelExtAll(Headers& headers, const json::Value& tableName, const Target& result) {
  std::string name;
  if (tableName.is_string()) {
    name = tableName.as_string();
  } else if (!tableName.is_null()) {
    json::Writer w;
    if (auto err = w.Write(tableName)) return err;
    name = w.Take();
  }
  // Without a name the request would be DELETE core/ext/, which names no table at all.
  if (name.empty()) return errors::New("api: DelExtAll needs a table name");
  return Delete(BuildURL(cfg_, Service::kCore, FormatPath("core/ext/%s", {name})), headers, result);
}

}  // namespace api
