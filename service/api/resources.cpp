// The resource operations of the API client, and DelExtAll.

#include <fmt/format.h>

#include "service/api/client.h"
#include "service/errors/errors.h"
#include "service/util/json/writer.h"

namespace vantrel::api {

// One row per operation: the method, the service, the path format and where the
// arguments go (path segments, the "query" and "archive" URL parameters, the body).

// core/ext/<tableName>
errors::Error Client::FindExtQuery(Headers& headers, std::string_view tableName, const Query& query,
                                   const Target& result) {
  // Op holds only the address of query, and RunIn reads it before this expression ends, so the
  // caller's object needs to outlive just this call. A query that carries an error stops the call
  // in RunIn before a request is sent.
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/ext/%s", .seg1 = tableName, .query = &query},
             headers, result);
}
errors::Error Client::FindExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                  const Target& result) {
  // seg1 fills the first %s and seg2 the second, so table "pump" and id "7" give core/ext/pump/7;
  // swapping the two would address a record of another table.
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/ext/%s/%s", .seg1 = tableName, .seg2 = id}, headers,
             result);
}
errors::Error Client::SaveExt(Headers& headers, std::string_view tableName, const Body& data, const Target& result) {
  // The table's path without an id is shared with FindExtQuery and DelExtAll; the verb is what
  // tells the three operations apart.
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/ext/%s", .seg1 = tableName, .data = &data}, headers,
             result);
}
errors::Error Client::DelExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                 const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/ext/%s/%s", .seg1 = tableName, .seg2 = id},
             headers, result);
}
errors::Error Client::UpdateExtById(Headers& headers, std::string_view tableName, std::string_view id, const Body& data,
                                    const Target& result) {
  // In HTTP, PATCH stands for a partial change, so data is meant to hold the fields to alter;
  // ReplaceExtById differs from this row in the verb alone.
  return Run(Verb::kPatch,
             {.service = Service::kCore, .path = "core/ext/%s/%s", .seg1 = tableName, .seg2 = id, .data = &data},
             headers, result);
}
errors::Error Client::ReplaceExtById(Headers& headers, std::string_view tableName, std::string_view id,
                                     const Body& data, const Target& result) {
  // PUT in HTTP replaces the whole resource, so a caller with only the changed fields wants
  // UpdateExtById instead. Path and body handling are the same for both.
  return Run(Verb::kPut,
             {.service = Service::kCore, .path = "core/ext/%s/%s", .seg1 = tableName, .seg2 = id, .data = &data},
             headers, result);
}

// event/event
errors::Error Client::FindEventQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kEvent, .path = "event/event", .query = &query}, headers, result);
}
errors::Error Client::FindEventById(Headers& headers, std::string_view id, const Target& result) {
  // No query is set, so op.query stays null and RunIn adds no "query" parameter to the URL.
  return Run(Verb::kGet, {.service = Service::kEvent, .path = "event/event/%s", .seg1 = id}, headers, result);
}
errors::Error Client::SaveEvent(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kEvent, .path = "event/event", .data = &data}, headers, result);
}
errors::Error Client::DelEventById(Headers& headers, std::string_view id, const Target& result) {
  // A delete row leaves op.data null, and RunIn would pass no body for this verb even if one were
  // set.
  return Run(Verb::kDelete, {.service = Service::kEvent, .path = "event/event/%s", .seg1 = id}, headers, result);
}
errors::Error Client::UpdateEventById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  // The id is taken from the argument alone: nothing here compares it with an id that data may
  // hold.
  return Run(Verb::kPatch, {.service = Service::kEvent, .path = "event/event/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error Client::ReplaceEventById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  // Shares pattern and arguments with UpdateEventById, so the operation reported is event/event/%s
  // for both and only the method separates them.
  return Run(Verb::kPut, {.service = Service::kEvent, .path = "event/event/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// event/eventHandler
errors::Error Client::FindHandlerQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kEvent, .path = "event/eventHandler", .query = &query}, headers, result);
}
errors::Error Client::FindHandlerById(Headers& headers, std::string_view id, const Target& result) {
  // Each row carries its own full pattern, so renaming this resource means changing all six
  // handler rows.
  return Run(Verb::kGet, {.service = Service::kEvent, .path = "event/eventHandler/%s", .seg1 = id}, headers, result);
}
errors::Error Client::SaveHandler(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kEvent, .path = "event/eventHandler", .data = &data}, headers, result);
}
errors::Error Client::DelHandlerById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kEvent, .path = "event/eventHandler/%s", .seg1 = id}, headers, result);
}
errors::Error Client::UpdateHandlerById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kEvent, .path = "event/eventHandler/%s", .seg1 = id, .data = &data},
             headers, result);
}
errors::Error Client::ReplaceHandlerById(Headers& headers, std::string_view id, const Body& data,
                                         const Target& result) {
  return Run(Verb::kPut, {.service = Service::kEvent, .path = "event/eventHandler/%s", .seg1 = id, .data = &data},
             headers, result);
}

