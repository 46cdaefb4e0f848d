// The resource operations of the API client, and DelExtAll.

#include <fmt/format.h>

#include "service/api/client_impl.h"
#include "service/errors/errors.h"
#include "service/util/json/writer.h"

namespace vantrel::api {

// One row per operation: the method, the service, the path format and where the
// arguments go (path segments, the "query" and "archive" URL parameters, the body).

// core/ext/<tableName>
errors::Error RestClient::FindExtQuery(Headers& headers, std::string_view tableName, const Query& query,
                                   const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/ext/%s", .seg1 = tableName, .query = &query},
             headers, result);
}
errors::Error RestClient::FindExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                  const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/ext/%s/%s", .seg1 = tableName, .seg2 = id}, headers,
             result);
}
errors::Error RestClient::SaveExt(Headers& headers, std::string_view tableName, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/ext/%s", .seg1 = tableName, .data = &data}, headers,
             result);
}
errors::Error RestClient::DelExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                 const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/ext/%s/%s", .seg1 = tableName, .seg2 = id},
             headers, result);
}
errors::Error RestClient::UpdateExtById(Headers& headers, std::string_view tableName, std::string_view id, const Body& data,
                                    const Target& result) {
  return Run(Verb::kPatch,
             {.service = Service::kCore, .path = "core/ext/%s/%s", .seg1 = tableName, .seg2 = id, .data = &data},
             headers, result);
}
errors::Error RestClient::ReplaceExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                     const Body& data, const Target& result) {
  return Run(Verb::kPut,
             {.service = Service::kCore, .path = "core/ext/%s/%s", .seg1 = tableName, .seg2 = id, .data = &data},
             headers, result);
}

// event/event
errors::Error RestClient::FindEventQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kEvent, .path = "event/event", .query = &query}, headers, result);
}
errors::Error RestClient::FindEventById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kEvent, .path = "event/event/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::SaveEvent(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kEvent, .path = "event/event", .data = &data}, headers, result);
}
errors::Error RestClient::DelEventById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kEvent, .path = "event/event/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::UpdateEventById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kEvent, .path = "event/event/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error RestClient::ReplaceEventById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPut, {.service = Service::kEvent, .path = "event/event/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// event/eventHandler
errors::Error RestClient::FindHandlerQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kEvent, .path = "event/eventHandler", .query = &query}, headers, result);
}
errors::Error RestClient::FindHandlerById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kEvent, .path = "event/eventHandler/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::SaveHandler(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kEvent, .path = "event/eventHandler", .data = &data}, headers, result);
}
errors::Error RestClient::DelHandlerById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kEvent, .path = "event/eventHandler/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::UpdateHandlerById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kEvent, .path = "event/eventHandler/%s", .seg1 = id, .data = &data},
             headers, result);
}
errors::Error RestClient::ReplaceHandlerById(Headers& headers, std::string_view id, const Body& data,
                                         const Target& result) {
  return Run(Verb::kPut, {.service = Service::kEvent, .path = "event/eventHandler/%s", .seg1 = id, .data = &data},
             headers, result);
}

