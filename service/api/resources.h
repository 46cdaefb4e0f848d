#pragma once

// The table of platform resources from which the client's resource operations are made.
// Each operation is one REST request: a service, an executor (HTTP method), a path format
// whose "%s" take the caller's arguments as single path segments, and a shape (its
// argument list and where each argument goes).
//
// One row per resource:
//   ROW(X, Word, Service, Collection, Item, FindItem, Family, Ops)
// Family gives the argument order: Plain (headers, [id], [data], result), Ext (tableName
// right after headers) or Warn (with archive, sent as the URL query "archive").
// Ops picks the operations: All six (FindXQuery, FindXById, SaveX, DelXById, UpdateXById,
// ReplaceXById), FindByIdOnly, or AllButFindById (the resource has its own FindXById).
// FindItem is the path FindXById reads; it differs from Item only for Node.
#define VANTREL_API_RESOURCES(ROW, X)                                                                                   \
  ROW(X, Ext, kCore, "core/ext/%s", "core/ext/%s/%s", "core/ext/%s/%s", Ext, All)                                      \
  ROW(X, Event, kEvent, "event/event", "event/event/%s", "event/event/%s", Plain, All)                                 \
  ROW(X, Handler, kEvent, "event/eventHandler", "event/eventHandler/%s", "event/eventHandler/%s", Plain, All)          \
  ROW(X, Model, kCore, "core/model", "core/model/%s", "core/model/%s", Plain, All)                                     \
  ROW(X, Node, kCore, "core/node", "core/node/%s", "core/node/_id/%s", Plain, All)                                     \
  ROW(X, Setting, kCore, "core/setting", "core/setting/%s", "core/setting/%s", Plain, All)                             \
  ROW(X, Table, kCore, "core/table", "core/table/%s", "core/table/%s", Plain, All)                                     \
  ROW(X, User, kCore, "core/user", "core/user/%s", "core/user/%s", Plain, All)                                         \
  ROW(X, Warn, kWarning, "warning/warning", "warning/warning/%s", "warning/warning/%s", Warn, All)                     \
  ROW(X, Gateway, kGateway, "gateway/gateway", "gateway/gateway/%s", "gateway/gateway/%s", Plain, All)                 \
  ROW(X, Log, kCore, "core/log", "core/log/%s", "core/log/%s", Plain, All)                                             \
  ROW(X, Flow, kFlow, "flow/flow", "flow/flow/%s", "flow/flow/%s", Plain, All)                                         \
  ROW(X, SystemVariable, kCore, "core/systemVariable", "core/systemVariable/%s", "core/systemVariable/%s", Plain, All) \
  ROW(X, Department, kCore, "", "core/department/%s", "core/department/%s", Plain, FindByIdOnly)                       \
  ROW(X, FlowTask, kFlow, "flow/flowTask", "flow/flowTask/%s", "flow/flowTask/%s", Plain, AllButFindById)

// Operations outside the six of a resource: X(Name, Service, Executor, Path, Shape).
#define VANTREL_API_FURTHER(X)                                               \
  X(FindTagsById, kCore, Get, "core/node/tag/%s", PlainById)                 \
  X(FindGatewayByType, kGateway, Get, "gateway/gateway/type/%s", TypeName)   \
  X(SaveManyExt, kCore, Post, "core/ext/%s/many", ExtSave)                   \
  X(UpdateManyExt, kCore, Patch, "core/ext/many/%s", ExtQueryUpdate)         \
  X(DelManyExt, kCore, Delete, "core/ext/many/%s", ExtQuery)                 \
  X(GetLatest, kCore, Get, "core/data/latest", PlainQuery)                   \
  X(PostLatest, kCore, Post, "core/data/latest", QueryBody)                  \
  X(GetQuery, kCore, Get, "core/data/query", PlainQuery)                     \
  X(PostQuery, kCore, Post, "core/data/query", QueryBody)                    \
  X(ChangeCommand, kDriver, Post, "driver/driver/%s/command", PlainUpdate)