// core/model
errors::Error Client::FindModelQuery(Headers& headers, const Query& query, const Target& result) {
  // The query pointer is never null here, so RunIn puts a "query" entry in the parameters even
  // when its text is empty.
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/model", .query = &query}, headers, result);
}
errors::Error Client::FindModelById(Headers& headers, std::string_view id, const Target& result) {
  // The Call overload near the end of the file repeats this pattern; change both together or the
  // flow task pipeline asks a different path.
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/model/%s", .seg1 = id}, headers, result);
}
errors::Error Client::SaveModel(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/model", .data = &data}, headers, result);
}
errors::Error Client::DelModelById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/model/%s", .seg1 = id}, headers, result);
}
errors::Error Client::UpdateModelById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kCore, .path = "core/model/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error Client::ReplaceModelById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPut, {.service = Service::kCore, .path = "core/model/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// core/node
errors::Error Client::FindNodeQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/node", .query = &query}, headers, result);
}
errors::Error Client::FindNodeById(Headers& headers, std::string_view id, const Target& result) {
  // Nodes are read by id under an extra _id segment: id "n1" gives core/node/_id/n1. The delete,
  // update and replace rows below use core/node/n1, so the pattern cannot be shared with them.
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/node/_id/%s", .seg1 = id}, headers, result);
}
errors::Error Client::SaveNode(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/node", .data = &data}, headers, result);
}
errors::Error Client::DelNodeById(Headers& headers, std::string_view id, const Target& result) {
  // No _id segment here, unlike FindNodeById; adding one for symmetry would send the delete to
  // another path.
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/node/%s", .seg1 = id}, headers, result);
}
errors::Error Client::UpdateNodeById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kCore, .path = "core/node/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error Client::ReplaceNodeById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPut, {.service = Service::kCore, .path = "core/node/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// core/setting
errors::Error Client::FindSettingQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/setting", .query = &query}, headers, result);
}
errors::Error Client::FindSettingById(Headers& headers, std::string_view id, const Target& result) {
  // id is a view into the caller's string, which has to stay valid while the call runs; Op keeps
  // no copy of it.
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/setting/%s", .seg1 = id}, headers, result);
}
errors::Error Client::SaveSetting(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/setting", .data = &data}, headers, result);
}
errors::Error Client::DelSettingById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/setting/%s", .seg1 = id}, headers, result);
}
errors::Error Client::UpdateSettingById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kCore, .path = "core/setting/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error Client::ReplaceSettingById(Headers& headers, std::string_view id, const Body& data,
                                         const Target& result) {
  return Run(Verb::kPut, {.service = Service::kCore, .path = "core/setting/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// core/table
errors::Error Client::FindTableQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/table", .query = &query}, headers, result);
}
errors::Error Client::FindTableById(Headers& headers, std::string_view id, const Target& result) {
  // Here id fills the only %s, whereas in the core/ext rows the first %s belongs to the table
  // name.
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/table/%s", .seg1 = id}, headers, result);
}
errors::Error Client::SaveTable(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/table", .data = &data}, headers, result);
}
errors::Error Client::DelTableById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/table/%s", .seg1 = id}, headers, result);
}
errors::Error Client::UpdateTableById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kCore, .path = "core/table/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error Client::ReplaceTableById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPut, {.service = Service::kCore, .path = "core/table/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// core/user
errors::Error Client::FindUserQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/user", .query = &query}, headers, result);
}
errors::Error Client::FindUserById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/user/%s", .seg1 = id}, headers, result);
}
errors::Error Client::SaveUser(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/user", .data = &data}, headers, result);
}
errors::Error Client::DelUserById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/user/%s", .seg1 = id}, headers, result);
}
errors::Error Client::UpdateUserById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  // Only the error comes back as the return value; result is handed on to Execute.
  return Run(Verb::kPatch, {.service = Service::kCore, .path = "core/user/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error Client::ReplaceUserById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPut, {.service = Service::kCore, .path = "core/user/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// warning/warning
errors::Error Client::FindWarnQuery(Headers& headers, bool archive, const Query& query, const Target& result) {
  // archive is set in all the warning rows, so the URL parameters hold archive=true or
  // archive=false; the other groups leave it out and add no such parameter.
  return Run(Verb::kGet, {.service = Service::kWarning, .path = "warning/warning", .query = &query, .archive = archive},
             headers, result);
}
errors::Error Client::FindWarnById(Headers& headers, std::string_view id, bool archive, const Target& result) {
  // A warning is addressed by id and archive together, so the same id with true and with false
  // makes two different requests.
  return Run(Verb::kGet, {.service = Service::kWarning, .path = "warning/warning/%s", .seg1 = id, .archive = archive},
             headers, result);
}
errors::Error Client::SaveWarn(Headers& headers, const Body& data, bool archive, const Target& result) {
  // Mind the order of the arguments: data comes before archive here, but after it in the update
  // and replace methods.
  return Run(Verb::kPost, {.service = Service::kWarning, .path = "warning/warning", .archive = archive, .data = &data},
             headers, result);
}
errors::Error Client::DelWarnById(Headers& headers, std::string_view id, bool archive, const Target& result) {
  // The flag goes in the URL for each verb, which is how a DELETE, sent without a body, can still
  // carry it.
  return Run(Verb::kDelete,
             {.service = Service::kWarning, .path = "warning/warning/%s", .seg1 = id, .archive = archive}, headers,
             result);
}
errors::Error Client::UpdateWarnById(Headers& headers, std::string_view id, bool archive, const Body& data,
                                     const Target& result) {
  // In Op, archive comes before data, and designated initializers must keep that order whatever
  // the order of the method's arguments.
  return Run(
      Verb::kPatch,
      {.service = Service::kWarning, .path = "warning/warning/%s", .seg1 = id, .archive = archive, .data = &data},
      headers, result);
}
errors::Error Client::ReplaceWarnById(Headers& headers, std::string_view id, bool archive, const Body& data,
                                      const Target& result) {
  // A replace with archive true on id "w1" becomes PUT warning/warning/w1 with archive=true in the
  // URL parameters and data in the body.
  return Run(
      Verb::kPut,
      {.service = Service::kWarning, .path = "warning/warning/%s", .seg1 = id, .archive = archive, .data = &data},
      headers, result);
}

// gateway/gateway
errors::Error Client::FindGatewayQuery(Headers& headers, const Query& query, const Target& result) {
  // The service is passed to BuildURL separately from the path, although the path starts with a
  // segment of the same name; a row needs the two to agree.
  return Run(Verb::kGet, {.service = Service::kGateway, .path = "gateway/gateway", .query = &query}, headers, result);
}
errors::Error Client::FindGatewayById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kGateway, .path = "gateway/gateway/%s", .seg1 = id}, headers, result);
}
errors::Error Client::SaveGateway(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kGateway, .path = "gateway/gateway", .data = &data}, headers, result);
}
errors::Error Client::DelGatewayById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kGateway, .path = "gateway/gateway/%s", .seg1 = id}, headers, result);
}
errors::Error Client::UpdateGatewayById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kGateway, .path = "gateway/gateway/%s", .seg1 = id, .data = &data},
             headers, result);
}
errors::Error Client::ReplaceGatewayById(Headers& headers, std::string_view id, const Body& data,
                                         const Target& result) {
  return Run(Verb::kPut, {.service = Service::kGateway, .path = "gateway/gateway/%s", .seg1 = id, .data = &data},
             headers, result);
}