// core/model
errors::Error RestClient::FindModelQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/model", .query = &query}, headers, result);
}
errors::Error RestClient::FindModelById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/model/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::SaveModel(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/model", .data = &data}, headers, result);
}
errors::Error RestClient::DelModelById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/model/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::UpdateModelById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kCore, .path = "core/model/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error RestClient::ReplaceModelById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPut, {.service = Service::kCore, .path = "core/model/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// core/node
errors::Error RestClient::FindNodeQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/node", .query = &query}, headers, result);
}
errors::Error RestClient::FindNodeById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/node/_id/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::SaveNode(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/node", .data = &data}, headers, result);
}
errors::Error RestClient::DelNodeById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/node/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::UpdateNodeById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kCore, .path = "core/node/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error RestClient::ReplaceNodeById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPut, {.service = Service::kCore, .path = "core/node/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// core/setting
errors::Error RestClient::FindSettingQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/setting", .query = &query}, headers, result);
}
errors::Error RestClient::FindSettingById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/setting/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::SaveSetting(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/setting", .data = &data}, headers, result);
}
errors::Error RestClient::DelSettingById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/setting/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::UpdateSettingById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kCore, .path = "core/setting/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error RestClient::ReplaceSettingById(Headers& headers, std::string_view id, const Body& data,
                                         const Target& result) {
  return Run(Verb::kPut, {.service = Service::kCore, .path = "core/setting/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// core/table
errors::Error RestClient::FindTableQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/table", .query = &query}, headers, result);
}
errors::Error RestClient::FindTableById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/table/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::SaveTable(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/table", .data = &data}, headers, result);
}
errors::Error RestClient::DelTableById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/table/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::UpdateTableById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kCore, .path = "core/table/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error RestClient::ReplaceTableById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPut, {.service = Service::kCore, .path = "core/table/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// core/user
errors::Error RestClient::FindUserQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/user", .query = &query}, headers, result);
}
errors::Error RestClient::FindUserById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/user/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::SaveUser(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/user", .data = &data}, headers, result);
}
errors::Error RestClient::DelUserById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/user/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::UpdateUserById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kCore, .path = "core/user/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error RestClient::ReplaceUserById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPut, {.service = Service::kCore, .path = "core/user/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// warning/warning
errors::Error RestClient::FindWarnQuery(Headers& headers, bool archive, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kWarning, .path = "warning/warning", .query = &query, .archive = archive},
             headers, result);
}
errors::Error RestClient::FindWarnById(Headers& headers, std::string_view id, bool archive, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kWarning, .path = "warning/warning/%s", .seg1 = id, .archive = archive},
             headers, result);
}
errors::Error RestClient::SaveWarn(Headers& headers, const Body& data, bool archive, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kWarning, .path = "warning/warning", .archive = archive, .data = &data},
             headers, result);
}
errors::Error RestClient::DelWarnById(Headers& headers, std::string_view id, bool archive, const Target& result) {
  return Run(Verb::kDelete,
             {.service = Service::kWarning, .path = "warning/warning/%s", .seg1 = id, .archive = archive}, headers,
             result);
}
errors::Error RestClient::UpdateWarnById(Headers& headers, std::string_view id, bool archive, const Body& data,
                                     const Target& result) {
  return Run(
      Verb::kPatch,
      {.service = Service::kWarning, .path = "warning/warning/%s", .seg1 = id, .archive = archive, .data = &data},
      headers, result);
}
errors::Error RestClient::ReplaceWarnById(Headers& headers, std::string_view id, bool archive, const Body& data,
                                      const Target& result) {
  return Run(
      Verb::kPut,
      {.service = Service::kWarning, .path = "warning/warning/%s", .seg1 = id, .archive = archive, .data = &data},
      headers, result);
}

// gateway/gateway
errors::Error RestClient::FindGatewayQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kGateway, .path = "gateway/gateway", .query = &query}, headers, result);
}
errors::Error RestClient::FindGatewayById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kGateway, .path = "gateway/gateway/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::SaveGateway(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kGateway, .path = "gateway/gateway", .data = &data}, headers, result);
}
errors::Error RestClient::DelGatewayById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kGateway, .path = "gateway/gateway/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::UpdateGatewayById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kGateway, .path = "gateway/gateway/%s", .seg1 = id, .data = &data},
             headers, result);
}
errors::Error RestClient::ReplaceGatewayById(Headers& headers, std::string_view id, const Body& data,
                                         const Target& result) {
  return Run(Verb::kPut, {.service = Service::kGateway, .path = "gateway/gateway/%s", .seg1 = id, .data = &data},
             headers, result);
}

// core/log
errors::Error RestClient::FindLogQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/log", .query = &query}, headers, result);
}
errors::Error RestClient::FindLogById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/log/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::SaveLog(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/log", .data = &data}, headers, result);
}
errors::Error RestClient::DelLogById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/log/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::UpdateLogById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kCore, .path = "core/log/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error RestClient::ReplaceLogById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPut, {.service = Service::kCore, .path = "core/log/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// flow/flow
errors::Error RestClient::FindFlowQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kFlow, .path = "flow/flow", .query = &query}, headers, result);
}
errors::Error RestClient::FindFlowById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kFlow, .path = "flow/flow/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::SaveFlow(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kFlow, .path = "flow/flow", .data = &data}, headers, result);
}
errors::Error RestClient::DelFlowById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kFlow, .path = "flow/flow/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::UpdateFlowById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kFlow, .path = "flow/flow/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error RestClient::ReplaceFlowById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPut, {.service = Service::kFlow, .path = "flow/flow/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// core/systemVariable
errors::Error RestClient::FindSystemVariableQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/systemVariable", .query = &query}, headers, result);
}
errors::Error RestClient::FindSystemVariableById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/systemVariable/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::SaveSystemVariable(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/systemVariable", .data = &data}, headers, result);
}
errors::Error RestClient::DelSystemVariableById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/systemVariable/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::UpdateSystemVariableById(Headers& headers, std::string_view id, const Body& data,
                                               const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kCore, .path = "core/systemVariable/%s", .seg1 = id, .data = &data},
             headers, result);
}
errors::Error RestClient::ReplaceSystemVariableById(Headers& headers, std::string_view id, const Body& data,
                                                const Target& result) {
  return Run(Verb::kPut, {.service = Service::kCore, .path = "core/systemVariable/%s", .seg1 = id, .data = &data},
             headers, result);
}