#define VANTREL_API_OPS_All(X, W, S, C, I, FI, F) \
  X(Find##W##Query, S, Get, C, F##Query)          \
  X(Find##W##ById, S, Get, FI, F##ById)           \
  X(Save##W, S, Post, C, F##Save)                 \
  X(Del##W##ById, S, Delete, I, F##ById)          \
  X(Update##W##ById, S, Patch, I, F##Update)      \
  X(Replace##W##ById, S, Put, I, F##Update)
#define VANTREL_API_OPS_FindByIdOnly(X, W, S, C, I, FI, F) X(Find##W##ById, S, Get, FI, F##ById)
#define VANTREL_API_OPS_AllButFindById(X, W, S, C, I, FI, F) \
  X(Find##W##Query, S, Get, C, F##Query)                     \
  X(Save##W, S, Post, C, F##Save)                            \
  X(Del##W##ById, S, Delete, I, F##ById)                     \
  X(Update##W##ById, S, Patch, I, F##Update)                 \
  X(Replace##W##ById, S, Put, I, F##Update)
#define VANTREL_API_ROW(X, W, S, C, I, FI, F, Ops) VANTREL_API_OPS_##Ops(X, W, S, C, I, FI, F)

// Every table-made operation: X(Name, Service, Executor, Path, Shape).
#define VANTREL_API_OPERATIONS(X) VANTREL_API_RESOURCES(VANTREL_API_ROW, X) VANTREL_API_FURTHER(X)

// The argument list of each shape.
#define VANTREL_API_PARAMS_PlainQuery ::api::Headers &headers, const ::api::Query &query, const ::api::Target &result
#define VANTREL_API_PARAMS_PlainById ::api::Headers &headers, std::string_view id, const ::api::Target &result
#define VANTREL_API_PARAMS_PlainSave ::api::Headers &headers, const ::api::Body &data, const ::api::Target &result
#define VANTREL_API_PARAMS_PlainUpdate \
  ::api::Headers &headers, std::string_view id, const ::api::Body &data, const ::api::Target &result
#define VANTREL_API_PARAMS_TypeName ::api::Headers &headers, std::string_view typeName, const ::api::Target &result
#define VANTREL_API_PARAMS_QueryBody ::api::Headers &headers, const ::api::Body &query, const ::api::Target &result
#define VANTREL_API_PARAMS_ExtQuery \
  ::api::Headers &headers, std::string_view tableName, const ::api::Query &query, const ::api::Target &result
#define VANTREL_API_PARAMS_ExtById \
  ::api::Headers &headers, std::string_view tableName, std::string_view id, const ::api::Target &result
#define VANTREL_API_PARAMS_ExtSave \
  ::api::Headers &headers, std::string_view tableName, const ::api::Body &data, const ::api::Target &result
#define VANTREL_API_PARAMS_ExtUpdate                                                               \
  ::api::Headers &headers, std::string_view tableName, std::string_view id, const ::api::Body &data, \
      const ::api::Target &result
#define VANTREL_API_PARAMS_ExtQueryUpdate                                                                  \
  ::api::Headers &headers, std::string_view tableName, const ::api::Query &query, const ::api::Body &data, \
      const ::api::Target &result
#define VANTREL_API_PARAMS_WarnQuery \
  ::api::Headers &headers, bool archive, const ::api::Query &query, const ::api::Target &result
#define VANTREL_API_PARAMS_WarnById \
  ::api::Headers &headers, std::string_view id, bool archive, const ::api::Target &result
#define VANTREL_API_PARAMS_WarnSave \
  ::api::Headers &headers, const ::api::Body &data, bool archive, const ::api::Target &result
#define VANTREL_API_PARAMS_WarnUpdate                                                     \
  ::api::Headers &headers, std::string_view id, bool archive, const ::api::Body &data, \
      const ::api::Target &result