// core/log
errors::Error Client::FindLogQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/log", .query = &query}, headers, result);
}
errors::Error Client::FindLogById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/log/%s", .seg1 = id}, headers, result);
}
errors::Error Client::SaveLog(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/log", .data = &data}, headers, result);
}
errors::Error Client::DelLogById(Headers& headers, std::string_view id, const Target& result) {
  // Deletes one record per call; no row here deletes logs by query, as DelManyExt does for
  // core/ext.
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/log/%s", .seg1 = id}, headers, result);
}
errors::Error Client::UpdateLogById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kCore, .path = "core/log/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error Client::ReplaceLogById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPut, {.service = Service::kCore, .path = "core/log/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// flow/flow
errors::Error Client::FindFlowQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kFlow, .path = "flow/flow", .query = &query}, headers, result);
}
errors::Error Client::FindFlowById(Headers& headers, std::string_view id, const Target& result) {
  // Of the two kFlow groups, only this one has a read by id; flow/flowTask offers a query and no
  // such row.
  return Run(Verb::kGet, {.service = Service::kFlow, .path = "flow/flow/%s", .seg1 = id}, headers, result);
}
errors::Error Client::SaveFlow(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kFlow, .path = "flow/flow", .data = &data}, headers, result);
}
errors::Error Client::DelFlowById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kFlow, .path = "flow/flow/%s", .seg1 = id}, headers, result);
}
errors::Error Client::UpdateFlowById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kFlow, .path = "flow/flow/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error Client::ReplaceFlowById(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  return Run(Verb::kPut, {.service = Service::kFlow, .path = "flow/flow/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// core/systemVariable
errors::Error Client::FindSystemVariableQuery(Headers& headers, const Query& query, const Target& result) {
  // The twin with a Call near the end of the file builds the same path and query; an error inside
  // query stops either one before sending.
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/systemVariable", .query = &query}, headers, result);
}
errors::Error Client::FindSystemVariableById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/systemVariable/%s", .seg1 = id}, headers, result);
}
errors::Error Client::SaveSystemVariable(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/systemVariable", .data = &data}, headers, result);
}
errors::Error Client::DelSystemVariableById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/systemVariable/%s", .seg1 = id}, headers, result);
}
errors::Error Client::UpdateSystemVariableById(Headers& headers, std::string_view id, const Body& data,
                                               const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kCore, .path = "core/systemVariable/%s", .seg1 = id, .data = &data},
             headers, result);
}
errors::Error Client::ReplaceSystemVariableById(Headers& headers, std::string_view id, const Body& data,
                                                const Target& result) {
  return Run(Verb::kPut, {.service = Service::kCore, .path = "core/systemVariable/%s", .seg1 = id, .data = &data},
             headers, result);
}