// core/department
errors::Error RestClient::FindDepartmentById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/department/%s", .seg1 = id}, headers, result);
}

// flow/flowTask
errors::Error RestClient::FindFlowTaskQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kFlow, .path = "flow/flowTask", .query = &query}, headers, result);
}
errors::Error RestClient::SaveFlowTask(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kFlow, .path = "flow/flowTask", .data = &data}, headers, result);
}
errors::Error RestClient::DelFlowTaskById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kFlow, .path = "flow/flowTask/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::UpdateFlowTaskById(Headers& headers, std::string_view id, const Body& data,
                                         const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kFlow, .path = "flow/flowTask/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error RestClient::ReplaceFlowTaskById(Headers& headers, std::string_view id, const Body& data,
                                          const Target& result) {
  return Run(Verb::kPut, {.service = Service::kFlow, .path = "flow/flowTask/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// Operations of their own
errors::Error RestClient::FindTagsById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/node/tag/%s", .seg1 = id}, headers, result);
}
errors::Error RestClient::FindGatewayByType(Headers& headers, std::string_view typeName, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kGateway, .path = "gateway/gateway/type/%s", .seg1 = typeName}, headers,
             result);
}
errors::Error RestClient::SaveManyExt(Headers& headers, std::string_view tableName, const Body& data,
                                  const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/ext/%s/many", .seg1 = tableName, .data = &data},
             headers, result);
}
errors::Error RestClient::UpdateManyExt(Headers& headers, std::string_view tableName, const Query& query, const Body& data,
                                    const Target& result) {
  return Run(Verb::kPatch,
             {.service = Service::kCore, .path = "core/ext/many/%s", .seg1 = tableName, .query = &query, .data = &data},
             headers, result);
}
errors::Error RestClient::DelManyExt(Headers& headers, std::string_view tableName, const Query& query,
                                 const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/ext/many/%s", .seg1 = tableName, .query = &query},
             headers, result);
}
errors::Error RestClient::GetLatest(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/data/latest", .query = &query}, headers, result);
}
errors::Error RestClient::PostLatest(Headers& headers, const Body& query, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/data/latest", .data = &query}, headers, result);
}
errors::Error RestClient::GetQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/data/query", .query = &query}, headers, result);
}
errors::Error RestClient::PostQuery(Headers& headers, const Body& query, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/data/query", .data = &query}, headers, result);
}
errors::Error RestClient::ChangeCommand(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kDriver, .path = "driver/driver/%s/command", .seg1 = id, .data = &data},
             headers, result);
}

errors::Error RestClient::Run(Verb verb, const Op& op, Headers& headers, const Target& result) {
  std::map<std::string, std::string> params;
  if (op.query != nullptr) {
    if (op.query->err()) return op.query->err();
    params["query"] = op.query->text();
  }
  if (op.archive) params["archive"] = *op.archive ? "true" : "false";
  URL url = BuildURL(cfg_, op.service, FormatPath(op.path, {op.seg1, op.seg2}), params);
  static const Body kNoData;
  const Body& data = op.data != nullptr ? *op.data : kNoData;
  // The plain executors' rule, with the row's path pattern as the operation reported.
  switch (verb) {
    case Verb::kGet:
      return Execute("GET", url, headers, nullptr, result, true, op.path).err;
    case Verb::kPost:
      return Execute("POST", url, headers, &data, result, true, op.path).err;
    case Verb::kDelete:
      return Execute("DELETE", url, headers, nullptr, result, true, op.path).err;
    case Verb::kPut:
      return Execute("PUT", url, headers, &data, result, true, op.path).err;
    case Verb::kPatch:
      return Execute("PATCH", url, headers, &data, result, true, op.path).err;
  }
  return errors::Error::Make("api: unknown executor");
}

errors::Error RestClient::DelExtAll(Headers& headers, const json::Value& tableName, const Target& result) {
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
  return Execute("DELETE", BuildURL(cfg_, Service::kCore, FormatPath("core/ext/%s", {name})), headers, nullptr, result,
                 true, "core/ext/%s")
      .err;
}

}  // namespace vantrel::api