// core/department
errors::Error Client::FindDepartmentById(Headers& headers, std::string_view id, const Target& result) {
  // The only department operation; it has a Call twin, so the path pattern appears twice in this
  // file.
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/department/%s", .seg1 = id}, headers, result);
}

// flow/flowTask
errors::Error Client::FindFlowTaskQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kFlow, .path = "flow/flowTask", .query = &query}, headers, result);
}
errors::Error Client::SaveFlowTask(Headers& headers, const Body& data, const Target& result) {
  return Run(Verb::kPost, {.service = Service::kFlow, .path = "flow/flowTask", .data = &data}, headers, result);
}
errors::Error Client::DelFlowTaskById(Headers& headers, std::string_view id, const Target& result) {
  return Run(Verb::kDelete, {.service = Service::kFlow, .path = "flow/flowTask/%s", .seg1 = id}, headers, result);
}
errors::Error Client::UpdateFlowTaskById(Headers& headers, std::string_view id, const Body& data,
                                         const Target& result) {
  return Run(Verb::kPatch, {.service = Service::kFlow, .path = "flow/flowTask/%s", .seg1 = id, .data = &data}, headers,
             result);
}
errors::Error Client::ReplaceFlowTaskById(Headers& headers, std::string_view id, const Body& data,
                                          const Target& result) {
  return Run(Verb::kPut, {.service = Service::kFlow, .path = "flow/flowTask/%s", .seg1 = id, .data = &data}, headers,
             result);
}

// Operations of their own
errors::Error Client::FindTagsById(Headers& headers, std::string_view id, const Target& result) {
  // The fixed tag segment comes before the id, so id "7" gives core/node/tag/7, a path of its own
  // beside core/node/_id/7.
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/node/tag/%s", .seg1 = id}, headers, result);
}
errors::Error Client::FindGatewayByType(Headers& headers, std::string_view typeName, const Target& result) {
  // typeName is placed after a fixed type segment; without that segment the path would be the one
  // FindGatewayById uses, and the value would stand in the place of an id.
  return Run(Verb::kGet, {.service = Service::kGateway, .path = "gateway/gateway/type/%s", .seg1 = typeName}, headers,
             result);
}
errors::Error Client::SaveManyExt(Headers& headers, std::string_view tableName, const Body& data,
                                  const Target& result) {
  // many comes after the table name here, table "pump" giving core/ext/pump/many, while the update
  // and delete below put it before: core/ext/many/pump. The patterns are not interchangeable.
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/ext/%s/many", .seg1 = tableName, .data = &data},
             headers, result);
}
errors::Error Client::UpdateManyExt(Headers& headers, std::string_view tableName, const Query& query, const Body& data,
                                    const Target& result) {
  // The one row with both a query and a body: the query goes into the URL, the body into the
  // request, and an error in the query ends the call before the body is sent.
  return Run(Verb::kPatch,
             {.service = Service::kCore, .path = "core/ext/many/%s", .seg1 = tableName, .query = &query, .data = &data},
             headers, result);
}
errors::Error Client::DelManyExt(Headers& headers, std::string_view tableName, const Query& query,
                                 const Target& result) {
  // RunIn gives a DELETE no body, so the selection has to go in the "query" parameter. If the
  // query holds an error, RunIn returns it and no delete is sent.
  return Run(Verb::kDelete, {.service = Service::kCore, .path = "core/ext/many/%s", .seg1 = tableName, .query = &query},
             headers, result);
}
errors::Error Client::GetLatest(Headers& headers, const Query& query, const Target& result) {
  // The query goes in the URL; PostLatest reaches the same path with its query in the body, which
  // keeps a long one out of the URL.
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/data/latest", .query = &query}, headers, result);
}
errors::Error Client::PostLatest(Headers& headers, const Body& query, const Target& result) {
  // Despite its name, query is a Body and is set as data. op.query stays null, so RunIn neither
  // checks it for an error nor adds a "query" parameter.
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/data/latest", .data = &query}, headers, result);
}
errors::Error Client::GetQuery(Headers& headers, const Query& query, const Target& result) {
  return Run(Verb::kGet, {.service = Service::kCore, .path = "core/data/query", .query = &query}, headers, result);
}
errors::Error Client::PostQuery(Headers& headers, const Body& query, const Target& result) {
  // Here too the argument called query is the request body; RunIn does not check it the way it
  // checks a Query's err().
  return Run(Verb::kPost, {.service = Service::kCore, .path = "core/data/query", .data = &query}, headers, result);
}
errors::Error Client::ChangeCommand(Headers& headers, std::string_view id, const Body& data, const Target& result) {
  // The id stands in the middle of the path: id "d1" gives driver/driver/d1/command. HTTP does not
  // define POST as idempotent, so a caller that repeats this call may issue the command twice.
  return Run(Verb::kPost, {.service = Service::kDriver, .path = "driver/driver/%s/command", .seg1 = id, .data = &data},
             headers, result);
}

// The twins of the rows of core/node, core/user, core/model, core/systemVariable,
// core/department and flow/flowTask that the flow task pipeline calls, each with its project
// and context given as a Call. resources_test holds each to the request of its twin.
errors::Error Client::FindNodeById(const Call& call, std::string_view id, const Target& result) {
  // Keeps the _id segment of its twin. The Call form of Run makes headers and scope itself, so no
  // Headers argument is needed and nothing written to the headers reaches the caller.
  return Run(call, Verb::kGet, {.service = Service::kCore, .path = "core/node/_id/%s", .seg1 = id}, result);
}
errors::Error Client::FindUserById(const Call& call, std::string_view id, const Target& result) {
  return Run(call, Verb::kGet, {.service = Service::kCore, .path = "core/user/%s", .seg1 = id}, result);
}
errors::Error Client::FindModelById(const Call& call, std::string_view id, const Target& result) {
  return Run(call, Verb::kGet, {.service = Service::kCore, .path = "core/model/%s", .seg1 = id}, result);
}
errors::Error Client::FindSystemVariableQuery(const Call& call, const Query& query, const Target& result) {
  // An error in the query is returned by RunIn as with the Headers form, though the project copy
  // and the headers have been made by then.
  return Run(call, Verb::kGet, {.service = Service::kCore, .path = "core/systemVariable", .query = &query}, result);
}
errors::Error Client::FindDepartmentById(const Call& call, std::string_view id, const Target& result) {
  return Run(call, Verb::kGet, {.service = Service::kCore, .path = "core/department/%s", .seg1 = id}, result);
}
errors::Error Client::SaveFlowTask(const Call& call, const Body& data, const Target& result) {
  // The only twin here that sends a body; the others are GET requests.
  return Run(call, Verb::kPost, {.service = Service::kFlow, .path = "flow/flowTask", .data = &data}, result);
}

// Turns a Call into the scope and headers that RunIn expects. Both are locals made afresh for each
// call, so two calls share no Headers object.
errors::Error Client::Run(const Call& call, Verb verb, const Op& op, const Target& result) {
  // Scope takes the address of this string, so it has to be a named local that lives until RunIn
  // returns.
  const std::string project(call.project);
  // The headers are built from the same project string that the scope points to, which keeps the
  // two in step. Changes made to them during the call end with it.
  Headers headers = CallHeaders(project);
  return RunIn(Scope{call.ctx, &project}, verb, op, headers, result);
}

// The form used by the rows that take Headers: the scope comes from MapScope(), and the caller's
// headers are passed on by reference, not copied.
errors::Error Client::Run(Verb verb, const Op& op, Headers& headers, const Target& result) {
  return RunIn(MapScope(), verb, op, headers, result);
}

// Common end of the rows: turns Op into URL parameters, a path and a body, then picks the Execute
// call by verb. op.query, op.archive and op.data may be unset and are tested first; service and
// path are used as they are. The scope is passed through untouched.
errors::Error Client::RunIn(const Scope& scope, Verb verb, const Op& op, Headers& headers, const Target& result) {
  std::map<std::string, std::string> params;
  if (op.query != nullptr) {
    // A Query can carry an error of its own; returning it here means that no request goes out with
    // a query that failed.
    if (op.query->err()) return op.query->err();
    params["query"] = op.query->text();
  }
  // Three states: unset adds nothing, false adds archive=false and true adds archive=true. The
  // first test asks whether the flag was given, the second what it says.
  if (op.archive) params["archive"] = *op.archive ? "true" : "false";
  // Both segments are passed whatever the pattern has: core/data/latest has no %s, core/ext/%s one
  // and core/ext/%s/%s two. A segment the row leaves out is empty.
  URL url = BuildURL(cfg_, op.service, FormatPath(op.path, {op.seg1, op.seg2}), params);
  // Takes the place of an absent body so that data can be a reference. It is static and const, so
  // it is built once and shared by all calls without being changed.
  static const Body kNoData;
  const Body& data = op.data != nullptr ? *op.data : kNoData;
  // The plain executors' rule, with the row's path pattern as the operation reported.
  switch (verb) {
    // GET ignores op.data: a body set by mistake in such a row is dropped, not sent.
    case Verb::kGet:
      return Execute(scope, "GET", url, headers, nullptr, result, true, op.path).err;
    // The body pointer is never null for POST, PUT and PATCH; without op.data it points to
    // kNoData.
    case Verb::kPost:
      return Execute(scope, "POST", url, headers, &data, result, true, op.path).err;
    case Verb::kDelete:
      return Execute(scope, "DELETE", url, headers, nullptr, result, true, op.path).err;
    case Verb::kPut:
      return Execute(scope, "PUT", url, headers, &data, result, true, op.path).err;
    case Verb::kPatch:
      return Execute(scope, "PATCH", url, headers, &data, result, true, op.path).err;
  }
  // Reached only by a Verb value outside the cases above. With no default in the switch, a
  // compiler's switch warning can point out a new enumerator that has no case.
  return errors::Error::Make("api: unknown executor");
}

// Deletes at table level: the path takes a name and no id. It calls Execute itself instead of Run,
// so the arguments of the kDelete case in RunIn are repeated here and a change there has to be
// made here as well. tableName is a JSON value, so the name has to be worked out first.
errors::Error Client::DelExtAll(Headers& headers, const json::Value& tableName, const Target& result) {
  std::string name;
  // A string is used by its content, without quotes: "pump" gives core/ext/pump. Written as JSON
  // it would carry the quotes into the path.
  if (tableName.is_string()) {
    name = tableName.as_string();
  } else if (!tableName.is_null()) {
    // Other values become their JSON text, so the number 42 names the table 42. Null skips this
    // branch and leaves name empty, which ends in the error below, as does an empty string.
    json::Writer w;
    // A failed write returns before anything is sent, so a partly written name is never used.
    if (auto err = w.Write(tableName)) return err;
    name = w.Take();
  }
  // Without a name the request would be DELETE core/ext/, which names no table at all.
  if (name.empty()) return errors::New("api: DelExtAll needs a table name");
  // The operation is reported as the pattern core/ext/%s, without the table's name, just as for
  // FindExtQuery and SaveExt. One segment is passed, for the one %s.
  return Execute(MapScope(), "DELETE", BuildURL(cfg_, Service::kCore, FormatPath("core/ext/%s", {name})), headers,
                 nullptr, result, true, "core/ext/%s")
      .err;
}

}  // namespace vantrel::api
